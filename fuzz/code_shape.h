// The shape of a method's code as the fuzz mutator and the target's checks
// see it: instruction boundaries, the places that hold branch offsets, and
// the frames of a StackMapTable. An independent reading of the format, not
// the library's.
#ifndef VELLOX_FUZZ_CODE_SHAPE_H
#define VELLOX_FUZZ_CODE_SHAPE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "class_model.h"

namespace fuzz {

enum : uint8_t {
    op_nop = 0x00, op_bipush = 0x10, op_ireturn = 0xac, op_return = 0xb1, op_ifeq = 0x99,
    op_jsr = 0xa8, op_goto = 0xa7, op_ret = 0xa9, op_tableswitch = 0xaa, op_lookupswitch = 0xab,
    op_newarray = 0xbc, op_anewarray = 0xbd, op_wide = 0xc4, op_multianewarray = 0xc5,
    op_ifnull = 0xc6, op_ifnonnull = 0xc7, op_goto_w = 0xc8, op_jsr_w = 0xc9, op_iinc = 0x84,
    op_iload = 0x15, op_iconst_1 = 0x04, op_pop = 0x57,
};

// The largest code a method may have.
inline constexpr size_t largest_code = 0xffff;

bool is_short_branch(uint8_t op);
// Where a switch's default offset begins when its opcode is at p.
size_t switch_fields(size_t p);
// Length of the instruction at p, or 0 when it does not fit in the code (or
// is a switch too large for the mutator to bother with).
size_t instruction_length(const Bytes& code, size_t p);
// Offsets of the instructions, as far as the code decodes.
std::vector<size_t> instruction_starts(const Bytes& code);
// True when the code decodes instruction by instruction to its very end.
bool decodes_to_end(const Bytes& code, const std::vector<size_t>& starts);

// A place in the code that holds a branch offset, relative to the
// instruction at `from`; `wide` offsets take four bytes.
struct BranchSlot {
    size_t from, at;
    bool wide;
};
std::vector<BranchSlot> branch_slots(const Bytes& code, const std::vector<size_t>& starts);
int32_t read_slot(const Bytes& code, const BranchSlot& s);
void write_slot(Bytes& code, const BranchSlot& s, int32_t value);

struct Frame {
    uint32_t type;
    uint32_t offset;                    // absolute code offset
    Bytes rest;                         // the verification types behind the delta
    std::vector<size_t> uninitialized;  // places in rest that hold an Uninitialized offset
};
// False when the StackMapTable body does not decode exactly.
bool read_frames(const Bytes& body, std::vector<Frame>& frames);
Bytes write_frames(const std::vector<Frame>& frames);

}  // namespace fuzz

#endif  // VELLOX_FUZZ_CODE_SHAPE_H
