// The tables behind a method's code that hold code offsets: the exception
// table and the LineNumberTable, LocalVariableTable, LocalVariableTypeTable,
// StackMapTable and StackMap attributes, carried over to the new code
// through the method's offset_map.
#include <string.h>

#include "byte_cursor.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

// Offsets in the stack map attributes are u2 while the code fits the class
// file format's limit, u4 beyond it.
constexpr int32_t largest_short_code = 0xffff;

enum VerificationTag : uint32_t {
    verification_object = 7,
    verification_uninitialized = 8,
};

// StackMapTable frame types.
constexpr uint32_t same_frame_last = 63;
constexpr uint32_t same_locals_1_stack_item_first = 64;
constexpr uint32_t same_locals_1_stack_item_last = 127;
constexpr uint32_t same_locals_1_stack_item_extended = 247;
constexpr uint32_t same_frame_extended = 251;
constexpr uint32_t append_frame_first = 252;
constexpr uint32_t append_frame_last = 254;
constexpr uint32_t full_frame = 255;
constexpr uint32_t largest_short_delta = 63;

// Copies an attribute's u4 attribute_length and returns the input position
// at which the attribute ends, or -1 when it would end past the input.
int64_t copy_attribute_length(ClassContext* cx) {
    uint32_t length = copy_u4(cx);
    int64_t end = int64_t(cx->input_position) + length;
    if (cx->malformed || end > cx->input_length) {
        mark_malformed(cx);
        return -1;
    }
    return end;
}

// An attribute whose entries do not fill exactly its attribute_length is
// broken: the rest of the class could not be found behind it.
void expect_attribute_end(ClassContext* cx, int64_t end) {
    if (cx->input_position != end) mark_malformed(cx);
}

}  // namespace

uint32_t read_offset(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    return mc->code_length <= largest_short_code ? read_u2(cx) : read_u4(cx);
}

void write_offset(MethodContext* mc, uint32_t value) {
    ClassContext* cx = mc->class_context;
    if (mc->new_code_length <= largest_short_code) {
        write_u2(cx, value);
    } else {
        write_u2(cx, value >> 16);
        write_u2(cx, value);
    }
}

namespace {

// The tables of fixed-size entries are mapped in place, the whole table held
// against the input's end and the output's room at once. Each returns false
// when the table runs past the input (or there is no room for it), which the
// callers refuse as a broken class; an entry with an offset outside the code
// is written with 0 there, marks the class malformed and ends the table.
constexpr int32_t exception_entry_bytes = 8;
constexpr int32_t line_number_entry_bytes = 4;
constexpr int32_t local_variable_entry_bytes = 10;

// mapped_offset, for the in-place loops. The start of a line number or local
// variable entry at 0 keeps 0 (the callers test it), so that the entry also
// covers the entry sequence in front of the first instruction.
inline uint32_t map_in_place(MethodContext* mc, uint32_t offset, bool* broken) {
    if (offset > uint32_t(mc->code_length)) {
        *broken = true;
        return 0;
    }
    return mc->offset_map[offset];
}

// Moves both cursors behind the entries mapped in place.
void advance_both(ClassContext* cx, int32_t input_bytes, int32_t output_bytes, bool broken) {
    cx->input_position += input_bytes;
    cx->output_position += output_bytes;
    if (broken) mark_malformed(cx);
}

bool map_exception_table_in_place(MethodContext* mc, uint32_t count) {
    ClassContext* cx = mc->class_context;
    int64_t bytes = int64_t(count) * exception_entry_bytes;
    const uint8_t* in = input_ahead(cx, bytes);
    uint8_t* out = output_ahead(cx, bytes);
    if (!in || !out) return false;
    bool broken = false;
    uint32_t i = 0;
    while (i < count && !broken) {
        for (int field = 0; field < 3; ++field) store_u2(out + 2 * field, map_in_place(mc, load_u2(in + 2 * field), &broken));
        if (!broken) memcpy(out + 6, in + 6, 2);  // catch_type
        in += exception_entry_bytes;
        out += broken ? 6 : exception_entry_bytes;
        ++i;
    }
    advance_both(cx, int32_t(i) * exception_entry_bytes, int32_t(out - (cx->output + cx->output_position)), broken);
    return true;
}

bool map_line_numbers_in_place(MethodContext* mc, uint32_t count) {
    ClassContext* cx = mc->class_context;
    int64_t bytes = int64_t(count) * line_number_entry_bytes;
    const uint8_t* in = input_ahead(cx, bytes);
    uint8_t* out = output_ahead(cx, bytes);
    if (!in || !out) return false;
    bool broken = false;
    uint32_t i = 0;
    while (i < count && !broken) {
        uint32_t start_pc = load_u2(in);
        store_u2(out, start_pc == 0 ? 0 : map_in_place(mc, start_pc, &broken));
        if (!broken) memcpy(out + 2, in + 2, 2);  // line_number
        in += line_number_entry_bytes;
        out += broken ? 2 : line_number_entry_bytes;
        ++i;
    }
    advance_both(cx, int32_t(i) * line_number_entry_bytes, int32_t(out - (cx->output + cx->output_position)), broken);
    return true;
}

bool map_local_variables_in_place(MethodContext* mc, uint32_t count) {
    ClassContext* cx = mc->class_context;
    int64_t bytes = int64_t(count) * local_variable_entry_bytes;
    const uint8_t* in = input_ahead(cx, bytes);
    uint8_t* out = output_ahead(cx, bytes);
    if (!in || !out) return false;
    bool broken = false;
    uint32_t i = 0;
    while (i < count && !broken) {
        uint32_t start_pc = load_u2(in);
        uint32_t length = load_u2(in + 2);
        uint32_t new_start = start_pc == 0 ? 0 : map_in_place(mc, start_pc, &broken);
        uint32_t new_end = map_in_place(mc, start_pc + length, &broken);
        store_u2(out, new_start);
        store_u2(out + 2, new_end - new_start);
        if (!broken) memcpy(out + 4, in + 4, 6);  // name_index, descriptor_index, index
        in += local_variable_entry_bytes;
        out += broken ? 4 : local_variable_entry_bytes;
        ++i;
    }
    advance_both(cx, int32_t(i) * local_variable_entry_bytes, int32_t(out - (cx->output + cx->output_position)), broken);
    return true;
}

}  // namespace

