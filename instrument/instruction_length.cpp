// Instruction lengths: how every pass over a method's code steps from one
// instruction to the next.
#include <array>

#include "byte_cursor.h"
#include "opcodes.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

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

int32_t read_s4_at(ClassContext* cx, int32_t position) {
    int32_t saved = cx->input_position;
    cx->input_position = position;
    int32_t value = int32_t(read_u4(cx));
    cx->input_position = saved;
    return value;
}

}  // namespace

uint8_t opcode_length(ClassContext* cx, uint32_t opcode) {
    if (opcode > last_opcode) VLX_FATAL(cx, "Invalid opcode supplied to opcode_length()");
    return opcode_lengths[opcode];
}

int32_t switch_length(ClassContext* cx, int32_t position, int32_t p) {
    int32_t padding = 3 - (p & 3);
    int32_t fields = position + 1 + padding;  // where default begins
    int64_t length;
    if (cx->input[position] == op_tableswitch) {
        int64_t low = read_s4_at(cx, fields + 4);
        int64_t high = read_s4_at(cx, fields + 8);
        if (high < low - 1) {
            mark_malformed(cx);
            return 0;
        }
        length = 1 + padding + 12 + 4 * (high - low + 1);
    } else {
        int64_t npairs = read_s4_at(cx, fields + 4);
        if (npairs < 0) {
            mark_malformed(cx);
            return 0;
        }
        length = 1 + padding + 8 + 8 * npairs;
    }
    if (cx->malformed || length > int64_t(cx->input_length) - position) {
        mark_malformed(cx);
        return 0;
    }
    return int32_t(length);
}

void verify_wide_opcode(ClassContext* cx, uint32_t opcode) {
    switch (opcode) {
        case op_iload:
        case op_lload:
        case op_fload:
        case op_dload:
        case op_aload:
        case op_istore:
        case op_lstore:
        case op_fstore:
        case op_dstore:
        case op_astore:
        case op_iinc:
        case op_ret:
            return;
        default:
            VLX_FATAL(cx, "Invalid opcode supplied to wide opcode");
    }
}

}  // namespace vlx
