// The tables that hold code offsets: the exception table, LineNumberTable,
// LocalVariableTable and LocalVariableTypeTable, StackMapTable and StackMap,
// rewritten from raw table bytes behind the code of a rewritten method.
#include <gtest/gtest.h>
#include <stdint.h>

#include "code_fixture.h"

namespace code_test {
namespace {

// Verification type tags.
constexpr uint8_t tag_integer = 1;
constexpr uint8_t tag_float = 2;
constexpr uint8_t tag_object = 7;
constexpr uint8_t tag_uninitialized = 8;

// StackMapTable frame types.
constexpr uint8_t same_locals_1_stack_item = 64;
constexpr uint8_t same_locals_1_stack_item_extended = 247;
constexpr uint8_t chop_1 = 250;
constexpr uint8_t chop_2 = 249;
constexpr uint8_t same_frame_extended = 251;
constexpr uint8_t append_1 = 252;
constexpr uint8_t append_2 = 253;
constexpr uint8_t append_3 = 254;
constexpr uint8_t full_frame = 255;

// An attribute body behind its u4 attribute_length.
Bytes attribute(const Bytes& body) { return Bytes{U4(body.size())} + body; }

// The code around a table: its length, where a newarray stands in it, if
// anywhere (it moves the offsets behind it by 4 more), and whether it gets
// the 5-byte entry sequence (call_and_newarray) or no tracker at all (every
// offset stays).
struct Layout {
    int32_t code_length;
    int32_t array_at = -1;
    bool tracked = true;

