// Conditional branches of code with a StackMapTable that no longer reach:
// the trampolines' places and bytes, and the frames written for them and
// behind them, byte for byte.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "code_fixture.h"

namespace code_test {
namespace {

constexpr uint8_t tag_integer = 1;
constexpr uint8_t tag_float = 2;
constexpr uint8_t tag_object = 7;
constexpr uint8_t tag_uninitialized = 8;
constexpr uint8_t same_locals_1_stack_item = 64;
constexpr uint8_t chop_1 = 250;
constexpr uint8_t append_1 = 252;
constexpr uint8_t same_frame_extended = 251;
constexpr uint8_t full_frame = 255;
constexpr uint32_t access_static = 0x0008;
constexpr int32_t tag_utf8 = 1;
constexpr int32_t tag_class = 7;

// 8000 newarrays (16000 bytes, and 32000 more for their trackers) and
// `fill` nops: what puts a target out of a branch's reach.
Bytes far_code(int32_t fill) {
    Bytes code;
    for (int i = 0; i < 8000; ++i) code = code + Bytes{op_newarray, 10};
    return code + nops(fill);
}

// The tables behind the code: no exception entries, one attribute, the
// StackMapTable (its name at pool index 1), whose body `frames` holds the
// count and the frames.
Bytes stack_map_table(const Bytes& frames) { return Bytes{U2(0), U2(1), U2(1), U4(frames.size())} + frames; }

// The pool of the class: the name "StackMapTable" at index 1, then the
// given texts, and a Class entry for each name in `classes` (indexes in
// order behind the texts). The pool's own bytes leave the output.
void set_pool(TableFixture& table, const std::vector<const char*>& texts,
              const std::vector<uint16_t>& classes = {}) {
    ClassContext* cx = &table.cx;
    cx->pool.count = 1;
    add_pool_entry(cx, tag_utf8, 13, 0, "StackMapTable", 13);
    for (const char* text : texts) add_pool_entry(cx, tag_utf8, uint32_t(strlen(text)), 0, text, int32_t(strlen(text)));
    for (uint16_t name : classes) add_pool_entry(cx, tag_class, name, 0, nullptr, 0);
    cx->output.position = 0;
}

// A static method with the given descriptor (pool index 2), the far code
// around a StackMapTable behind it.
void static_method(TableFixture& table, const char* descriptor, const std::vector<const char*>& more_texts = {},
                   const std::vector<uint16_t>& classes = {}) {
    std::vector<const char*> texts = {descriptor};
    texts.insert(texts.end(), more_texts.begin(), more_texts.end());
    set_pool(table, texts, classes);
    table.mc->access_flags = access_static;
    table.mc->descriptor_index = 2;
}

// Runs the StackMapTable rewriter behind the rewritten code, from the
// attribute's length on, as the Code attribute driver does.
void rewrite_the_table(MethodContext* mc) {
    mc->class_context->input.position += 6;  // exception_table_length, attributes_count, name
    rewrite_stack_map_table(mc);
}

Bytes new_code(const TableFixture& table) {
    Bytes out = table.output();
    return Bytes(out.begin(), out.begin() + table.mc->new_code_length);
}

MethodSetup arrays_only() {
    MethodSetup setup;
    setup.newarray_tracker = newarray_index;
    return setup;
}

// static (I)V: iload_0; ifeq T; goto P; P: the far code; T: return. The
// trampoline stands at P, behind the goto; the branch keeps its form.
TEST(Trampolines, AFarBranchJumpsToATrampolineBehindAGotoWithItsTargetsFrame) {
    Bytes code = Bytes{op_iload_0, op_ifeq, U2(32006), op_goto, U2(3)} + far_code(16000) + Bytes{op_return};
    ASSERT_EQ(code.size(), 32008u);
    // P (7): append_1 Float; T (32007): chop_1.
    TableFixture table(stack_map_table({U2(2), append_1, U2(7), tag_float, chop_1, U2(31999)}), code, arrays_only());
    static_method(table, "(I)V");
    table.run(rewrite_the_table);
    ASSERT_FALSE(table.malformed());
    EXPECT_EQ(table.mc->trampoline_count, 1);
    EXPECT_EQ(table.mc->conditional_widened, 0);
    EXPECT_EQ(table.mc->frames_unwritable, 0);
    // The trampoline at 7 jumps to the return, now at 7 + 5 + 32000 + 32000.
    Bytes out = new_code(table);
    ASSERT_EQ(out.size(), 64013u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 14),
              (Bytes{op_iload_0, op_ifeq, U2(6), op_goto, U2(8), op_goto_w, U4(64005), op_newarray, 10}));
    EXPECT_EQ(out[64012], op_return);
    // The trampoline's frame (the return's: the locals of the entry) is a
    // same_frame; P's frame is an append_1 against it; the return's keeps
    // its form.
    EXPECT_EQ(table.table_output(),
              (Bytes{U4(10), U2(3), 7, append_1, U2(4), tag_float, chop_1, U2(63999)}))
        << hex(table.table_output());
}

// Two branches to two targets share the place P: two trampolines one
// behind the other, in the order in which the branches needed them, each
// with its target's frame; an Uninitialized type moves with its offset.
TEST(Trampolines, TwoTrampolinesAtOnePlaceAndAnUninitializedTypeThatMoves) {
    Bytes code = Bytes{op_iload_0, op_ifeq, U2(32000), op_iload_0, op_ifne, U2(31997), op_goto, U2(3)} +
                 far_code(15990) + Bytes{op_nop, op_return};
    ASSERT_EQ(code.size(), 32003u);
    // P (11): append_1 Object 0x0102; T1 (32001): full_frame [int] [Uninitialized(11)]; T2 (32002): same_frame.
    TableFixture table(stack_map_table({U2(3), append_1, U2(11), tag_object, U2(0x0102), full_frame, U2(31989), U2(1),
                                        tag_integer, U2(1), tag_uninitialized, U2(11), 0}),
                       code, arrays_only());
    static_method(table, "(I)V");
    table.run(rewrite_the_table);
    ASSERT_FALSE(table.malformed());
    EXPECT_EQ(table.mc->trampoline_count, 2);
    Bytes out = new_code(table);
    ASSERT_EQ(out.size(), 64013u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 21), (Bytes{op_iload_0, op_ifeq, U2(10), op_iload_0, op_ifne, U2(11),
                                                           op_goto, U2(13), op_goto_w, U4(64000), op_goto_w, U4(63996)}));
    EXPECT_EQ(table.table_output(),
              (Bytes{U4(25), U2(5),
                     // the trampoline to T1: same locals, its stack item, the new at 11 now at 21
                     same_locals_1_stack_item + 11, tag_uninitialized, U2(21),
                     // the trampoline to T2: same locals, empty stack
                     4,
                     // P against the second trampoline
                     append_1, U2(4), tag_object, U2(0x0102),
                     // T1 and T2 in their own forms
                     full_frame, U2(63989), U2(1), tag_integer, U2(1), tag_uninitialized, U2(21), 0}))
        << hex(table.table_output());
}

