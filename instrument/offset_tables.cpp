// The tables behind a method's code that hold code offsets: the exception
// table and the LineNumberTable, LocalVariableTable, LocalVariableTypeTable,
// StackMapTable and StackMap attributes, carried over to the new code
// through the method's offset map (mapped_offset).
#include <string.h>

#include "byte_cursor.h"
#include "stack_map_encoding.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

// Copies an attribute's u4 attribute_length and returns the input position
// at which the attribute ends, or -1 when it would end past the input.
int64_t copy_attribute_length(ClassContext* cx) {
    uint32_t length = copy_u4(cx);
    int64_t end = int64_t(cx->input.position) + length;
    if (cx->input.malformed || end > cx->input.length) {
        mark_malformed(cx);
        return -1;
    }
    return end;
}

// An attribute whose entries do not fill exactly its attribute_length is
// broken: the rest of the class could not be found behind it.
void expect_attribute_end(ClassContext* cx, int64_t end) {
    if (cx->input.position != end) mark_malformed(cx);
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
// against the input's end and the output's room at once (map_table_in_place).

// mapped_offset, for the in-place loops. The start of a line number or local
// variable entry at 0 keeps 0 (the callers test it), so that the entry also
// covers the entry sequence in front of the first instruction. Each offset
// field of a table keeps its own lookup cursor: the values of one field
// mostly come in increasing order, those of an entry's fields do not.
inline uint32_t map_in_place(MethodContext* mc, int32_t* cursor, uint32_t offset, bool* broken) {
    if (offset > uint32_t(mc->code_length)) {
        *broken = true;
        return 0;
    }
    return offset + offset_shift_from(mc, cursor, int32_t(offset));
}

// Each table's entry: its size, the leading bytes that hold code offsets,
// and how they map from `in` to `out` (setting *broken for an offset outside
// the code). The rest of an entry is copied as it stands.
struct ExceptionTable {
    static constexpr int32_t entry_bytes = 8;
    static constexpr int32_t offset_bytes = 6;
    // start_pc, end_pc and handler_pc; catch_type is copied.
    static void map_offsets(MethodContext* mc, int32_t* cursors, const uint8_t* in, uint8_t* out,
                            bool* broken) {
        for (int field = 0; field < 3; ++field)
            store_u2(out + 2 * field, map_in_place(mc, &cursors[field], load_u2(in + 2 * field), broken));
    }
};

struct LineNumberTable {
    static constexpr int32_t entry_bytes = 4;
    static constexpr int32_t offset_bytes = 2;
    // start_pc; line_number is copied.
    static void map_offsets(MethodContext* mc, int32_t* cursors, const uint8_t* in, uint8_t* out,
                            bool* broken) {
        uint32_t start_pc = load_u2(in);
        store_u2(out, start_pc == 0 ? 0 : map_in_place(mc, &cursors[0], start_pc, broken));
    }
};

// Also the LocalVariableTypeTable, whose entries have the same form.
struct LocalVariableTable {
    static constexpr int32_t entry_bytes = 10;
    static constexpr int32_t offset_bytes = 4;
    // start_pc, and the length that covers the new code of the same range;
    // name_index, descriptor_index (or signature_index) and index are copied.
    static void map_offsets(MethodContext* mc, int32_t* cursors, const uint8_t* in, uint8_t* out,
                            bool* broken) {
        uint32_t start_pc = load_u2(in);
        uint32_t length = load_u2(in + 2);
        uint32_t new_start = start_pc == 0 ? 0 : map_in_place(mc, &cursors[0], start_pc, broken);
        uint32_t new_end = map_in_place(mc, &cursors[1], start_pc + length, broken);
        store_u2(out, new_start);
        store_u2(out + 2, new_end - new_start);
    }
};

// The bytes in front of a table's entries: the exception table's count; an
// attribute's attribute_length and count.
constexpr int32_t table_header_bytes = 2;
constexpr int32_t attribute_table_header_bytes = 6;

// Maps a table of the given kind behind its header, whose last two bytes are
// the count of entries. Header and entries are held against the input's end
// and the output's room at once, and the header is copied as it stands (the
// entries keep their size). Marks the class malformed when the table runs
// past the input (or there is no room for it), when an attribute's
// attribute_length does not cover exactly its count and entries (the rest of
// the class could not be found behind it), and when an entry has an offset
// outside the code: that entry keeps only its offset fields, with 0 for the
// offset outside, and ends the table.
template <typename Table>
void map_table_in_place(MethodContext* mc, int32_t header_bytes) {
    ClassContext* cx = mc->class_context;
    const uint8_t* in = input_ahead(cx, header_bytes);
    if (!in) {
        mark_malformed(cx);
        return;
    }
    uint32_t count = load_u2(in + header_bytes - 2);
    int64_t bytes = header_bytes + int64_t(count) * Table::entry_bytes;
    bool length_matches = header_bytes != attribute_table_header_bytes ||
                          ((load_u2(in) << 16) | load_u2(in + 2)) == uint32_t(bytes - 4);
    in = input_ahead(cx, bytes);
    uint8_t* out = output_ahead(cx, bytes);
    if (!length_matches || !in || !out) {
        mark_malformed(cx);
        return;
    }
    memcpy(out, in, size_t(header_bytes));
    in += header_bytes;
    out += header_bytes;
    const uint8_t* const out_start = out;
    bool broken = false;
    int32_t cursors[3] = {0, 0, 0};
    uint32_t i = 0;
    while (i < count && !broken) {
        Table::map_offsets(mc, cursors, in, out, &broken);
        constexpr int32_t rest = Table::entry_bytes - Table::offset_bytes;
        if (!broken) memcpy(out + Table::offset_bytes, in + Table::offset_bytes, rest);
        in += Table::entry_bytes;
        out += broken ? Table::offset_bytes : Table::entry_bytes;
        ++i;
    }
    cx->input.position += header_bytes + int32_t(i) * Table::entry_bytes;
    cx->output.position += header_bytes + int32_t(out - out_start);
    if (broken) mark_malformed(cx);
}

}  // namespace

