// Instruction lengths: how every pass over a method's code steps from one
// instruction to the next.
#include "byte_cursor.h"
#include "instruction_length.h"
#include "opcodes.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

// Only the cursor's position is put back; a malformed mark stays set for switch_length to test.
int32_t read_s4_at(ClassContext* cx, int32_t position) {
    int32_t saved = cx->input.position;
    cx->input.position = position;
    int32_t value = int32_t(read_u4(cx));
    cx->input.position = saved;
    return value;
}

}  // namespace

int32_t switch_length(ClassContext* cx, int32_t position, int32_t p) {
    // Operands align to the method's code, so p counts, not position: at p = 5 the padding is 2
    // and default begins at offset 8.
    int32_t padding = 3 - (p & 3);
    int32_t fields = position + 1 + padding;  // where default begins
    int64_t length;
    if (cx->input.bytes[position] == op_tableswitch) {
        int64_t low = read_s4_at(cx, fields + 4);
        int64_t high = read_s4_at(cx, fields + 8);
        // high == low - 1 passes as a table without entries; the 64-bit operands keep low - 1 and
        // the entry count from overflowing.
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
    // Bounds the length by the input, so the narrowing below loses nothing; plan_general holds it
    // against the method's code.
    if (cx->input.malformed || length > int64_t(cx->input.length) - position) {
        mark_malformed(cx);
        return 0;
    }
    return int32_t(length);
}

// Must run before wide_length, which gives 4 for whatever is not iinc.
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
