// The tables that hold code offsets: the exception table, LineNumberTable,
// LocalVariableTable and LocalVariableTypeTable, StackMapTable and StackMap,
// rewritten from raw table bytes with a given offset_map.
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

// An offset_map in which the offsets from `from` on moved by `extra` more
// bytes than those in front of it, all of them by `shift`.
std::vector<uint32_t> map_with_gap(int32_t code_length, uint32_t shift, int32_t from,
                                   uint32_t extra) {
    std::vector<uint32_t> map = shifted_map(code_length, shift);
    for (int32_t o = from; o <= code_length; ++o) map[size_t(o)] += extra;
    return map;
}

// An attribute body behind its u4 attribute_length.
Bytes attribute(const Bytes& body) { return Bytes{U4(body.size())} + body; }

struct TableCase {
    const char* name;
    void (*rewriter)(MethodContext*);
    std::vector<uint32_t> map;
    Bytes input;
    Bytes expected;
};

// 70000 bytes of new code: the offset fields of the stack maps are written
// as u4, while the input's (code_length 20) are read as u2.
constexpr uint32_t long_shift = 69980;

const TableCase table_cases[] = {
    // Exception table (from exception_table_length on).
    {"exception entry (0, 10, 12, 7) behind a 5-byte entry sequence", rewrite_exception_table,
     shifted_map(20, 5), {U2(1), U2(0), U2(10), U2(12), U2(7)},
     {U2(1), U2(5), U2(15), U2(17), U2(7)}},
    {"exception range to the end of the code", rewrite_exception_table, shifted_map(20, 5),
     {U2(2), U2(4), U2(20), U2(4), U2(0), U2(1), U2(2), U2(3), U2(0xabcd)},
     {U2(2), U2(9), U2(25), U2(9), U2(0), U2(6), U2(7), U2(8), U2(0xabcd)}},
    {"no exception entries", rewrite_exception_table, shifted_map(20, 5), {U2(0)}, {U2(0)}},

    // LineNumberTable (from attribute_length on).
    {"line numbers at 0 and 4: start 0 stays 0", rewrite_line_number_table, shifted_map(20, 5),
     {U4(10), U2(2), U2(0), U2(3), U2(4), U2(4)},
     {U4(10), U2(2), U2(0), U2(3), U2(9), U2(4)}},

    // LocalVariableTable and LocalVariableTypeTable share one layout.
    {"local variables from 0 for 20 and from 4 for 16", rewrite_local_variable_table,
     shifted_map(20, 5),
     {U4(22), U2(2), U2(0), U2(20), U2(11), U2(12), U2(0), U2(4), U2(16), U2(13), U2(14), U2(1)},
     {U4(22), U2(2), U2(0), U2(25), U2(11), U2(12), U2(0), U2(9), U2(16), U2(13), U2(14), U2(1)}},
    {"a local variable range that holds an injection grows with it",
     rewrite_local_variable_table, map_with_gap(20, 5, 7, 4),
     {U4(12), U2(1), U2(4), U2(6), U2(21), U2(22), U2(3)},
     {U4(12), U2(1), U2(9), U2(10), U2(21), U2(22), U2(3)}},

    // StackMapTable (from attribute_length on). Frames same_frame 10,
    // same_frame 9 and same_locals_1_stack_item 124 lie at 10, 20 and 81.
    {"frames at 10, 20, 81 behind a 5-byte entry keep their form", rewrite_stack_map_table,
     shifted_map(90, 5), {U4(6), U2(3), 10, 9, 124, tag_integer},
     {U4(6), U2(3), 15, 9, 124, tag_integer}},
    {"7 more bytes between 20 and 81: delta 67 needs the extended form",
     rewrite_stack_map_table, map_with_gap(90, 5, 40, 7),
     {U4(6), U2(3), 10, 9, 124, tag_integer},
     {U4(8), U2(3), 15, 9, same_locals_1_stack_item_extended, U2(67), tag_integer}},
    {"same_frame delta 63 stays one byte", rewrite_stack_map_table, shifted_map(80, 5),
     {U4(3), U2(1), 58}, {U4(3), U2(1), 63}},
    {"same_frame delta 64 becomes same_frame_extended", rewrite_stack_map_table,
     shifted_map(80, 5), {U4(3), U2(1), 59}, {U4(5), U2(1), same_frame_extended, U2(64)}},
    {"same_locals_1_stack_item delta 64 becomes its extended form", rewrite_stack_map_table,
     shifted_map(80, 5), {U4(4), U2(1), same_locals_1_stack_item + 59, tag_float},
     {U4(6), U2(1), same_locals_1_stack_item_extended, U2(64), tag_float}},
    {"type 127 is accepted", rewrite_stack_map_table, shifted_map(80, 0),
     {U4(4), U2(1), 127, tag_float}, {U4(4), U2(1), 127, tag_float}},
    {"extended frames stay extended with a small delta", rewrite_stack_map_table,
     shifted_map(20, 5),
     {U4(9), U2(2), same_locals_1_stack_item_extended, U2(3), tag_integer, same_frame_extended,
      U2(4)},
     {U4(9), U2(2), same_locals_1_stack_item_extended, U2(8), tag_integer, same_frame_extended,
      U2(4)}},
    {"a frame at offset 0 follows offset_map", rewrite_stack_map_table, shifted_map(20, 5),
     {U4(3), U2(1), 0}, {U4(3), U2(1), 5}},
    {"full_frame keeps its counts; Object copied, Uninitialized mapped",
     rewrite_stack_map_table, map_with_gap(40, 5, 21, 2),
     {U4(16), U2(1), full_frame, U2(3), U2(2), tag_object, U2(0x0102), tag_uninitialized, U2(30),
      U2(1), tag_integer},
     {U4(16), U2(1), full_frame, U2(8), U2(2), tag_object, U2(0x0102), tag_uninitialized, U2(37),
      U2(1), tag_integer}},
    // The same_frame behind each append_frame shows that exactly the frame's
    // own types were copied.
    {"append_frames copy 1, 2 and 3 types", rewrite_stack_map_table, shifted_map(40, 5),
     {U4(24), U2(6), append_1, U2(3), tag_integer, 0, append_2, U2(2), tag_integer, tag_object,
      U2(0x0203), 0, append_3, U2(2), tag_float, tag_float, tag_uninitialized, U2(4), 0},
     {U4(24), U2(6), append_1, U2(8), tag_integer, 0, append_2, U2(2), tag_integer, tag_object,
      U2(0x0203), 0, append_3, U2(2), tag_float, tag_float, tag_uninitialized, U2(9), 0}},
    {"chop_frames carry a delta only", rewrite_stack_map_table, map_with_gap(40, 5, 6, 3),
     {U4(8), U2(2), chop_2, U2(3), chop_1, U2(5)},
     {U4(8), U2(2), chop_2, U2(8), chop_1, U2(8)}},
    {"no frames", rewrite_stack_map_table, shifted_map(20, 5), {U4(2), U2(0)}, {U4(2), U2(0)}},

    // StackMap: entries at absolute offsets.
    {"StackMap entries at 10 and 20 behind a 5-byte entry", rewrite_stack_map,
     shifted_map(30, 5),
     {U4(20), U2(2), U2(10), U2(0), U2(0), U2(20), U2(1), tag_uninitialized, U2(10), U2(1),
      tag_object, U2(0x0304)},
     {U4(20), U2(2), U2(15), U2(0), U2(0), U2(25), U2(1), tag_uninitialized, U2(15), U2(1),
      tag_object, U2(0x0304)}},
    {"StackMap without entries", rewrite_stack_map, shifted_map(30, 5), {U4(2), U2(0)},
     {U4(2), U2(0)}},

    // New code longer than 65535 bytes: offset fields and extended deltas
    // are written as u4; counts of types and cpool indexes stay u2.
    {"StackMapTable into long code", rewrite_stack_map_table, shifted_map(20, long_shift),
     {U4(16), U2(2), 10, full_frame, U2(4), U2(1), tag_uninitialized, U2(2), U2(1), tag_object,
      U2(0x0506)},
     {U4(26), U4(2), same_frame_extended, U4(69990), full_frame, U4(4), U2(1), tag_uninitialized,
      U4(69982), U2(1), tag_object, U2(0x0506)}},
    {"same_locals_1_stack_item into long code", rewrite_stack_map_table,
     shifted_map(20, long_shift), {U4(4), U2(1), same_locals_1_stack_item + 10, tag_integer},
     {U4(10), U4(1), same_locals_1_stack_item_extended, U4(69990), tag_integer}},
    {"StackMap into long code", rewrite_stack_map, shifted_map(20, long_shift),
     {U4(14), U2(1), U2(10), U2(1), tag_uninitialized, U2(3), U2(1), tag_object, U2(0x0708)},
     {U4(20), U4(1), U4(69990), U2(1), tag_uninitialized, U4(69983), U2(1), tag_object,
      U2(0x0708)}},
    // The count alone changes width; attribute_length follows it.
    {"no frames into long code", rewrite_stack_map_table, shifted_map(20, long_shift),
     {U4(2), U2(0)}, {U4(4), U4(0)}},
};