// static (Ljava/util/List;)V: T (0): nop; the far code; H1: nop; aload_0;
// ifnonnull T; goto; H: pop; return. The backward branch's trampoline
// stands at H, whose frame (the list and an int; an int on the stack) must
// then be written against the target's (the list alone) as a full frame,
// naming the parameter's class, which only the descriptor names. Without a
// Class entry for it in the pool the frame cannot be written.
TEST(Trampolines, AFullFrameNamesAParameterClassThroughItsClassEntryOrCannotBeWritten) {
    Bytes code = Bytes{op_nop} + far_code(15989) +
                 Bytes{op_nop, op_aload_0, op_ifnonnull, U2(-31992), op_goto, U2(4), op_pop, op_return};
    ASSERT_EQ(code.size(), 32000u);
    // T (0): same_frame 0; H1 (31990): append_1 int; H (31998): same_locals_1_stack_item int.
    Bytes frames = {U2(3), 0, append_1, U2(31989), tag_integer, same_locals_1_stack_item + 7, tag_integer};
    for (bool with_class_entry : {true, false}) {
        SCOPED_TRACE(with_class_entry ? "with a Class entry" : "without a Class entry");
        TableFixture table(stack_map_table(frames), code, arrays_only());
        if (with_class_entry)
            static_method(table, "(Ljava/util/List;)V", {"java/util/List"}, {3});  // the Class entry at 4
        else
            static_method(table, "(Ljava/util/List;)V");
        table.run(rewrite_the_table);
        ASSERT_FALSE(table.malformed());
        EXPECT_EQ(table.mc->trampoline_count, 1);
        EXPECT_EQ(table.mc->frames_unwritable, with_class_entry ? 0 : 1);
        if (!with_class_entry) continue;
        // The branch, now at 63992, reaches the trampoline at 63998, which
        // jumps back to 0.
        Bytes out = new_code(table);
        ASSERT_EQ(out.size(), 64005u);
        EXPECT_EQ(Bytes(out.begin() + 63991, out.end()),
                  (Bytes{op_aload_0, op_ifnonnull, U2(6), op_goto, U2(9), op_goto_w, U4(-63998), op_pop, op_return}));
        EXPECT_EQ(table.table_output(),
                  (Bytes{U4(22), U2(4), 0, append_1, U2(63989), tag_integer,
                         // the trampoline (63998): back to the locals of T
                         chop_1, U2(7),
                         // H (64002) against it
                         full_frame, U2(4), U2(2), tag_object, U2(4), tag_integer, U2(1), tag_integer}))
            << hex(table.table_output());
    }
}

