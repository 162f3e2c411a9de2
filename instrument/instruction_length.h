// The lengths of the fixed-length instructions, looked up by every pass over
// a method's code. Kept in a header so that the lookup is expanded in the
// scanning loops.
#ifndef VELLOX_INSTRUCTION_LENGTH_H
#define VELLOX_INSTRUCTION_LENGTH_H

#include <array>

#include "opcodes.h"
#include "vellox_internal.h"

namespace vlx {

// Markers that no caller uses as a length: the switches' length comes from
// switch_length, wide's from the wide rule.
constexpr uint8_t switch_marker = 99;
constexpr uint8_t wide_marker = 0;

constexpr std::array<uint8_t, last_opcode + 1> make_length_table() {
    std::array<uint8_t, last_opcode + 1> table{};
    for (auto& length : table) length = 1;
    const struct {
        Opcode first, last;
        uint8_t length;
    } ranges[] = {
        {op_bipush, op_bipush, 2},
        {op_sipush, op_sipush, 3},
        {op_ldc, op_ldc, 2},
        {op_ldc_w, op_ldc2_w, 3},
        {op_iload, op_aload, 2},
        {op_istore, op_astore, 2},
        {op_iinc, op_iinc, 3},
        {op_ifeq, op_jsr, 3},
        {op_ret, op_ret, 2},
        {op_tableswitch, op_lookupswitch, switch_marker},
        {op_getstatic, op_invokestatic, 3},
        {op_invokeinterface, op_invokedynamic, 5},
        {op_new, op_new, 3},
        {op_newarray, op_newarray, 2},
        {op_anewarray, op_anewarray, 3},
        {op_checkcast, op_instanceof, 3},
        {op_wide, op_wide, wide_marker},
        {op_multianewarray, op_multianewarray, 4},
        {op_ifnull, op_ifnonnull, 3},
        {op_goto_w, op_jsr_w, 5},
    };
    for (const auto& range : ranges)
        for (int op = range.first; op <= range.last; ++op) table[op] = range.length;
    return table;
}

// Total length, opcode byte included, of every fixed-length instruction.
constexpr std::array<uint8_t, last_opcode + 1> opcode_lengths = make_length_table();

static_assert(opcode_lengths.size() == 202);
static_assert(opcode_lengths[op_jsr_w] == 5 && opcode_lengths[op_multianewarray] == 4);
static_assert(opcode_lengths[op_tableswitch] == 99 && opcode_lengths[op_wide] == 0);

// Classes of instructions that the passes treat alike.
constexpr bool is_short_branch(uint32_t opcode) {
    return (opcode >= op_ifeq && opcode <= op_jsr) || opcode == op_ifnull || opcode == op_ifnonnull;
}

constexpr bool is_switch(uint32_t opcode) {
    return opcode == op_tableswitch || opcode == op_lookupswitch;
}

// The instructions that carry a code offset or padding, and so must be
// relocated (and may change size) when code moves.
constexpr bool relocates(uint32_t opcode) {
    return is_short_branch(opcode) || is_switch(opcode) || opcode == op_goto_w ||
           opcode == op_jsr_w;
}

constexpr bool is_return(uint32_t opcode) { return opcode >= op_ireturn && opcode <= op_return; }

// The length of a wide instruction, by the opcode it modifies: wide iinc
// carries a 16-bit index and a 16-bit constant, the loads, stores and ret a
// 16-bit index.
constexpr int32_t wide_length(uint32_t modified) { return modified == op_iinc ? 6 : 4; }

// True for the instructions after which control never falls through to the
// next one.
constexpr bool ends_control(uint32_t opcode) {
    return opcode == op_goto || opcode == op_goto_w || opcode == op_athrow || opcode == op_ret ||
           is_switch(opcode) || is_return(opcode);
}

constexpr bool creates_array(uint32_t opcode) {
    return opcode == op_newarray || opcode == op_anewarray || opcode == op_multianewarray;
}

// The table entry of an opcode; an opcode above the instruction set is fatal.
inline uint8_t opcode_length(ClassContext* cx, uint32_t opcode) {
    if (opcode > last_opcode) VLX_FATAL(cx, "Invalid opcode supplied to opcode_length()");
    return opcode_lengths[opcode];
}

}  // namespace vlx

#endif  // VELLOX_INSTRUCTION_LENGTH_H