TEST(OffsetTables, TablesAreRewrittenThroughOffsetMap) {
    for (const TableCase& c : table_cases) {
        SCOPED_TRACE(c.name);
        TableFixture table(c.input, c.map, int32_t(c.map.back()));
        table.run(c.rewriter);
        EXPECT_FALSE(table.malformed());
        EXPECT_EQ(table.output(), c.expected) << hex(table.output());
        EXPECT_EQ(table.consumed(), int32_t(c.input.size())) << "the whole table was read";
    }
}

// Input code longer than 65535 bytes (possible only in direct calls: the
// class file format forbids it) has its offset fields read as u4.
TEST(OffsetTables, LongInputCodeHasItsOffsetFieldsReadAsU4) {
    std::vector<uint32_t> identity = shifted_map(70000, 0);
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
        TableFixture table(c.table, identity, 70000);
        table.run(c.rewriter);
        EXPECT_FALSE(table.malformed());
        EXPECT_EQ(table.output(), c.table) << hex(table.output());
    }
}

TEST(OffsetTables, OffsetFieldWidthsFollowTheCodeLengths) {
    const struct {
        int32_t code_length;
        Bytes field;
        uint32_t value;
    } reads[] = {
        {20, {U2(0x1234)}, 0x1234},
        {65535, {U2(0xfedc)}, 0xfedc},
        {65536, {U4(0x00012345)}, 0x12345},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.code_length);
        TableFixture table(r.field, shifted_map(r.code_length, 0), r.code_length);
        EXPECT_EQ(read_offset(table.mc), r.value);
        EXPECT_EQ(table.consumed(), int32_t(r.field.size()));
        EXPECT_TRUE(table.output().empty()) << "read_offset copies nothing";
    }
    const struct {
        int32_t new_code_length;
        Bytes written;
    } writes[] = {
        {20, {U2(0x2345)}},
        {65535, {U2(0x2345)}},
        {65536, {U4(0x00012345)}},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.new_code_length);
        TableFixture table({}, shifted_map(20, 0), w.new_code_length);
        write_offset(table.mc, 0x12345);
        EXPECT_EQ(table.output(), w.written);
    }
}

