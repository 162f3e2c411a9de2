// The byte cursor: big-endian values, copying with and without an output
// buffer, patches, and the bounds of both buffers.
#include <gtest/gtest.h>

#include "byte_cursor.h"
#include "class_builder.h"
#include "fatal_trap.h"

namespace vlxtest {
namespace {

// A context over an input image, with an output buffer of the given capacity
// (none for the parsing mode of vellox_classname).
class Cursor {
public:
    // The context stores a raw pointer into input_, which is filled before this body runs. A
    // Cursor must therefore not be copied: the copy would read the first one's input, and both
    // destructors would release the same output.
    explicit Cursor(Bytes input, int32_t output_capacity = 0) : input_(std::move(input)) {
        cx.call.fatal_handler = trap_fatal;
        cx.input.bytes = input_.data();
        cx.input.length = int32_t(input_.size());
        if (output_capacity > 0) {
            cx.output.bytes = static_cast<uint8_t*>(vlx::allocate(&cx, output_capacity));
            cx.output.capacity = output_capacity;
        }
    }
    // Releases the buffer the context holds at the end, which need not be the one from the
    // constructor once a write has outgrown that.
    ~Cursor() {
        if (cx.output.bytes) vlx::release(&cx, cx.output.bytes);
    }
    // Takes the bytes up to the write position, not the whole capacity. Without an output buffer
    // the position stays 0 and the result is empty.
    Bytes written() const { return Bytes(cx.output.bytes, cx.output.bytes + cx.output.position); }

