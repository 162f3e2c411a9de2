// The constant-pool table: read and copied entry by entry, then extended with
// the entries through which the tracker calls reach the tracker class.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "byte_cursor.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

enum PoolTag : int32_t {
    tag_utf8 = 1,
    tag_integer = 3,
    tag_float = 4,
    tag_long = 5,
    tag_double = 6,
    tag_class = 7,
    tag_string = 8,
    tag_fieldref = 9,
    tag_methodref = 10,
    tag_interface_methodref = 11,
    tag_name_and_type = 12,
    tag_method_handle = 15,
    tag_method_type = 16,
    tag_dynamic = 17,
    tag_invoke_dynamic = 18,
    tag_module = 19,
    tag_package = 20,
};

// Room above the input's entries: at most 19 are appended (an Integer, the
// tracker class's Utf8 and Class, four entries for each of four trackers).
constexpr uint32_t appended_slots = 64;

// Operand bytes behind the tag, indexed by tag; 0 marks a tag the library
// does not accept. A Utf8 entry's text follows its u2 length.
constexpr uint8_t operand_sizes[] = {
    0,  // 0
    2,  // Utf8: length, then the bytes
    0,  // 2
    4,  // Integer
    4,  // Float
    8,  // Long: high_bytes, low_bytes
    8,  // Double
    2,  // Class: name_index
    2,  // String: string_index
    4,  // Fieldref: class_index, name_and_type_index
    4,  // Methodref
    4,  // InterfaceMethodref
    4,  // NameAndType: name_index, descriptor_index
    0,  // 13
    0,  // 14
    3,  // MethodHandle: reference_kind (u1), reference_index
    2,  // MethodType: descriptor_index
    4,  // Dynamic: bootstrap_method_attr_index, name_and_type_index
    4,  // InvokeDynamic: bootstrap_method_attr_index, name_and_type_index
    2,  // Module: name_index (module-info only)
    2,  // Package: name_index (module-info only)
};
constexpr int32_t known_tags = int32_t(sizeof operand_sizes);

uint32_t big_endian_u2(const uint8_t* at) { return (uint32_t(at[0]) << 8) | at[1]; }

uint32_t big_endian_u4(const uint8_t* at) {
    return (big_endian_u2(at) << 16) | big_endian_u2(at + 2);
}

// Bytes needed for an appended text and its NUL; 0 for a tracker not named.
int64_t appended_text_size(const char* text) { return text ? int64_t(strlen(text)) + 1 : 0; }

// Allocates the table and the block of the pool's texts as one block: the
// pool_capacity slots, then the texts. The texts of the input's Utf8 entries
// are laid out as in the input: the block has room for the whole rest of the
// input, which holds them, and each text is copied to where it lies there,
// with a NUL over the byte behind it (the next entry's tag, or the first byte
// after the pool, which nobody reads from the copy).
// The appended texts follow the copy of the pool (see read_constant_pool).
// When the input is too large for that block, as vellox_classname may be
// given, the table is allocated alone and every text gets a block of its own.
void allocate_pool(ClassContext* cx) {
    int64_t table = int64_t(cx->pool.capacity) * int64_t(sizeof(PoolEntry));
    int64_t texts = int64_t(cx->input.length) - cx->input.position + 1;
    texts += appended_text_size(cx->call.tclass_name);
    const char* trackers[][2] = {{cx->call.obj_init_name, cx->call.obj_init_sig},
                                 {cx->call.newarray_name, cx->call.newarray_sig},
                                 {cx->call.call_name, cx->call.call_sig},
                                 {cx->call.return_name, cx->call.return_sig}};
    for (const auto& tracker : trackers)
        if (tracker[0]) texts += appended_text_size(tracker[0]) + appended_text_size(tracker[1]);
    if (table + texts > INT32_MAX) {
        cx->pool.entries = static_cast<PoolEntry*>(allocate(cx, int32_t(table)));
        return;
    }
    auto* block = static_cast<uint8_t*>(allocate(cx, int32_t(table + texts)));
    cx->pool.entries = reinterpret_cast<PoolEntry*>(block);
    cx->pool.texts = reinterpret_cast<char*>(block + table);
    cx->pool.texts_capacity = int32_t(texts);
}

// Stops the read of the input's entries at slot i: the slots from there on
// are left empty, as the table is described (zeroed), for whoever looks.
void empty_slots_from(ClassContext* cx, uint32_t i) {
    if (i < cx->pool.capacity) memset(&cx->pool.entries[i], 0, (cx->pool.capacity - i) * sizeof(PoolEntry));
}