void rewrite_exception_table(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    uint32_t count = copy_u2(cx);
    if (!cx->malformed && !map_exception_table_in_place(mc, count)) mark_malformed(cx);
}

void rewrite_line_number_table(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    int64_t end = copy_attribute_length(cx);
    if (end < 0) return;
    uint32_t count = copy_u2(cx);
    if (!cx->malformed && !map_line_numbers_in_place(mc, count)) mark_malformed(cx);
    expect_attribute_end(cx, end);
}

void rewrite_local_variable_table(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    int64_t end = copy_attribute_length(cx);
    if (end < 0) return;
    uint32_t count = copy_u2(cx);
    if (!cx->malformed && !map_local_variables_in_place(mc, count)) mark_malformed(cx);
    expect_attribute_end(cx, end);
}

void copy_verification_types(MethodContext* mc, int32_t count) {
    ClassContext* cx = mc->class_context;
    for (int32_t i = 0; i < count && !cx->malformed; ++i) {
        uint32_t tag = copy_u1(cx);
        if (tag == verification_object) {
            copy_u2(cx);  // cpool_index
        } else if (tag == verification_uninitialized) {
            write_offset(mc, mapped_offset(mc, read_offset(mc)));
        }
    }
}

void rewrite_stack_map(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    int32_t length_position = cx->output_position;
    int64_t end = copy_attribute_length(cx);
    if (end < 0) return;
    uint32_t count = read_offset(mc);
    write_offset(mc, count);
    for (uint32_t i = 0; i < count && !cx->malformed; ++i) {
        write_offset(mc, mapped_offset(mc, read_offset(mc)));
        copy_verification_types(mc, int32_t(copy_u2(cx)));  // locals
        copy_verification_types(mc, int32_t(copy_u2(cx)));  // stack items
    }
    expect_attribute_end(cx, end);
    patch_u4(cx, length_position, uint32_t(cx->output_position - length_position - 4));
}

void rewrite_stack_map_table(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    int32_t length_position = cx->output_position;
    int64_t end = copy_attribute_length(cx);
    if (end < 0) return;
    uint32_t count = read_offset(mc);
    write_offset(mc, count);

    // Frame offsets are deltas: the first frame lies at its delta, every later
    // one at the previous frame's offset plus its delta plus 1.
    int64_t previous_input = 0;
    uint32_t previous_new = 0;
    uint32_t step = 0;
    for (uint32_t i = 0; i < count && !cx->malformed; ++i) {
        uint32_t type = read_u1(cx);
        if (cx->malformed) break;
        if (type > same_locals_1_stack_item_last && type < same_locals_1_stack_item_extended)
            VLX_FATAL(cx, "Unknown frame type in StackMapTable attribute");

        uint32_t delta;
        if (type <= same_frame_last)
            delta = type;
        else if (type <= same_locals_1_stack_item_last)
            delta = type - same_locals_1_stack_item_first;
        else
            delta = read_offset(mc);

        int64_t offset = previous_input + delta + step;
        uint32_t new_offset = mapped_offset(mc, offset);
        uint32_t new_delta = new_offset - previous_new - step;

        if (type <= same_frame_last) {
            // A frame only ever keeps its form or moves to the extended form.
            if (new_delta <= largest_short_delta) {
                write_u1(cx, new_delta);
            } else {
                write_u1(cx, same_frame_extended);
                write_offset(mc, new_delta);
            }
        } else if (type <= same_locals_1_stack_item_last) {
            if (new_delta <= largest_short_delta) {
                write_u1(cx, same_locals_1_stack_item_first + new_delta);
            } else {
                write_u1(cx, same_locals_1_stack_item_extended);
                write_offset(mc, new_delta);
            }
            copy_verification_types(mc, 1);
        } else {
            write_u1(cx, type);
            write_offset(mc, new_delta);
            if (type == same_locals_1_stack_item_extended) {
                copy_verification_types(mc, 1);
            } else if (type >= append_frame_first && type <= append_frame_last) {
                copy_verification_types(mc, int32_t(type - same_frame_extended));
            } else if (type == full_frame) {
                copy_verification_types(mc, int32_t(copy_u2(cx)));  // locals
                copy_verification_types(mc, int32_t(copy_u2(cx)));  // stack items
            }
            // chop_frame (248 to 250) and same_frame_extended carry no types.
        }
        previous_input = offset;
        previous_new = new_offset;
        step = 1;
    }
    expect_attribute_end(cx, end);
    patch_u4(cx, length_position, uint32_t(cx->output_position - length_position - 4));
}

}  // namespace vlx
