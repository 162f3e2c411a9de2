// The constant-pool table: the input's entries found and copied as one block,
// each kept as the position where it stands, then extended with the entries
// through which the tracker calls reach the tracker class.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "byte_cursor.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

// Room that a pool's count must leave below the 16-bit limit: at most 19
// entries are appended, and the table has always been refused unless 64
// more fit.
constexpr uint32_t appended_slots = 64;

// Operand bytes behind the tag, for every u1 value; 0 marks a tag the
// library does not accept. A Utf8 entry's text follows its u2 length.
struct TagSize {
    uint8_t tag, size;
};
constexpr TagSize tag_sizes[] = {
    {tag_utf8, 2},  // length, then the bytes
    {tag_integer, 4},
    {tag_float, 4},
    {tag_long, 8},  // high_bytes, low_bytes
    {tag_double, 8},
    {tag_class, 2},  // name_index
    {tag_string, 2},  // string_index
    {tag_fieldref, 4},  // class_index, name_and_type_index
    {tag_methodref, 4},
    {tag_interface_methodref, 4},
    {tag_name_and_type, 4},  // name_index, descriptor_index
    {tag_method_handle, 3},  // reference_kind (u1), reference_index
    {tag_method_type, 2},  // descriptor_index
    {tag_dynamic, 4},  // bootstrap_method_attr_index, name_and_type_index
    {tag_invoke_dynamic, 4},
    {tag_module, 2},  // name_index (module-info only)
    {tag_package, 2},  // name_index (module-info only)
};

constexpr std::array<uint8_t, 256> make_operand_sizes() {
    std::array<uint8_t, 256> sizes{};
    for (const TagSize& entry : tag_sizes) sizes[entry.tag] = entry.size;
    return sizes;
}
constexpr std::array<uint8_t, 256> operand_sizes = make_operand_sizes();

// Records where each of the input's entries stands, straight from the
// input, each held against the input's end; the bytes reach the output
// afterwards as one block. A truncated entry marks the class malformed; an
// unknown tag is fatal.
void read_input_entries(ClassContext* cx, uint32_t count) {
    const uint8_t* input = cx->input.bytes;
    const int32_t end = cx->input.length;
    int32_t position = cx->input.position;
    uint32_t* positions = cx->pool.positions;
    positions[0] = 0;
    uint32_t i = 1;
    while (i < count) {
        if (position >= end) {
            mark_malformed(cx);
            position = end;
            break;
        }
        positions[i] = uint32_t(position);
        int32_t tag = input[position++];
        uint32_t size = operand_sizes[tag];
        if (size == 0) {
            cx->input.position = position;
            char message[256];
            snprintf(message, sizeof message, "Unknown tag: %d, at ipos %hu", tag,
                     static_cast<unsigned short>(i));
            VLX_FATAL(cx, message);
        }
        if (size > uint32_t(end - position)) {
            mark_malformed(cx);
            position = end;
            break;
        }
        // A Utf8 entry's text, without a branch, which the mix of tags
        // would mispredict: every kind has at least the two operand bytes
        // that a Utf8 entry's length takes.
        uint32_t text = (uint32_t(input[position]) << 8) | input[position + 1];
        size += text & -uint32_t(tag == tag_utf8);
        if (size > uint32_t(end - position)) {
            mark_malformed(cx);
            position = end;
            break;
        }
        position += int32_t(size);
        if (tag == tag_long || tag == tag_double) {
            // A Long or Double takes two slots. As the last entry its second
            // slot lies outside the input's table, where the first appended
            // entry would go: every appended entry would then stand one slot
            // away from the index that the new code uses.
            if (i + 1 >= count) {
                mark_malformed(cx);
                break;
            }
            i += 1;
            positions[i] = 0;
        }
        i += 1;
    }
    cx->input.position = position;
}

uint16_t add_utf8(ClassContext* cx, const char* text) {
    uint32_t length = uint32_t(strlen(text));
    return add_pool_entry(cx, tag_utf8, length, 0, text, int32_t(length));
}

}  // namespace