    Bytes code() const {
        return array_at < 0 ? code_with_arrays(code_length) : code_with_arrays(code_length, {array_at});
    }
    MethodSetup setup() const { return tracked ? call_and_newarray() : MethodSetup{}; }
};

struct TableCase {
    const char* name;
    void (*rewriter)(MethodContext*);
    Layout layout;
    Bytes input;
    Bytes expected;
};

const TableCase table_cases[] = {
    // Exception table (from exception_table_length on).
    {"exception entry (0, 10, 12, 7) behind a 5-byte entry sequence", rewrite_exception_table,
     {20}, {U2(1), U2(0), U2(10), U2(12), U2(7)},
     {U2(1), U2(5), U2(15), U2(17), U2(7)}},
    {"exception range to the end of the code", rewrite_exception_table, {20},
     {U2(2), U2(4), U2(20), U2(4), U2(0), U2(1), U2(2), U2(3), U2(0xabcd)},
     {U2(2), U2(9), U2(25), U2(9), U2(0), U2(6), U2(7), U2(8), U2(0xabcd)}},
    {"exception entries on both sides of an injection, out of order", rewrite_exception_table,
     {20, 8}, {U2(2), U2(12), U2(16), U2(2), U2(1), U2(2), U2(6), U2(14), U2(2)},
     {U2(2), U2(21), U2(25), U2(7), U2(1), U2(7), U2(11), U2(23), U2(2)}},
    {"no exception entries", rewrite_exception_table, {20}, {U2(0)}, {U2(0)}},

    // LineNumberTable (from attribute_length on).
    {"line numbers at 0 and 4: start 0 stays 0", rewrite_line_number_table, {20},
     {U4(10), U2(2), U2(0), U2(3), U2(4), U2(4)},
     {U4(10), U2(2), U2(0), U2(3), U2(9), U2(4)}},

    // LocalVariableTable and LocalVariableTypeTable share one layout.
    {"local variables from 0 for 20 and from 4 for 16", rewrite_local_variable_table, {20},
     {U4(22), U2(2), U2(0), U2(20), U2(11), U2(12), U2(0), U2(4), U2(16), U2(13), U2(14), U2(1)},
     {U4(22), U2(2), U2(0), U2(25), U2(11), U2(12), U2(0), U2(9), U2(16), U2(13), U2(14), U2(1)}},
    {"a local variable range that holds an injection grows with it",
     rewrite_local_variable_table, {20, 5},
     {U4(12), U2(1), U2(4), U2(6), U2(21), U2(22), U2(3)},
     {U4(12), U2(1), U2(9), U2(10), U2(21), U2(22), U2(3)}},

    // StackMapTable (from attribute_length on). Frames same_frame 10,
    // same_frame 9 and same_locals_1_stack_item 124 lie at 10, 20 and 81.
    {"frames at 10, 20, 81 behind a 5-byte entry keep their form", rewrite_stack_map_table,
     {90}, {U4(6), U2(3), 10, 9, 124, tag_integer},
     {U4(6), U2(3), 15, 9, 124, tag_integer}},
    {"4 more bytes between 20 and 81: delta 64 needs the extended form",
     rewrite_stack_map_table, {90, 38},
     {U4(6), U2(3), 10, 9, 124, tag_integer},
     {U4(8), U2(3), 15, 9, same_locals_1_stack_item_extended, U2(64), tag_integer}},
    {"same_frame delta 63 stays one byte", rewrite_stack_map_table, {80},
     {U4(3), U2(1), 58}, {U4(3), U2(1), 63}},
    {"same_frame delta 64 becomes same_frame_extended", rewrite_stack_map_table, {80},
     {U4(3), U2(1), 59}, {U4(5), U2(1), same_frame_extended, U2(64)}},
    {"same_locals_1_stack_item delta 64 becomes its extended form", rewrite_stack_map_table,
     {80}, {U4(4), U2(1), same_locals_1_stack_item + 59, tag_float},
     {U4(6), U2(1), same_locals_1_stack_item_extended, U2(64), tag_float}},
    {"type 127 is accepted", rewrite_stack_map_table, {80, -1, false},
     {U4(4), U2(1), 127, tag_float}, {U4(4), U2(1), 127, tag_float}},
    {"extended frames stay extended with a small delta", rewrite_stack_map_table, {20},
     {U4(9), U2(2), same_locals_1_stack_item_extended, U2(3), tag_integer, same_frame_extended,
      U2(4)},
     {U4(9), U2(2), same_locals_1_stack_item_extended, U2(8), tag_integer, same_frame_extended,
      U2(4)}},
    {"a frame at offset 0 follows the offset map", rewrite_stack_map_table, {20},
     {U4(3), U2(1), 0}, {U4(3), U2(1), 5}},
    {"full_frame keeps its counts; Object copied, Uninitialized mapped",
     rewrite_stack_map_table, {40, 19},
     {U4(16), U2(1), full_frame, U2(3), U2(2), tag_object, U2(0x0102), tag_uninitialized, U2(30),
      U2(1), tag_integer},
     {U4(16), U2(1), full_frame, U2(8), U2(2), tag_object, U2(0x0102), tag_uninitialized, U2(39),
      U2(1), tag_integer}},
    // The same_frame behind each append_frame shows that exactly the frame's
    // own types were copied.
    {"append_frames copy 1, 2 and 3 types", rewrite_stack_map_table, {40},
     {U4(24), U2(6), append_1, U2(3), tag_integer, 0, append_2, U2(2), tag_integer, tag_object,
      U2(0x0203), 0, append_3, U2(2), tag_float, tag_float, tag_uninitialized, U2(4), 0},
     {U4(24), U2(6), append_1, U2(8), tag_integer, 0, append_2, U2(2), tag_integer, tag_object,
      U2(0x0203), 0, append_3, U2(2), tag_float, tag_float, tag_uninitialized, U2(9), 0}},
    {"chop_frames carry a delta only", rewrite_stack_map_table, {40, 4},
     {U4(8), U2(2), chop_2, U2(3), chop_1, U2(5)},
     {U4(8), U2(2), chop_2, U2(8), chop_1, U2(9)}},
    {"no frames", rewrite_stack_map_table, {20}, {U4(2), U2(0)}, {U4(2), U2(0)}},

    // StackMap: entries at absolute offsets.
    {"StackMap entries at 10 and 20 behind a 5-byte entry", rewrite_stack_map, {30},
     {U4(20), U2(2), U2(10), U2(0), U2(0), U2(20), U2(1), tag_uninitialized, U2(10), U2(1),
      tag_object, U2(0x0304)},
     {U4(20), U2(2), U2(15), U2(0), U2(0), U2(25), U2(1), tag_uninitialized, U2(15), U2(1),
      tag_object, U2(0x0304)}},
    {"StackMap without entries", rewrite_stack_map, {30}, {U4(2), U2(0)}, {U4(2), U2(0)}},
};

TEST(OffsetTables, TablesAreRewrittenThroughTheOffsetMap) {
    for (const TableCase& c : table_cases) {
        SCOPED_TRACE(c.name);
        TableFixture table(c.input, c.layout.code(), c.layout.setup());
        table.run(c.rewriter);
        EXPECT_FALSE(table.malformed());
        EXPECT_EQ(table.table_output(), c.expected) << hex(table.table_output());
        EXPECT_EQ(table.consumed(), int32_t(c.input.size())) << "the whole table was read";
    }
}

// Code whose new form is longer than 65535 bytes while the input's is not:
// 11000 newarrays, each followed by a 4-byte tracker sequence, then 20 nops
// and a return. Input offset 2j of the newarrays lands at 6j + 5; the
// offsets from 22000 on move by 44005; the new code is 66026 bytes long.
// The offset fields of the stack maps are read as u2 and written as u4.
Bytes long_code() {
    Bytes code;
    for (int i = 0; i < 11000; ++i) code = code + Bytes{op_newarray, 10};
    return code + nops(20) + Bytes{op_return};
}

TEST(OffsetTables, OffsetFieldsIntoLongNewCodeAreWrittenAsU4) {
    const struct {
        const char* name;
        void (*rewriter)(MethodContext*);
        Bytes input;
        Bytes expected;
    } cases[] = {
        // Frames at 21950 (new 65855), 22000 (new 66005) and 22005 (new
        // 66010); the Uninitialized offset 2 lands at 11.
        {"StackMapTable: same_frame into same_frame_extended, full_frame, Uninitialized",
         rewrite_stack_map_table,
         {U4(19), U2(3), same_frame_extended, U2(21950), 49, full_frame, U2(4), U2(1),
          tag_uninitialized, U2(2), U2(1), tag_object, U2(0x0506)},
         {U4(31), U4(3), same_frame_extended, U4(65855), same_frame_extended, U4(149), full_frame,
          U4(4), U2(1), tag_uninitialized, U4(11), U2(1), tag_object, U2(0x0506)}},
        {"StackMapTable: same_locals_1_stack_item into its extended form", rewrite_stack_map_table,
         {U4(7), U2(2), same_frame_extended, U2(21950), same_locals_1_stack_item + 49, tag_integer},
         {U4(15), U4(2), same_frame_extended, U4(65855), same_locals_1_stack_item_extended, U4(149),
          tag_integer}},
        // Offset 3 lies inside the second newarray: it moves with the first.
        {"StackMap", rewrite_stack_map,
         {U4(14), U2(1), U2(10), U2(1), tag_uninitialized, U2(3), U2(1), tag_object, U2(0x0708)},
         {U4(20), U4(1), U4(35), U2(1), tag_uninitialized, U4(12), U2(1), tag_object, U2(0x0708)}},
        // The count alone changes width; attribute_length follows it.
        {"no frames", rewrite_stack_map_table, {U4(2), U2(0)}, {U4(4), U4(0)}},
    };
    Bytes code = long_code();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TableFixture table(c.input, code, call_and_newarray());
        table.run(c.rewriter);
        EXPECT_EQ(table.mc->new_code_length, 66026);
        EXPECT_FALSE(table.malformed());
        EXPECT_EQ(table.table_output(), c.expected) << hex(table.table_output());
        EXPECT_EQ(table.consumed(), int32_t(c.input.size()));
    }
}

// Input code longer than 65535 bytes (possible only in direct calls: the
// class file format forbids it) has its offset fields read as u4.
TEST(OffsetTables, LongInputCodeHasItsOffsetFieldsReadAsU4) {
    Bytes code = code_with_arrays(70000);
    const struct {
        const char* name;
        void (*rewriter)(MethodContext*);
        Bytes table;
    } cases[] = {
        {"StackMapTable", rewrite_stack_map_table,
         {U4(9), U4(1), same_frame_extended, U4(68000)}},
        {"StackMap", rewrite_stack_map,
         {U4(17), U4(1), U4(69000), U2(1), tag_uninitialized, U4(69999), U2(0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TableFixture table(c.table, code);
        table.run(c.rewriter);
        EXPECT_FALSE(table.malformed());
        EXPECT_EQ(table.table_output(), c.table) << hex(table.table_output());
    }
}

// read_offset follows the input code length, write_offset the new one; the
// code is rewritten without trackers, so both lengths are the same.
TEST(OffsetTables, OffsetFieldWidthsFollowTheCodeLengths) {
    const struct {
        int32_t code_length;
        Bytes field;
        uint32_t value;
        Bytes written;
    } cases[] = {
        {20, {U2(0x1234)}, 0x1234, {U2(0x2345)}},
        {65535, {U2(0xfedc)}, 0xfedc, {U2(0x2345)}},
        {65536, {U4(0x00012345)}, 0x12345, {U4(0x00012345)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code_length);
        TableFixture table(c.field, code_with_arrays(c.code_length));
        table.run([](MethodContext* mc) {
            uint32_t value = read_offset(mc);
            // The value read comes back as the output's first field, then
            // one more value behind it.
            write_offset(mc, value);
            write_offset(mc, 0x12345);
        });
        EXPECT_EQ(table.mc->new_code_length, c.code_length);
        EXPECT_EQ(table.consumed(), int32_t(c.field.size()));
        Bytes value_written = c.code_length <= 0xffff ? Bytes{U2(c.value)} : Bytes{U4(c.value)};
        EXPECT_EQ(table.table_output(), value_written + c.written) << hex(table.table_output());
    }
}

// The exception range of a method with call and return trackers: an end_pc
// at a return ends in front of its return-tracker sequence, and a handler
// at a return starts with that sequence.
TEST(OffsetTables, ExceptionRangesAroundReturnsWithTrackerSequences) {
    // 0..2 nops, 3 return, 4 astore_1, 5 return
    TableFixture table({U2(1), U2(0), U2(3), U2(5), U2(0)},
                       {op_nop, op_nop, op_nop, op_return, op_astore_1, op_return}, call_and_return());
    table.run(rewrite_exception_table);
    ASSERT_EQ(table.offset_map(), (std::vector<uint32_t>{5, 6, 7, 8, 14, 15, 21}));
    EXPECT_EQ(table.table_output(), (Bytes{U2(1), U2(5), U2(8), U2(15), U2(0)}));
}

// Offsets outside 0 .. code_length are refused rather than looked up.
TEST(OffsetTables, OffsetsOutsideTheCodeAreRefused) {
    const struct {
        const char* name;
        void (*rewriter)(MethodContext*);
        Bytes table;
    } cases[] = {
        {"exception end_pc", rewrite_exception_table, {U2(1), U2(0), U2(21), U2(0), U2(0)}},
        {"exception handler_pc", rewrite_exception_table, {U2(1), U2(0), U2(4), U2(300), U2(0)}},
        {"exception start_pc", rewrite_exception_table, {U2(1), U2(0xffff), U2(4), U2(0), U2(0)}},
        {"line number start_pc", rewrite_line_number_table, attribute({U2(1), U2(21), U2(1)})},
        {"local variable end", rewrite_local_variable_table,
         attribute({U2(1), U2(4), U2(17), U2(1), U2(2), U2(0)})},
        {"local variable start", rewrite_local_variable_table,
         attribute({U2(1), U2(21), U2(0), U2(1), U2(2), U2(0)})},
        {"StackMapTable frame", rewrite_stack_map_table, attribute({U2(1), 21})},
        {"StackMapTable frames adding up past the end", rewrite_stack_map_table,
         attribute({U2(3), 10, 9, 0})},
        {"StackMapTable Uninitialized", rewrite_stack_map_table,
         attribute({U2(1), full_frame, U2(3), U2(1), tag_uninitialized, U2(25), U2(0)})},
        {"StackMap entry", rewrite_stack_map, attribute({U2(1), U2(21), U2(0), U2(0)})},
        {"StackMap Uninitialized", rewrite_stack_map,
         attribute({U2(1), U2(2), U2(1), tag_uninitialized, U2(0x8000), U2(0)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TableFixture table(c.table, code_with_arrays(20), call_and_newarray());
        table.run(c.rewriter);
        EXPECT_TRUE(table.malformed());
    }
}

TEST(OffsetTablesDeathTest, ReservedFrameTypesAreFatal) {
    for (uint8_t type : {uint8_t(128), uint8_t(200), uint8_t(246)}) {
        SCOPED_TRACE(int(type));
        TableFixture table({U4(4), U2(2), 3, type}, code_with_arrays(20), call_and_newarray());
        EXPECT_DEATH(table.run(rewrite_stack_map_table),
                     fatal_line("Unknown frame type in StackMapTable attribute"));
    }
}

}  // namespace
}  // namespace code_test
