// The constant-pool walk that keeps classes with tags no class file defines,
// or with a pool that runs past the image, away from vellox.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "pool_check.h"

namespace vellox_agent {
namespace {

// A class file header followed by the given pool entries. The pool count is
// given apart, so that a case can claim more entries than it holds.
struct PoolImage {
    std::vector<uint8_t> bytes;

    explicit PoolImage(uint16_t count) {
        // Written byte by byte: GCC 12 at -O2 mistakes a vector built from
        // a braced list here for a read of uninitialized memory.
        for (uint8_t byte : {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 61}) bytes.push_back(byte);
        bytes.push_back(uint8_t(count >> 8));
        bytes.push_back(uint8_t(count));
    }
    PoolImage& raw(std::initializer_list<uint8_t> more) {
        for (uint8_t byte : more) bytes.push_back(byte);
        return *this;
    }
    PoolImage& utf8(const std::string& text) {
        raw({1, uint8_t(text.size() >> 8), uint8_t(text.size())});
        for (char c : text) bytes.push_back(uint8_t(c));
        return *this;
    }
    PoolVerdict verdict() const { return check_constant_pool(bytes.data(), bytes.size()); }
};

TEST(PoolCheck, EveryTagVelloxAcceptsPasses) {
    PoolImage image(20);
    image.utf8("java/lang/Object")
        .raw({3, 0, 0, 0, 1})         // 2 Integer
        .raw({4, 0, 0, 0, 1})         // 3 Float
        .raw({5, 0, 0, 0, 0, 0, 0, 0, 1})  // 4 Long, two slots
        .raw({6, 0, 0, 0, 0, 0, 0, 0, 1})  // 6 Double, two slots
        .raw({7, 0, 1})               // 8 Class
        .raw({8, 0, 1})               // 9 String
        .raw({9, 0, 8, 0, 12})        // 10 Fieldref
        .raw({10, 0, 8, 0, 12})       // 11 Methodref
        .raw({12, 0, 1, 0, 1})        // 12 NameAndType
        .raw({11, 0, 8, 0, 12})       // 13 InterfaceMethodref
        .raw({15, 6, 0, 11})          // 14 MethodHandle
        .raw({16, 0, 1})              // 15 MethodType
        .raw({18, 0, 0, 0, 12})       // 16 InvokeDynamic
        .raw({17, 0, 0, 0, 12})       // 17 Dynamic
        .raw({19, 0, 1})              // 18 Module
        .raw({20, 0, 1});             // 19 Package
    EXPECT_EQ(image.verdict(), PoolVerdict::accepted);
}

TEST(PoolCheck, AnEmptyPoolPasses) {
    EXPECT_EQ(PoolImage(1).verdict(), PoolVerdict::accepted);
    EXPECT_EQ(PoolImage(0).verdict(), PoolVerdict::accepted);
}

TEST(PoolCheck, ModuleInfoAndDynamicConstantsGoToVellox) {
    // The tags of module-info and of dynamic constants, each as the last
    // entry, so that its size decides whether the pool ends where it should.
    EXPECT_EQ(PoolImage(3).utf8("m").raw({19, 0, 1}).verdict(), PoolVerdict::accepted);
    EXPECT_EQ(PoolImage(3).utf8("p").raw({20, 0, 1}).verdict(), PoolVerdict::accepted);
    EXPECT_EQ(PoolImage(3).utf8("x").raw({17, 0, 0, 0, 1}).verdict(), PoolVerdict::accepted);
    EXPECT_EQ(PoolImage(3).utf8("x").raw({17, 0, 0, 0}).verdict(), PoolVerdict::malformed);
    EXPECT_EQ(PoolImage(3).utf8("m").raw({19, 0}).verdict(), PoolVerdict::malformed);
}

TEST(PoolCheck, ATagBehindALongIsStillFound) {
    // The Long takes slots 1 and 2, so the undefined tag at slot 3 is the last one.
    EXPECT_EQ(PoolImage(4).raw({5, 0, 0, 0, 0, 0, 0, 0, 0}).raw({2, 0, 0, 0, 0}).verdict(),
              PoolVerdict::unknown_tag);
    // With the count ending at the Long, the bytes behind it are not the pool's.
    EXPECT_EQ(PoolImage(3).raw({5, 0, 0, 0, 0, 0, 0, 0, 0}).raw({2, 0, 0, 0, 0}).verdict(),
              PoolVerdict::accepted);
}

TEST(PoolCheck, TagBytesInsideAUtf8EntryAreText) {
    EXPECT_EQ(PoolImage(2).utf8(std::string("\x11\x13\x14", 3)).verdict(), PoolVerdict::accepted);
}

TEST(PoolCheck, TagsNoClassFileDefinesAreUnknown) {
    for (uint8_t tag : {0, 2, 13, 14, 21, 255}) {
        EXPECT_EQ(PoolImage(2).raw({tag, 0, 0, 0, 0}).verdict(), PoolVerdict::unknown_tag)
            << int(tag);
    }
}

TEST(PoolCheck, APoolThatRunsPastTheImageIsMalformed) {
    EXPECT_EQ(PoolImage(2).verdict(), PoolVerdict::malformed);
    EXPECT_EQ(PoolImage(2).raw({7, 0}).verdict(), PoolVerdict::malformed);
    EXPECT_EQ(PoolImage(2).raw({1, 0, 5, 'a', 'b'}).verdict(), PoolVerdict::malformed);
    EXPECT_EQ(PoolImage(2).raw({1, 0}).verdict(), PoolVerdict::malformed);
    EXPECT_EQ(PoolImage(3).utf8("a").verdict(), PoolVerdict::malformed);
}

TEST(PoolCheck, NotAClassFileIsMalformed) {
    std::vector<uint8_t> wrong_magic{0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 61, 0, 1};
    EXPECT_EQ(check_constant_pool(wrong_magic.data(), wrong_magic.size()), PoolVerdict::malformed);
    PoolImage header(1);
    EXPECT_EQ(check_constant_pool(header.bytes.data(), 9), PoolVerdict::malformed);
    EXPECT_EQ(check_constant_pool(nullptr, 0), PoolVerdict::malformed);
}

}  // namespace
}  // namespace vellox_agent