void read_constant_pool(ClassContext* cx) {
    int32_t count_position = cx->output.position;
    uint32_t count = copy_u2(cx);
    if (cx->input.malformed) return;
    if (count + appended_slots > 0xffff) {
        // The table's size is held in 16 bits and would be too small.
        mark_malformed(cx);
        return;
    }
    open_pool_positions(cx, count);
    cx->pool.input_count = uint16_t(count);
    cx->pool.count = uint16_t(count);

    // The input's entries reach the output unchanged, as one block behind
    // constant_pool_count.
    int32_t entries_start = cx->input.position;
    read_input_entries(cx, count);
    if (cx->input.malformed) return;
    write_bytes(cx, cx->input.bytes + entries_start, cx->input.position - entries_start);

    bool passes_class_number = cx->call.call_name || cx->call.return_name;
    if (passes_class_number && (cx->call.class_number & ~uint32_t(0x7fff)) != 0) {
        cx->trackers.class_number_index = add_pool_entry(cx, tag_integer, cx->call.class_number >> 16,
                                                cx->call.class_number & 0xffff, nullptr, 0);
    }
    if (cx->call.tclass_name) {
        uint16_t name_index = add_utf8(cx, cx->call.tclass_name);
        cx->trackers.class_index = add_pool_entry(cx, tag_class, name_index, 0, nullptr, 0);
    }
    if (cx->call.obj_init_name)
        cx->trackers.obj_init_index =
            add_method_ref(cx, cx->trackers.class_index, cx->call.obj_init_name, cx->call.obj_init_sig);
    if (cx->call.newarray_name)
        cx->trackers.newarray_index =
            add_method_ref(cx, cx->trackers.class_index, cx->call.newarray_name, cx->call.newarray_sig);
    if (cx->call.call_name)
        cx->trackers.call_index =
            add_method_ref(cx, cx->trackers.class_index, cx->call.call_name, cx->call.call_sig);
    if (cx->call.return_name)
        cx->trackers.return_index =
            add_method_ref(cx, cx->trackers.class_index, cx->call.return_name, cx->call.return_sig);

    patch_u2(cx, count_position, cx->pool.count);
}

uint16_t add_pool_entry(ClassContext* cx, int32_t tag, uint32_t index1, uint32_t index2,
                        const char* text, int32_t length) {
    ConstantPool& pool = cx->pool;
    uint16_t index = pool.count;
    int32_t slot = int32_t(index) - pool.input_count;
    int32_t slots = tag == tag_long || tag == tag_double ? 2 : 1;
    if (slot < 0 || slot + slots > most_appended_entries) VLX_FATAL(cx, "Too many appended constants");
    write_u1(cx, uint32_t(tag));
    switch (tag) {
        case tag_utf8:
            write_u2(cx, uint32_t(length));
            write_bytes(cx, text, length);
            break;
        case tag_integer:
        case tag_float:
            write_u2(cx, index1);
            write_u2(cx, index2);
            break;
        case tag_long:
        case tag_double:
            write_u4(cx, index1);
            write_u4(cx, index2);
            pool.appended[slot + 1] = AppendedEntry{};
            break;
        case tag_class:
        case tag_string:
            write_u2(cx, index1);
            break;
        case tag_fieldref:
        case tag_methodref:
        case tag_interface_methodref:
        case tag_name_and_type:
            write_u2(cx, index1);
            write_u2(cx, index2);
            break;
        default:
            VLX_FATAL(cx, "Unknown constant");
    }
    AppendedEntry& entry = pool.appended[slot];
    entry.tag = uint8_t(tag);
    entry.index1 = index1;
    entry.index2 = index2;
    entry.text = tag == tag_utf8 ? text : nullptr;
    entry.length = uint16_t(tag == tag_utf8 ? length : 0);
    pool.count = uint16_t(index + slots);
    return index;
}

uint16_t add_method_ref(ClassContext* cx, uint16_t class_index, const char* name,
                        const char* descriptor) {
    uint16_t name_index = add_utf8(cx, name);
    uint16_t descriptor_index = add_utf8(cx, descriptor);
    uint16_t name_and_type =
        add_pool_entry(cx, tag_name_and_type, name_index, descriptor_index, nullptr, 0);
    return add_pool_entry(cx, tag_methodref, class_index, name_and_type, nullptr, 0);
}

uint32_t pool_tag(const ClassContext* cx, uint32_t index) {
    const ConstantPool& pool = cx->pool;
    if (index < pool.input_count) {
        uint32_t position = pool.positions[index];
        return position == 0 ? 0 : cx->input.bytes[position];
    }
    return index < pool.count ? pool.appended[index - pool.input_count].tag : 0;
}

uint32_t pool_class_name(const ClassContext* cx, uint32_t index) {
    if (pool_tag(cx, index) != tag_class) return 0;
    const ConstantPool& pool = cx->pool;
    if (index < pool.input_count) {
        const uint8_t* at = cx->input.bytes + pool.positions[index];
        return (uint32_t(at[1]) << 8) | at[2];
    }
    return pool.appended[index - pool.input_count].index1;
}

}  // namespace vlx