// The exception range of a method with call and return trackers: an end_pc
// at a return ends in front of its return-tracker sequence, and a handler
// at a return starts with that sequence.
TEST(OffsetTables, ExceptionRangesAroundReturnsWithTrackerSequences) {
    // 0..2 nops, 3 return, 4 astore_1, 5 return
    MethodFixture method({op_nop, op_nop, op_nop, op_return, op_astore_1, op_return},
                         call_and_return());
    method.rewrite();
    std::vector<uint32_t> map = method.offset_map();
    ASSERT_EQ(map, (std::vector<uint32_t>{5, 6, 7, 8, 14, 15, 21}));

    TableFixture table({U2(1), U2(0), U2(3), U2(5), U2(0)}, map, int32_t(map.back()));
    table.run(rewrite_exception_table);
    EXPECT_EQ(table.output(), (Bytes{U2(1), U2(5), U2(8), U2(15), U2(0)}));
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
        TableFixture table(c.table, shifted_map(20, 5), 25);
        table.run(c.rewriter);
        EXPECT_TRUE(table.malformed());
    }
}

TEST(OffsetTablesDeathTest, ReservedFrameTypesAreFatal) {
    for (uint8_t type : {uint8_t(128), uint8_t(200), uint8_t(246)}) {
        SCOPED_TRACE(int(type));
        TableFixture table({U4(4), U2(2), 3, type}, shifted_map(20, 5), 25);
        EXPECT_DEATH(table.run(rewrite_stack_map_table),
                     fatal_line("Unknown frame type in StackMapTable attribute"));
    }
}

}  // namespace
}  // namespace code_test