// Reads the input's entries into their slots, straight from the input, each
// held against the input's end; the bytes reach the output afterwards as one
// block. A truncated entry marks the class malformed; an unknown tag is fatal.
void read_input_entries(ClassContext* cx, uint32_t count) {
    const uint8_t* input = cx->input.bytes;
    const int32_t end = cx->input.length;
    const int32_t texts_start = cx->input.position;  // where the copy in pool_texts begins
    int32_t position = cx->input.position;
    char* texts = cx->pool.texts;
    PoolEntry* pool = cx->pool.entries;
    uint32_t i = 1;
    while (i < count) {
        PoolEntry* entry = &pool[i];
        *entry = PoolEntry{};
        if (position >= end) {
            mark_malformed(cx);
            position = end;
            break;
        }
        int32_t tag = input[position++];
        uint32_t size = tag < known_tags ? operand_sizes[tag] : 0;
        if (size == 0) {
            cx->input.position = position;
            empty_slots_from(cx, i + 1);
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
        const uint8_t* at = input + position;
        position += int32_t(size);
        switch (tag) {
            case tag_long:
            case tag_double:
                entry->index1 = big_endian_u4(at);
                entry->index2 = big_endian_u4(at + 4);
                break;
            case tag_method_handle:
                entry->index1 = at[0];
                entry->index2 = big_endian_u2(at + 1);
                break;
            default:
                // Every other kind is one or two u2 operands; Integer and Float
                // are kept as their high and low 16 bits.
                entry->index1 = big_endian_u2(at);
                if (size == 4) entry->index2 = big_endian_u2(at + 2);
                break;
        }
        if (tag == tag_utf8) {
            uint32_t length = entry->index1;
            if (length > uint32_t(end - position)) {
                mark_malformed(cx);
                position = end;
                break;
            }
            if (texts) {
                // Only the texts are copied, each to where it lies in the
                // input's layout.
                entry->text = texts + (position - texts_start);
                if (length > 0) copy_block(reinterpret_cast<uint8_t*>(entry->text), input + position, length);
                entry->text[length] = '\0';
            } else {
                entry->text = store_pool_text(cx, reinterpret_cast<const char*>(input + position), int32_t(length));
            }
            entry->length = uint16_t(length);
            position += int32_t(length);
        }
        entry->tag = tag;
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
            pool[i] = PoolEntry{};
        }
        i += 1;
    }
    cx->input.position = position;
    empty_slots_from(cx, i < count ? i + 1 : count);
    // The appended texts go behind the copy of the pool.
    if (texts) cx->pool.texts_used = position - texts_start + 1;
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
    cx->pool.capacity = uint16_t(count + appended_slots);
    allocate_pool(cx);
    memset(cx->pool.entries, 0, sizeof(PoolEntry));  // slot 0 is never filled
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
    uint16_t index = cx->pool.count;
    PoolEntry* entry = &cx->pool.entries[index];
    cx->pool.count = uint16_t(cx->pool.count + 1);
    write_u1(cx, uint32_t(tag));
    switch (tag) {
        case tag_utf8:
            write_u2(cx, uint32_t(length));
            write_bytes(cx, text, length);
            entry->text = store_pool_text(cx, text, length);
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
            cx->pool.count = uint16_t(cx->pool.count + 1);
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
    entry->tag = tag;
    entry->index1 = index1;
    entry->index2 = index2;
    entry->length = uint16_t(length);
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

char* store_pool_text(ClassContext* cx, const char* bytes, int32_t length) {
    if (!cx->pool.texts || length >= cx->pool.texts_capacity - cx->pool.texts_used) {
        cx->pool.separate_texts += 1;
        return duplicate_text(cx, bytes, length);
    }
    char* text = cx->pool.texts + cx->pool.texts_used;
    if (length > 0) memcpy(text, bytes, size_t(length));
    text[length] = '\0';
    cx->pool.texts_used += length + 1;
    return text;
}

const PoolEntry* pool_utf8_entry(ClassContext* cx, uint32_t index) {
    if (index == 0 || index >= cx->pool.count) return nullptr;
    const PoolEntry* entry = &cx->pool.entries[index];
    return entry->tag == tag_utf8 && entry->text ? entry : nullptr;
}

}  // namespace vlx
