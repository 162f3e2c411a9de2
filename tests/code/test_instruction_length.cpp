// Instruction lengths: the opcode_length table, the wide rule and the switch
// lengths, and that every pass (planning, widening, emission) steps over an
// instruction by the same length.
#include <gtest/gtest.h>
#include <stdint.h>

#include "code_fixture.h"

namespace code_test {
namespace {

// The instruction formats of the virtual machine, by runs of opcodes.
struct LengthRun {
    Opcode first, last;
    uint8_t length;
};

constexpr LengthRun length_runs[] = {
    {op_nop, op_dconst_1, 1},              // constants
    {op_bipush, op_bipush, 2},
    {op_sipush, op_sipush, 3},
    {op_ldc, op_ldc, 2},
    {op_ldc_w, op_ldc2_w, 3},
    {op_iload, op_aload, 2},               // loads with an index byte
    {op_iload_0, op_saload, 1},            // implicit-index and array loads
    {op_istore, op_astore, 2},             // stores with an index byte
    {op_istore_0, op_lxor, 1},             // stores, stack and arithmetic
    {op_iinc, op_iinc, 3},
    {op_i2l, op_dcmpg, 1},                 // conversions and comparisons
    {op_ifeq, op_jsr, 3},                  // 16-bit branches
    {op_ret, op_ret, 2},
    {op_tableswitch, op_lookupswitch, 99},  // marker: switch_length decides
    {op_ireturn, op_return, 1},
    {op_getstatic, op_invokestatic, 3},
    {op_invokeinterface, op_invokedynamic, 5},
    {op_new, op_new, 3},
    {op_newarray, op_newarray, 2},
    {op_anewarray, op_anewarray, 3},
    {op_arraylength, op_athrow, 1},
    {op_checkcast, op_instanceof, 3},
    {op_monitorenter, op_monitorexit, 1},
    {op_wide, op_wide, 0},                 // marker: the wide rule decides
    {op_multianewarray, op_multianewarray, 4},
    {op_ifnull, op_ifnonnull, 3},
    {op_goto_w, op_jsr_w, 5},
};

TEST(OpcodeLengthTable, EveryOpcodeUpTo201HasTheLengthOfItsFormat) {
    ContextFixture context({});
    uint32_t next = 0;
    for (const LengthRun& run : length_runs) {
        ASSERT_EQ(uint32_t(run.first), next) << "the runs cover every opcode in order";
        for (uint32_t op = run.first; op <= run.last; ++op)
            EXPECT_EQ(opcode_length(&context.cx, op), run.length) << "opcode " << op;
        next = uint32_t(run.last) + 1;
    }
    EXPECT_EQ(next, 202u);
}

// One instruction of each format, as it stands at code offset 0.
struct InstructionCase {
    const char* name;
    Bytes bytes;
};

const InstructionCase instruction_cases[] = {
    {"nop", {op_nop}},
    {"iconst_m1", {op_iconst_m1}},
    {"bipush", {op_bipush, 0x80}},
    {"sipush", {op_sipush, U2(0x1234)}},
    {"ldc", {op_ldc, 7}},
    {"ldc_w", {op_ldc_w, U2(300)}},
    {"ldc2_w", {op_ldc2_w, U2(300)}},
    {"iload", {op_iload, 4}},
    {"aload", {op_aload, 4}},
    {"astore", {op_astore, 4}},
    {"aload_3", {op_aload_3}},
    {"iaload", {op_iaload}},
    {"dup2_x2", {op_dup2_x2}},
    {"iinc", {op_iinc, 1, 0xff}},
    {"d2f", {op_d2f}},
    {"ifeq", {op_ifeq, U2(0)}},
    {"if_acmpne", {op_if_acmpne, U2(0)}},
    {"goto", {op_goto, U2(0)}},
    {"jsr", {op_jsr, U2(0)}},
    {"ret", {op_ret, 1}},
    {"ireturn", {op_ireturn}},
    {"getstatic", {op_getstatic, U2(9)}},
    {"invokevirtual", {op_invokevirtual, U2(9)}},
    {"invokeinterface", {op_invokeinterface, U2(9), 2, 0}},
    {"invokedynamic", {op_invokedynamic, U2(9), 0, 0}},
    {"new", {op_new, U2(9)}},
    {"newarray", {op_newarray, 10}},
    {"anewarray", {op_anewarray, U2(9)}},
    {"arraylength", {op_arraylength}},
    {"athrow", {op_athrow}},
    {"checkcast", {op_checkcast, U2(9)}},
    {"monitorexit", {op_monitorexit}},
    {"multianewarray", {op_multianewarray, U2(9), 2}},
    {"ifnonnull", {op_ifnonnull, U2(0)}},
    {"goto_w", {op_goto_w, U4(0)}},
    {"jsr_w", {op_jsr_w, U4(0)}},
    {"wide iload", {op_wide, op_iload, U2(300)}},
    {"wide lload", {op_wide, op_lload, U2(300)}},
    {"wide fload", {op_wide, op_fload, U2(300)}},
    {"wide dload", {op_wide, op_dload, U2(300)}},
    {"wide aload", {op_wide, op_aload, U2(300)}},
    {"wide istore", {op_wide, op_istore, U2(300)}},
    {"wide lstore", {op_wide, op_lstore, U2(300)}},
    {"wide fstore", {op_wide, op_fstore, U2(300)}},
    {"wide dstore", {op_wide, op_dstore, U2(300)}},
    {"wide astore", {op_wide, op_astore, U2(300)}},
    {"wide ret", {op_wide, op_ret, U2(300)}},
    {"wide iinc", {op_wide, op_iinc, U2(300), U2(-2)}},
    {"tableswitch", tableswitch(0, 0, 0, 2, {0, 0, 0})},
    {"lookupswitch", lookupswitch(0, 0, 1, {{5, 0}})},
};

// The injection pass steps over the instruction by its length, and the
// emission writes it as read: without trackers the code comes out as it
// went in; with a return tracker, the return behind the instruction gets its
// sequence, in front of it, exactly there. A pass that stepped wrongly would
// land on a different opcode.
TEST(InstructionLength, TheRewriteStepsOverEachFormatByItsLength) {
    const MethodSetup return_only{.return_tracker = return_index};
    const Bytes return_sequence{op_iconst_0, op_iconst_0, op_invokestatic, U2(return_index)};
    for (const InstructionCase& c : instruction_cases) {
        SCOPED_TRACE(c.name);
        uint32_t length = uint32_t(c.bytes.size());
        Bytes code = c.bytes + Bytes{op_return};
        MethodFixture plain(code);
        plain.rewrite();
        EXPECT_FALSE(plain.malformed());
        EXPECT_EQ(plain.output(), code) << hex(plain.output());

        // A return instruction gets a sequence of its own.
        Bytes in_front = is_return(c.bytes[0]) ? return_sequence : Bytes{};
        uint32_t moved = uint32_t(in_front.size());
        MethodFixture tracked(code, return_only);
        tracked.rewrite();
        EXPECT_FALSE(tracked.malformed());
        EXPECT_EQ(tracked.output(), in_front + c.bytes + return_sequence + Bytes{op_return})
            << hex(tracked.output());
        EXPECT_EQ(mapped_offset(tracked.mc, length), length + moved)
            << "the return keeps its offset, on its sequence";
        EXPECT_EQ(mapped_offset(tracked.mc, length + 1), length + moved + 6);
    }
}

// The same, with the code not at the start of the input: a switch's padding
// follows its code offset, not its position in the class file.
TEST(InstructionLength, SwitchPaddingCountsFromTheFirstCodeByte) {
    for (int32_t before = 1; before <= 3; ++before) {
        SCOPED_TRACE("code_start " + std::to_string(before));
        Bytes code = tableswitch(0, 0, 0, 2, {0, 0, 0}) + Bytes{op_return};
        MethodSetup setup;
        setup.before_code = Bytes(size_t(before), 0xca);
        MethodFixture method(code, setup);
        method.rewrite();
        EXPECT_EQ(method.output(), code) << hex(method.output());
        EXPECT_EQ(switch_length(&method.cx, before, 0), 28);
    }
}

// Only the injection pass reads every instruction; the widening and the
// emission go over the sites it found.
TEST(InstructionLengthDeathTest, OpcodesAbove201AreInvalid) {
    const char* message = "Invalid opcode supplied to opcode_length()";
    ContextFixture context({});
    for (uint32_t op : {202u, 203u, 228u, 254u, 255u})
        EXPECT_DEATH(opcode_length(&context.cx, op), fatal_line(message)) << op;

    MethodFixture method({op_nop, 202, op_nop, op_nop, op_return});
    EXPECT_DEATH(method.plan(), fatal_line(message));
    EXPECT_DEATH(method.rewrite(), fatal_line(message));
}

TEST(InstructionLength, TwelveOpcodesMayFollowWide) {
    ContextFixture context({});
    for (uint32_t op : {op_iload, op_lload, op_fload, op_dload, op_aload, op_istore, op_lstore,
                        op_fstore, op_dstore, op_astore, op_iinc, op_ret})
        verify_wide_opcode(&context.cx, op);  // returns: no fatal error
    EXPECT_FALSE(context.malformed());
}

TEST(InstructionLengthDeathTest, OtherOpcodesBehindWideAreInvalid) {
    const char* message = "Invalid opcode supplied to wide opcode";
    ContextFixture context({});
    for (uint32_t op : {op_goto, op_wide, op_nop, op_iload_0, op_iaload, op_jsr_w})
        EXPECT_DEATH(verify_wide_opcode(&context.cx, op), fatal_line(message)) << op;

    MethodFixture method({op_wide, op_goto, U2(3), op_nop, op_nop, op_return});
    EXPECT_DEATH(method.plan(), fatal_line(message));
    EXPECT_DEATH(method.rewrite(), fatal_line(message));
    MethodFixture wide_wide({op_wide, op_wide, op_iload, U2(3), op_return});
    EXPECT_DEATH(wide_wide.rewrite(), fatal_line(message));
}

// Switch lengths at every alignment: the padding is 3, 2, 1, 0 for code
// offsets 0 to 3 and the same again for 4 to 7.
TEST(SwitchLength, PaddingAndLengthAtCodeOffsetsZeroToSeven) {
    const int32_t padding[8] = {3, 2, 1, 0, 3, 2, 1, 0};
    struct SwitchShape {
        const char* name;
        Bytes (*build)(int32_t p);
        int32_t length_without_padding;
    };
    const SwitchShape shapes[] = {
        {"tableswitch 0..2", [](int32_t p) { return tableswitch(p, 0, 0, 2, {0, 0, 0}); },
         1 + 12 + 4 * 3},
        {"tableswitch low == high", [](int32_t p) { return tableswitch(p, 0, -7, -7, {0}); },
         1 + 12 + 4},
        {"tableswitch high == low - 1, no jumps",
         [](int32_t p) { return tableswitch(p, 0, 5, 4, {}); }, 1 + 12},
        {"lookupswitch npairs 1", [](int32_t p) { return lookupswitch(p, 0, 1, {{9, 0}}); },
         1 + 8 + 8},
        {"lookupswitch npairs 0", [](int32_t p) { return lookupswitch(p, 0, 0, {}); }, 1 + 8},
        {"lookupswitch npairs 2",
         [](int32_t p) { return lookupswitch(p, 0, 2, {{-1, 0}, {1, 0}}); }, 1 + 8 + 16},
    };
    for (const SwitchShape& shape : shapes) {
        for (int32_t p = 0; p < 8; ++p) {
            SCOPED_TRACE(std::string(shape.name) + " at code offset " + std::to_string(p));
            Bytes instruction = shape.build(p);
            int32_t expected = shape.length_without_padding + padding[p];
            ASSERT_EQ(int32_t(instruction.size()), expected) << "the builder pads as expected";
            MethodFixture method(nops(p) + instruction + Bytes{op_return});

            EXPECT_EQ(switch_length(&method.cx, p, p), expected);
            method.plan();
            EXPECT_FALSE(method.malformed());
            ASSERT_NE(method.site_at(p), nullptr);
            EXPECT_EQ(method.site_at(p)->end, p + expected) << "the injection pass steps over it";
        }
    }
}

TEST(SwitchLength, ExamplesWithTheirExactLengths) {
    MethodFixture at_zero(tableswitch(0, 0, 0, 2, {0, 0, 0}) + Bytes{op_return});
    EXPECT_EQ(switch_length(&at_zero.cx, 0, 0), 28) << "padding 3";
    MethodFixture at_three(nops(3) + lookupswitch(3, 0, 1, {{1, 0}}) + Bytes{op_return});
    EXPECT_EQ(switch_length(&at_three.cx, 3, 3), 17) << "no padding";
}

// Code that a pass could not step through sensibly is refused: the context
// is marked malformed, no pass goes on, and nothing is emitted. The bytes
// behind the code stand for the rest of the Code attribute, so that a check
// against the end of the input alone would not catch the overrun.
struct MalformedCase {
    const char* name;
    Bytes code;
    Bytes behind;
};

const MalformedCase malformed_cases[] = {
    {"tableswitch with high < low - 1", tableswitch(0, 0, 5, 3, {}), nops(16)},
    {"tableswitch with the widest bounds", tableswitch(0, 0, INT32_MIN, INT32_MAX, {}), nops(16)},
    {"lookupswitch with negative npairs", lookupswitch(0, 0, -1, {}), nops(16)},
    {"lookupswitch whose pairs run past the code", lookupswitch(0, 0, 2, {{1, 0}}), nops(16)},
    {"tableswitch whose jumps run past the code", nops(1) + tableswitch(1, 0, 0, 3, {0, 0}),
     nops(16)},
    {"sipush cut short", {op_nop, op_sipush, 0x01}, nops(4)},
    // Instructions that are only stepped over, run out by one to four bytes,
    // behind sites and alone.
    {"invokeinterface cut short by one", {op_invokeinterface, U2(1), 1}, nops(8)},
    {"invokeinterface cut short by four", {op_nop, op_invokeinterface}, nops(8)},
    {"invokedynamic cut short behind a return and a branch", {op_return, op_ifeq, U2(0), op_invokedynamic, U2(1)},
     nops(8)},
    {"goto_w cut short", {op_goto_w, U2(0)}, nops(4)},
    {"wide iload cut short", {op_wide, op_iload, 0x01}, nops(4)},
    {"wide iinc cut short", {op_wide, op_iinc, U2(1), 0x01}, nops(4)},
};

TEST(InstructionLength, CodeThatRunsPastItsLengthOrHasNoSensibleLengthIsRefused) {
    for (const MalformedCase& c : malformed_cases) {
        SCOPED_TRACE(c.name);
        MethodSetup setup = call_and_return();
        setup.after_code = c.behind;
        {
            MethodFixture method(c.code, setup);
            method.plan();
            EXPECT_TRUE(method.malformed()) << "planning";
        }
        MethodFixture method(c.code, setup);
        method.rewrite();
        EXPECT_TRUE(method.malformed()) << "rewrite";
        EXPECT_TRUE(method.output().empty()) << hex(method.output());
    }
}

TEST(SwitchLength, BoundsThatGiveNoSensibleLengthReturnZero) {
    MethodFixture backwards(tableswitch(0, 0, 5, 3, {}) + nops(8));
    EXPECT_EQ(switch_length(&backwards.cx, 0, 0), 0);
    EXPECT_TRUE(backwards.malformed());

    MethodFixture negative(lookupswitch(0, 0, -1, {}) + nops(8));
    EXPECT_EQ(switch_length(&negative.cx, 0, 0), 0);
    EXPECT_TRUE(negative.malformed());
}

}  // namespace
}  // namespace code_test
