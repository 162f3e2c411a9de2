// Loads vellox.dll the way an agent does that binds it at run time: with
// LoadLibrary and GetProcAddress. The calls go through the exported entry
// points, the callbacks cross the DLL boundary, and what the DLL allocates is
// released with free() of the program, which works only because both share
// the one C runtime, msvcrt.dll.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vellox.h"

namespace {

using VelloxFunction = decltype(&vellox);
using ClassnameFunction = decltype(&vellox_classname);

// A class platform/Probe with one method, "public static void run()", whose
// code is a single return. Class file version 52, so that straight-line code
// needs no stack map.
const uint8_t probe_class[] = {
    0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x34,
    0x00, 0x08,                                      // constant_pool_count
    0x07, 0x00, 0x02,                                // #1 Class #2
    0x01, 0x00, 0x0E, 'p', 'l', 'a', 't', 'f', 'o', 'r', 'm', '/', 'P', 'r', 'o', 'b', 'e',
    0x07, 0x00, 0x04,                                // #3 Class #4
    0x01, 0x00, 0x10, 'j', 'a', 'v', 'a', '/', 'l', 'a', 'n', 'g', '/',
    'O', 'b', 'j', 'e', 'c', 't',
    0x01, 0x00, 0x03, 'r', 'u', 'n',                 // #5
    0x01, 0x00, 0x03, '(', ')', 'V',                 // #6
    0x01, 0x00, 0x04, 'C', 'o', 'd', 'e',            // #7
    0x00, 0x21,                                      // public super
    0x00, 0x01, 0x00, 0x03,                          // this_class, super_class
    0x00, 0x00, 0x00, 0x00,                          // no interfaces, no fields
    0x00, 0x01,                                      // one method
    0x00, 0x09, 0x00, 0x05, 0x00, 0x06, 0x00, 0x01,  // public static run()V, 1 attribute
    0x00, 0x07, 0x00, 0x00, 0x00, 0x0D,              // Code, 13 bytes
    0x00, 0x00, 0x00, 0x00,                          // max_stack, max_locals
    0x00, 0x00, 0x00, 0x01, 0xB1,                    // code_length 1: return
    0x00, 0x00, 0x00, 0x00,                          // no exception table, no attributes
    0x00, 0x00,                                      // no class attributes
};

// GetProcAddress hands back a FARPROC whatever the export's type; a cast
// through void (*)() converts it to the real type without a warning.
template <typename Function>
Function find_export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class DllLoading : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryA("vellox.dll");
        ASSERT_NE(module, nullptr) << "LoadLibrary failed, error " << GetLastError();
        rewrite = find_export<VelloxFunction>(module, "vellox");
        classname = find_export<ClassnameFunction>(module, "vellox_classname");
    }
    void TearDown() override {
        if (module) {
            EXPECT_TRUE(FreeLibrary(module));
        }
    }

    HMODULE module = nullptr;
    VelloxFunction rewrite = nullptr;
    ClassnameFunction classname = nullptr;
};

// What the method-list callback received: the library calls it on the
// caller's thread, before vellox() returns, so a plain global serves.
struct MethodList {
    uint32_t class_number = 0;
    std::vector<std::string> entries;  // "name descriptor"
    int calls = 0;
};
MethodList received;

void record_methods(uint32_t class_number, const char* const* names,
                    const char* const* descriptors, uint32_t count) {
    received.class_number = class_number;
    received.calls += 1;
    for (uint32_t i = 0; i < count; ++i)
        received.entries.push_back(std::string(names[i]) + " " + descriptors[i]);
}

TEST_F(DllLoading, FindsBothExportsByName) {
    EXPECT_NE(rewrite, nullptr);
    EXPECT_NE(classname, nullptr);
    // The module found is the one built with this program, beside it.
    char dll_path[MAX_PATH];
    char program_path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(module, dll_path, MAX_PATH), 0u);
    ASSERT_GT(GetModuleFileNameA(nullptr, program_path, MAX_PATH), 0u);
    std::string dll(dll_path), program(program_path);
    EXPECT_EQ(dll.substr(0, dll.rfind('\\')), program.substr(0, program.rfind('\\')));
}

TEST_F(DllLoading, ClassnameThroughTheDll) {
    ASSERT_NE(classname, nullptr);
    char* name = classname(probe_class, int32_t(sizeof probe_class), nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "platform/Probe");
    free(name);

    uint8_t not_a_class[sizeof probe_class];
    memcpy(not_a_class, probe_class, sizeof probe_class);
    not_a_class[0] = 0xCB;
    EXPECT_EQ(classname(not_a_class, int32_t(sizeof not_a_class), nullptr), nullptr);
}

TEST_F(DllLoading, RewriteThroughTheDll) {
    ASSERT_NE(rewrite, nullptr);
    ASSERT_NE(classname, nullptr);
    received = MethodList{};
    uint8_t* image = nullptr;
    int32_t length = -1;
    rewrite(7, nullptr, probe_class, int32_t(sizeof probe_class), 0, "platform/Tracker",
            "Lplatform/Tracker;", "enter", "(II)V", "leave", "(II)V", nullptr, nullptr, nullptr,
            nullptr, &image, &length, nullptr, record_methods);
    ASSERT_NE(image, nullptr);
    // Two tracker calls around the return, each pushing two numbers and
    // invoking a new Methodref: the image must have grown.
    EXPECT_GT(length, int32_t(sizeof probe_class));
    EXPECT_EQ(received.calls, 1);
    EXPECT_EQ(received.class_number, 7u);
    EXPECT_EQ(received.entries, std::vector<std::string>{"run ()V"});

    char* name = classname(image, length, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "platform/Probe");
    free(name);
    free(image);
}

}  // namespace
