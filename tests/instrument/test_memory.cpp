// The memory wrappers through which every allocation of the library goes:
// their refusals, duplicate_text, and the release of a fatal call's blocks.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "fatal_trap.h"
#include "leak_check.h"
#include "vellox_internal.h"

namespace vlxtest {
namespace {

// The context starts out all zero, so the trapping handler is the one setting these tests rely on.
// GoogleTest builds a new fixture for each test, so no context is carried from one test to the
// next.
class MemoryWrappers : public ::testing::Test {
protected:
    // The member's `{}` initializer runs before this body, so the handler set here is not zeroed
    // again.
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

// Unlike `free`, which ignores a null pointer, `release` must report one.
TEST_F(MemoryWrappers, RefuseToReleaseNull) {
    FatalReport report = catch_fatal([&] { vlx::release(&cx, nullptr); });
    EXPECT_EQ(report.message, "Cannot deallocate NULL");
    EXPECT_GT(report.line, 0);
}

TEST_F(MemoryWrappers, AllocateZeroedGivesZeros) {
    auto* block = static_cast<unsigned char*>(vlx::allocate_zeroed(&cx, 300));
    // ASSERT rather than EXPECT stops at the first non-zero byte instead of reporting up to 300 of
    // them.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(block[i], 0) << i;
    vlx::release(&cx, block);
}

// Only the bytes that fit both sizes are promised: all 4 after growing to 4000, then the first 2
// after shrinking. The block holds no terminator, so the comparisons take explicit lengths.
TEST_F(MemoryWrappers, ReallocateKeepsTheContents) {
    auto* block = static_cast<char*>(vlx::allocate(&cx, 4));
    memcpy(block, "abcd", 4);
    block = static_cast<char*>(vlx::reallocate(&cx, block, 4000));
    EXPECT_EQ(memcmp(block, "abcd", 4), 0);
    block = static_cast<char*>(vlx::reallocate(&cx, block, 2));
    EXPECT_EQ(memcmp(block, "ab", 2), 0);
    vlx::release(&cx, block);
}

// The length decides, not a terminator: "Code attribute" with length 4 must give "Code", and
// "a\0b" with length 3 must keep the byte behind the NUL.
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
        // The copy holds one byte more than the length; for "Code attribute" index 4 must be NUL,
        // not the blank of the source.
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

// The result block is a plain block of the C runtime, which the caller
// frees; the context holds one at a time.
TEST_F(MemoryWrappers, TheResultBlockIsAPlainBlockAndThereIsOneAtATime) {
    auto* result = static_cast<char*>(vlx::allocate_result(&cx, 8));
    memcpy(result, "abcdefgh", 8);
    result = static_cast<char*>(vlx::reallocate(&cx, result, 4));
    EXPECT_EQ(cx.blocks.result, result);
    EXPECT_EQ(cx.blocks.newest, nullptr);
    FatalReport second = catch_fatal([&] { vlx::allocate_result(&cx, 8); });
    EXPECT_EQ(second.message, "A call hands back one block");
    // The fatal error took the first result with it.
    EXPECT_EQ(cx.blocks.result, nullptr);
    result = static_cast<char*>(vlx::allocate_result(&cx, 4));
    memcpy(result, "abcd", 4);
    EXPECT_EQ(vlx::hand_back_result(&cx), result);
    EXPECT_EQ(memcmp(result, "abcd", 4), 0);
    free(result);
}

// Blocks of every kind, one of them moved by a reallocation and one
// released in the middle of the list, and the result block: a fatal error
// releases all that are left, and the context keeps only the arguments.
TEST_F(MemoryWrappers, AFatalErrorReleasesEveryBlockTheContextHolds) {
    if (!leak_detection_works()) GTEST_SKIP() << "no LeakSanitizer in this build or run";
    const struct {
        const char* what;
        bool with_result;
        bool grow_result;
    } cases[] = {
        {"linked blocks only", false, false},
        {"and a result block", true, false},
        {"and a result block moved by a reallocation", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vlx::allocate(&cx, 100);
        void* middle = vlx::allocate_zeroed(&cx, 200);
        vlx::reallocate(&cx, vlx::allocate(&cx, 16), 1 << 20);
        vlx::allocate(&cx, 300);
        vlx::release(&cx, middle);
        if (c.with_result) {
            void* result = vlx::allocate_result(&cx, 64);
            if (c.grow_result) {
                EXPECT_EQ(vlx::reallocate(&cx, result, 1 << 20), cx.blocks.result);
            }
        }
        FatalReport report = catch_fatal([&] { vlx::release(&cx, nullptr); });
        ASSERT_TRUE(report.raised);
        EXPECT_EQ(report.message, "Cannot deallocate NULL");
        EXPECT_EQ(cx.blocks.newest, nullptr);
        EXPECT_EQ(cx.blocks.result, nullptr);
        EXPECT_EQ(cx.call.fatal_handler, &trap_fatal);
        EXPECT_FALSE(blocks_leaked());
    }
}

// A block released with its neighbours still live leaves the links intact:
// the ones left are all found and released later, whichever went first.
TEST_F(MemoryWrappers, ReleasingInAnyOrderKeepsTheOthersFound) {
    if (!leak_detection_works()) GTEST_SKIP() << "no LeakSanitizer in this build or run";
    const int orders[][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}};
    for (const auto& order : orders) {
        void* blocks[4];
        for (void*& block : blocks) block = vlx::allocate(&cx, 32);
        // Two released in this order, two left to the fatal path.
        vlx::release(&cx, blocks[order[0]]);
        blocks[order[1]] = vlx::reallocate(&cx, blocks[order[1]], 4096);
        vlx::release(&cx, blocks[order[2]]);
        catch_fatal([&] { vlx::release(&cx, nullptr); });
        EXPECT_EQ(cx.blocks.newest, nullptr);
        EXPECT_FALSE(blocks_leaked()) << order[0] << order[1] << order[2] << order[3];
    }
}

// The message may lie in a block of the call, which the fatal path
// releases before the handler runs: the handler is told a copy.
TEST_F(MemoryWrappers, TheHandlerIsToldTheMessageAfterTheBlocksAreGone) {
    const char text[] = "Message built in a block of the call";
    char* message = static_cast<char*>(vlx::allocate(&cx, int32_t(sizeof text)));
    memcpy(message, text, sizeof text);
    FatalReport report = catch_fatal([&] { VLX_FATAL(&cx, message); });
    EXPECT_EQ(report.message, text);
    EXPECT_EQ(base_name(report.file), "test_memory.cpp");
    EXPECT_EQ(cx.blocks.newest, nullptr);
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