void rewrite_exception_table(MethodContext* mc) { map_table_in_place<ExceptionTable>(mc, table_header_bytes); }

void rewrite_line_number_table(MethodContext* mc) {
    map_table_in_place<LineNumberTable>(mc, attribute_table_header_bytes);
}

void rewrite_local_variable_table(MethodContext* mc) {
    map_table_in_place<LocalVariableTable>(mc, attribute_table_header_bytes);
}

// The types are found where they stand and go out in runs, copied as they
// stand up to the next Uninitialized type, whose offset is mapped (and may
// change its size with the code's).
void copy_verification_types(MethodContext* mc, int32_t count) {
    ClassContext* cx = mc->class_context;
    const uint8_t* in = cx->input.bytes;
    int64_t at = cx->input.position;  // the run copied as it stands ends here
    for (int32_t i = 0; i < count; ++i) {
        if (at >= cx->input.length) {
            at = int64_t(cx->input.length) + 1;  // a type past the input's end
            break;
        }
        uint32_t tag = in[at++];
        if (tag == verification_object) {
            at += 2;  // cpool_index
        } else if (tag == verification_uninitialized) {
            copy_bytes(cx, at - cx->input.position);  // the run, this tag with it
            write_offset(mc, mapped_offset(mc, read_offset(mc)));
            if (cx->input.malformed) return;
            at = cx->input.position;
        }
    }
    copy_bytes(cx, at - cx->input.position);  // marks the class malformed past the input's end
}

void rewrite_stack_map(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    int32_t length_position = cx->output.position;
    int64_t end = copy_attribute_length(cx);
    if (end < 0) return;
    uint32_t count = read_offset(mc);
    write_offset(mc, count);
    for (uint32_t i = 0; i < count && !cx->input.malformed; ++i) {
        write_offset(mc, mapped_offset(mc, read_offset(mc)));
        copy_verification_types(mc, int32_t(copy_u2(cx)));  // locals
        copy_verification_types(mc, int32_t(copy_u2(cx)));  // stack items
    }
    expect_attribute_end(cx, end);
    patch_u4(cx, length_position, uint32_t(cx->output.position - length_position - 4));
}

uint32_t read_frame_delta(MethodContext* mc, uint32_t type) {
    if (type <= same_frame_last) return type;
    if (type <= same_locals_1_stack_item_last) return type - same_locals_1_stack_item_first;
    return read_offset(mc);
}

void rewrite_frame_in_its_form(MethodContext* mc, uint32_t type, uint32_t new_delta) {
    ClassContext* cx = mc->class_context;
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
}

void rewrite_stack_map_table(MethodContext* mc) {
    if (mc->trampoline_count > 0) {
        rewrite_stack_map_table_with_trampolines(mc);
        return;
    }
    ClassContext* cx = mc->class_context;
    int32_t length_position = cx->output.position;
    int64_t end = copy_attribute_length(cx);
    if (end < 0) return;
    uint32_t count = read_offset(mc);
    write_offset(mc, count);

    // Frame offsets are deltas: the first frame lies at its delta, every later
    // one at the previous frame's offset plus its delta plus 1.
    int64_t previous_input = 0;
    uint32_t previous_new = 0;
    uint32_t step = 0;
    for (uint32_t i = 0; i < count && !cx->input.malformed; ++i) {
        uint32_t type = read_u1(cx);
        if (cx->input.malformed) break;
        if (type > same_locals_1_stack_item_last && type < same_locals_1_stack_item_extended)
            VLX_FATAL(cx, "Unknown frame type in StackMapTable attribute");
        uint32_t delta = read_frame_delta(mc, type);
        int64_t offset = previous_input + delta + step;
        uint32_t new_offset = mapped_offset(mc, offset);
        rewrite_frame_in_its_form(mc, type, new_offset - previous_new - step);
        previous_input = offset;
        previous_new = new_offset;
        step = 1;
    }
    expect_attribute_end(cx, end);
    patch_u4(cx, length_position, uint32_t(cx->output.position - length_position - 4));
}

}  // namespace vlx