// A malformed table whose Object types name pool index 0, in P's frame and
// in the target's: the trampoline's frame appends one such type, which
// cannot be written, so the method keeps its input code; P's frame is then
// compared with the trampoline's, two Object types without a name side by
// side, which must not hand memcmp a null pointer (the sanitizers watch).
TEST(Trampolines, AnObjectTypeWithoutAClassEntryLeavesTheFramesUnwritable) {
    Bytes code = Bytes{op_iload_0, op_ifeq, U2(32006), op_goto, U2(3)} + far_code(16000) + Bytes{op_return};
    // P (7): append_1 Object #0; T (32007): same_frame extended.
    TableFixture table(
        stack_map_table({U2(2), append_1, U2(7), tag_object, U2(0), same_frame_extended, U2(31999)}), code,
        arrays_only());
    static_method(table, "(I)V");
    table.run(rewrite_the_table);
    ASSERT_FALSE(table.malformed());
    EXPECT_EQ(table.mc->trampoline_count, 1);
    EXPECT_EQ(table.mc->frames_unwritable, 1);
    // P against the trampoline: the same locals, so a same_frame.
    Bytes frames = table.table_output();
    ASSERT_GE(frames.size(), 13u);
    EXPECT_EQ(Bytes(frames.begin(), frames.begin() + 13),
              (Bytes{U4(frames.size() - 4), U2(3), append_1, U2(7), tag_object, U2(0), 4}))
        << hex(frames);
}

// No instruction after which control never goes on lies within reach: the
// branch is inverted over a goto_w, and the method keeps its input code.
TEST(Trampolines, WithoutAPlaceWithinReachTheBranchIsInverted) {
    Bytes code = Bytes{op_iload_0, op_ifeq, U2(32003)} + far_code(16000) + Bytes{op_return};
    TableFixture table(stack_map_table({U2(1), same_frame_extended, U2(32004)}), code, arrays_only());
    static_method(table, "(I)V");
    table.rewrite();
    EXPECT_EQ(table.mc->trampoline_count, 0);
    EXPECT_EQ(table.mc->conditional_widened, 1);
    Bytes out = table.output();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 9),
              (Bytes{op_iload_0, op_ifne, U2(8), op_goto_w, U4(64005)}));
}

}  // namespace
}  // namespace code_test
