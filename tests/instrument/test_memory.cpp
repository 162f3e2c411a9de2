// The memory wrappers through which every allocation of the library goes:
// their refusals, and duplicate_text.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "fatal_trap.h"
#include "vellox_internal.h"

namespace vlxtest {
namespace {

class MemoryWrappers : public ::testing::Test {
protected:
    MemoryWrappers() { cx.call.fatal_handler = trap_fatal; }
    vlx::ClassContext cx{};
};

TEST_F(MemoryWrappers, RefuseSizesOfZeroOrLess) {
    const int32_t sizes[] = {0, -1, INT32_MIN};
    for (int32_t size : sizes) {
        SCOPED_TRACE(size);
        EXPECT_EQ(catch_fatal([&] { vlx::allocate(&cx, size); }).message, "Cannot allocate <= 0 bytes");
        EXPECT_EQ(catch_fatal([&] { vlx::allocate_zeroed(&cx, size); }).message,
                  "Cannot allocate <= 0 bytes");
        void* block = vlx::allocate(&cx, 8);
        FatalReport report = catch_fatal([&] { vlx::reallocate(&cx, block, size); });
        EXPECT_EQ(report.message, "Cannot reallocate <= 0 bytes");
        EXPECT_EQ(base_name(report.file), "vellox.cpp");
        EXPECT_GT(report.line, 0);
        // The refused block went with the rest of the call's blocks: the
        // context holds nothing any more (the leak check sees it freed).
        EXPECT_EQ(cx.blocks.newest, nullptr);
    }
}

TEST_F(MemoryWrappers, RefuseToReleaseNull) {
    FatalReport report = catch_fatal([&] { vlx::release(&cx, nullptr); });
    EXPECT_EQ(report.message, "Cannot deallocate NULL");
    EXPECT_GT(report.line, 0);
}

TEST_F(MemoryWrappers, AllocateZeroedGivesZeros) {
    auto* block = static_cast<unsigned char*>(vlx::allocate_zeroed(&cx, 300));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(block[i], 0) << i;
    vlx::release(&cx, block);
}

TEST_F(MemoryWrappers, ReallocateKeepsTheContents) {
    auto* block = static_cast<char*>(vlx::allocate(&cx, 4));
    memcpy(block, "abcd", 4);
    block = static_cast<char*>(vlx::reallocate(&cx, block, 4000));
    EXPECT_EQ(memcmp(block, "abcd", 4), 0);
    block = static_cast<char*>(vlx::reallocate(&cx, block, 2));
    EXPECT_EQ(memcmp(block, "ab", 2), 0);
    vlx::release(&cx, block);
}

TEST_F(MemoryWrappers, DuplicateTextCopiesExactlyTheGivenBytes) {
    const struct {
        const char* what;
        const char* text;
        int32_t length;
    } cases[] = {
        {"empty", "", 0},
        {"prefix of a longer text", "Code attribute", 4},
        {"embedded NUL", "a\0b", 3},
        {"whole text", "java/lang/Thread", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A source block of exactly the length, so that a read past it shows.
        char* source = static_cast<char*>(malloc(size_t(c.length) + 1));
        memcpy(source, c.text, size_t(c.length));
        char* copy = vlx::duplicate_text(&cx, source, c.length);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, source);
        EXPECT_EQ(memcmp(copy, c.text, size_t(c.length)), 0);
        EXPECT_EQ(copy[c.length], '\0');
        vlx::release(&cx, copy);
        free(source);
    }
}

TEST_F(MemoryWrappers, EmptyTextsAreBlocksOfTheirOwn) {
    // Each copy is the call's result block until it is handed back, and
    // then a plain block that free releases.
    char* first = vlx::duplicate_text(&cx, "", 0);
    EXPECT_EQ(vlx::hand_back_result(&cx), first);
    char* second = vlx::duplicate_text(&cx, "", 0);
    EXPECT_EQ(vlx::hand_back_result(&cx), second);
    EXPECT_STREQ(first, "");
    EXPECT_NE(first, second);
    EXPECT_EQ(cx.blocks.result, nullptr);
    free(first);
    free(second);
}

#if defined(GTEST_USES_POSIX_RE)
#define VLXTEST_DIGITS "[0-9]+"
#else
#define VLXTEST_DIGITS "\\d+"
#endif

// Without a context there is no handler to ask: the default line is written.
TEST(MemoryWrappersDeathTest, WithoutAContextTheDefaultLineIsWritten) {
    EXPECT_DEATH(vlx::release(nullptr, nullptr),
                 "VLX: Cannot deallocate NULL \\[.*vellox\\.cpp:" VLXTEST_DIGITS "\\]");
}

}  // namespace
}  // namespace vlxtest
