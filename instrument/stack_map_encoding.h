// The encoding of the StackMapTable and StackMap attributes: the tags of
// verification types and the frame types, shared by the offset tables, which
// carry frames over as they stand, and the frame states of the trampolines,
// which read and write whole frames.
#ifndef VELLOX_STACK_MAP_ENCODING_H
#define VELLOX_STACK_MAP_ENCODING_H

#include <stdint.h>

namespace vlx {

// Offsets in the stack map attributes are u2 while the code fits the class
// file format's limit, u4 beyond it.
inline constexpr int32_t largest_short_code = 0xffff;

// The u1 tag of a verification type. Object carries a u2 Class entry,
// Uninitialized the code offset of its `new`; the others nothing.
enum VerificationTag : uint8_t {
    verification_top = 0,
    verification_integer = 1,
    verification_float = 2,
    verification_double = 3,
    verification_long = 4,
    verification_null = 5,
    verification_uninitialized_this = 6,
    verification_object = 7,
    verification_uninitialized = 8,
};

// StackMapTable frame types, by the first and last u1 of each range.
inline constexpr uint32_t same_frame_last = 63;
inline constexpr uint32_t same_locals_1_stack_item_first = 64;
inline constexpr uint32_t same_locals_1_stack_item_last = 127;
inline constexpr uint32_t same_locals_1_stack_item_extended = 247;
inline constexpr uint32_t chop_frame_first = 248;
inline constexpr uint32_t same_frame_extended = 251;
inline constexpr uint32_t append_frame_first = 252;
inline constexpr uint32_t append_frame_last = 254;
inline constexpr uint32_t full_frame = 255;
// The largest offset_delta that the frame type itself holds (same_frame,
// same_locals_1_stack_item).
inline constexpr uint32_t largest_short_delta = 63;

}  // namespace vlx

#endif  // VELLOX_STACK_MAP_ENCODING_H