    vlx::ClassContext cx{};

private:
    Bytes input_;
};

// Every value has its top bit set, so a sign extension would show: FF FE must give 65534, not -2
// widened to 32 bits. The reads take 4 + 2 + 1 + 4 bytes and end at 11.
TEST(ByteCursor, ReadsAreBigEndianAndNeverSignExtended) {
    Cursor c({0xCA, 0xFE, 0xBA, 0xBE, 0xFF, 0xFE, 0x80, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(vlx::read_u4(&c.cx), 0xCAFEBABEu);
    EXPECT_EQ(c.cx.input.position, 4);
    EXPECT_EQ(vlx::read_u2(&c.cx), 65534u);
    EXPECT_EQ(vlx::read_u1(&c.cx), 0x80u);
    EXPECT_EQ(vlx::read_u4(&c.cx), 0xFFFFFFFFu);
    EXPECT_EQ(c.cx.input.position, 11);
    EXPECT_FALSE(c.cx.input.malformed);
    EXPECT_EQ(c.cx.output.position, 0);
}

TEST(ByteCursor, CopiesAppendTheInputBytesUnchanged) {
    Cursor c({0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x34, 0x07, 1, 2, 3, 4, 5}, 64);
    EXPECT_EQ(vlx::copy_u4(&c.cx), 0xCAFEBABEu);
    EXPECT_EQ(vlx::copy_u2(&c.cx), 0x34u);
    EXPECT_EQ(vlx::copy_u1(&c.cx), 0x07u);
    vlx::copy_bytes(&c.cx, 5);
    EXPECT_EQ(c.written(), (Bytes{0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x34, 0x07, 1, 2, 3, 4, 5}));
    EXPECT_EQ(c.cx.input.position, 12);
}

// Higher bits are dropped without an error: 0x1ff leaves FF, and 0x12345 leaves 23 45.
TEST(ByteCursor, WritesStoreTheLowBitsOfTheirValue) {
    Cursor c({}, 64);
    vlx::write_u1(&c.cx, 0x1ff);
    vlx::write_u2(&c.cx, 0x12345);
    vlx::write_u4(&c.cx, uint32_t(-1));
    vlx::write_u4(&c.cx, 0x01020304);
    EXPECT_EQ(c.written(), (Bytes{0xFF, 0x23, 0x45, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}));
}

TEST(ByteCursor, WithoutOutputEveryWriteIsDropped) {
    Bytes input(16);
    // Each byte equals its own offset, so a value read also proves where it was read: after 2 + 10
    // bytes the next four are 0c 0d 0e 0f.
    for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i);
    Cursor c(input);
    EXPECT_EQ(vlx::copy_u2(&c.cx), 0x0001u);
    EXPECT_EQ(c.cx.input.position, 2);
    vlx::copy_bytes(&c.cx, 10);
    EXPECT_EQ(c.cx.input.position, 12);
    EXPECT_EQ(vlx::copy_u4(&c.cx), 0x0c0d0e0fu);
    vlx::write_u4(&c.cx, 7);
    vlx::patch_u2(&c.cx, 0, 7);
    EXPECT_EQ(c.cx.output.position, 0);
    EXPECT_EQ(c.cx.output.bytes, nullptr);
    EXPECT_FALSE(c.cx.input.malformed);
}

// The u4 patch at 96 covers 96 to 99, the last place that fits into 100 written bytes.
TEST(ByteCursor, PatchesChangeOnlyTheirBytesAndKeepThePosition) {
    Cursor c({}, 128);
    for (int i = 0; i < 100; ++i) vlx::write_u1(&c.cx, uint32_t(i));
    Bytes before = c.written();

    vlx::patch_u2(&c.cx, 8, 0xABCD);
    Bytes expected = before;
    expected[8] = 0xAB;
    expected[9] = 0xCD;
    EXPECT_EQ(c.written(), expected);
    EXPECT_EQ(c.cx.output.position, 100);

    vlx::patch_u4(&c.cx, 96, 0x11223344);
    expected[96] = 0x11;
    expected[97] = 0x22;
    expected[98] = 0x33;
    expected[99] = 0x44;
    EXPECT_EQ(c.written(), expected);
    EXPECT_EQ(c.cx.output.position, 100);
}

// The limit is the write position 8, not the capacity 16. A u2 at 7 would need byte 8 and a u4 at
// 5 would need bytes 5 to 8, so both are dropped whole, without changing the bytes that do lie
// inside.
TEST(ByteCursor, PatchesOutsideTheWrittenBytesChangeNothing) {
    Cursor c({}, 16);
    for (int i = 0; i < 8; ++i) vlx::write_u1(&c.cx, 0x55);
    const int32_t u2_places[] = {-1, 7, 8, 1000};
    for (int32_t p : u2_places) vlx::patch_u2(&c.cx, p, 0);
    const int32_t u4_places[] = {-4, 5, 8};
    for (int32_t p : u4_places) vlx::patch_u4(&c.cx, p, 0);
    // The parentheses matter: this is eight bytes of 0x55, while braces would make a vector of the
    // two bytes 8 and 0x55.
    EXPECT_EQ(c.written(), Bytes(8, 0x55));
    EXPECT_EQ(c.cx.output.position, 8);
}

TEST(ByteCursor, CopyOfZeroBytesChangesNothing) {
    Cursor c({1, 2, 3}, 8);
    vlx::copy_bytes(&c.cx, 0);
    EXPECT_EQ(c.cx.input.position, 0);
    EXPECT_EQ(c.cx.output.position, 0);
    EXPECT_FALSE(c.cx.input.malformed);
}

// A read past the end of the input gives 0, leaves the cursor at the end and
// marks the class malformed; nothing is copied on the way.
TEST(ByteCursor, ReadsPastTheEndMarkTheClassMalformed) {
    // The lambdas capture nothing and so convert to plain function pointers. Each checks its own
    // return value; the loop checks the state that all of them must leave behind.
    const struct {
        const char* what;
        void (*step)(vlx::ClassContext*);
    } overruns[] = {
        {"read_u1", [](vlx::ClassContext* cx) { EXPECT_EQ(vlx::read_u1(cx), 0u); }},
        {"read_u2", [](vlx::ClassContext* cx) { EXPECT_EQ(vlx::read_u2(cx), 0u); }},
        {"read_u4", [](vlx::ClassContext* cx) { EXPECT_EQ(vlx::read_u4(cx), 0u); }},
        {"copy_u2", [](vlx::ClassContext* cx) { EXPECT_EQ(vlx::copy_u2(cx), 0u); }},
        {"copy_u4", [](vlx::ClassContext* cx) { EXPECT_EQ(vlx::copy_u4(cx), 0u); }},
        {"copy_bytes", [](vlx::ClassContext* cx) { vlx::copy_bytes(cx, 4); }},
        {"negative copy_bytes", [](vlx::ClassContext* cx) { vlx::copy_bytes(cx, -1); }},
        {"skip", [](vlx::ClassContext* cx) { vlx::skip_input(cx, 4); }},
    };
    for (const auto& overrun : overruns) {
        SCOPED_TRACE(overrun.what);
        // Three bytes, of which the first two are read: one is left.
        Cursor c({0x12, 0x34, 0x56}, 16);
        vlx::copy_u2(&c.cx);
        ASSERT_FALSE(c.cx.input.malformed);
        // One byte is enough for read_u1, so the last one has to be used up first. The other steps
        // ask for more than one byte, or for a negative count, and fail with one byte left.
        if (std::string(overrun.what) == "read_u1") vlx::read_u1(&c.cx);  // none left
        overrun.step(&c.cx);
        EXPECT_TRUE(c.cx.input.malformed);
        // The failing step moves the cursor from 2 to the end at 3, although it delivers nothing
        // of the byte in between.
        EXPECT_EQ(c.cx.input.position, 3);
        EXPECT_EQ(c.written(), (Bytes{0x12, 0x34}));
        // Once at the end, every later read fails too.
        EXPECT_EQ(vlx::read_u1(&c.cx), 0u);
        EXPECT_EQ(c.cx.input.position, 3);
    }
}

// The counterpart to the overruns: 4 + 2 + 1 uses exactly the seven bytes, and reaching the end is
// not yet an error.
TEST(ByteCursor, ReadsUpToTheLastByteAreFine) {
    Cursor c({1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(vlx::read_u4(&c.cx), 0x01020304u);
    EXPECT_EQ(vlx::read_u2(&c.cx), 0x0506u);
    EXPECT_EQ(vlx::read_u1(&c.cx), 7u);
    EXPECT_FALSE(c.cx.input.malformed);
}

TEST(ByteCursor, WritesGrowAFullOutputBuffer) {
    Bytes input(300);
    // The factor 7 is odd, so the pattern repeats only after 256 bytes and a shifted or lost piece
    // would show in the comparison.
    for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i * 7);
    // With room for 3 bytes the very first u4 overflows, and the 300-byte copy does so again in
    // one large step.
    Cursor c(input, 3);
    vlx::write_u4(&c.cx, 0xA1A2A3A4);
    vlx::copy_bytes(&c.cx, 300);
    vlx::write_u2(&c.cx, 0xB1B2);
    vlx::write_bytes(&c.cx, "xyz", 3);
    ASSERT_FALSE(c.cx.input.malformed);
    // The position is now 4 + 300 + 2 + 3 = 309, a hundred times the initial capacity.
    EXPECT_GE(c.cx.output.capacity, c.cx.output.position);
    Bytes expected{0xA1, 0xA2, 0xA3, 0xA4};
    append_bytes(expected, input);
    append_bytes(expected, {0xB1, 0xB2, 'x', 'y', 'z'});
    EXPECT_EQ(c.written(), expected);
}

}  // namespace
}  // namespace vlxtest
