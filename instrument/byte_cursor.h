// The byte cursor: every byte read from the input image and every byte
// written to the new image passes through these operations on the two cursors
// of the ClassContext. Values are big-endian, assembled byte by byte.
//
// Reads are held against the end of the input: a read that would pass it
// returns 0, leaves the input position at the end and marks the class
// malformed, so a truncated class file never makes the library read outside
// the caller's image. Writes grow the output buffer when it is full; without
// an output buffer (the parsing mode of vellox_classname) they are dropped.
#ifndef VELLOX_BYTE_CURSOR_H
#define VELLOX_BYTE_CURSOR_H

#include <string.h>

#include "vellox_internal.h"

namespace vlx {

// True when n more input bytes are there; otherwise marks the class malformed
// and moves the input position to the end, so that later reads fail as well.
inline bool input_has(ClassContext* cx, int64_t n) {
    if (n >= 0 && n <= int64_t(cx->input.length) - cx->input.position) return true;
    mark_malformed(cx);
    cx->input.position = cx->input.length;
    return false;
}

inline uint32_t read_u1(ClassContext* cx) {
    if (!input_has(cx, 1)) return 0;
    return cx->input.bytes[cx->input.position++];
}

inline uint32_t read_u2(ClassContext* cx) {
    if (!input_has(cx, 2)) return 0;
    const uint8_t* at = cx->input.bytes + cx->input.position;
    cx->input.position += 2;
    return (uint32_t(at[0]) << 8) | at[1];
}

inline uint32_t read_u4(ClassContext* cx) {
    if (!input_has(cx, 4)) return 0;
    const uint8_t* at = cx->input.bytes + cx->input.position;
    cx->input.position += 4;
    return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | at[3];
}

// Advances the read cursor without reading.
inline void skip_input(ClassContext* cx, int64_t n) {
    if (input_has(cx, n)) cx->input.position += int32_t(n);
}

// Sets the read cursor back to a remembered input offset.
inline void rewind_input(ClassContext* cx, int32_t position) { cx->input.position = position; }

// True when n more bytes fit in the output, growing it if needed. Without an
// output buffer (whose capacity is then 0) nothing is stored: false for any
// n above 0.
inline bool output_room(ClassContext* cx, int32_t n) {
    if (n <= cx->output.capacity - cx->output.position) return true;
    return cx->output.bytes && grow_output(cx, n);
}

inline void write_u1(ClassContext* cx, uint32_t value) {
    if (!output_room(cx, 1)) return;
    cx->output.bytes[cx->output.position++] = uint8_t(value);
}

inline void write_u2(ClassContext* cx, uint32_t value) {
    if (!output_room(cx, 2)) return;
    uint8_t* at = cx->output.bytes + cx->output.position;
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
    cx->output.position += 2;
}

inline void write_u4(ClassContext* cx, uint32_t value) {
    if (!output_room(cx, 4)) return;
    uint8_t* at = cx->output.bytes + cx->output.position;
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
    cx->output.position += 4;
}

inline constexpr size_t longest_short_copy = 32;

// Copies n bytes (n > 0). Most of the library's copies are short (a field's
// header, an attribute of a few bytes, the stretch of code between two
// branches, a tracker sequence): up to 32 bytes take two fixed-size copies,
// which may overlap in the middle, instead of a call.
inline void copy_block(uint8_t* to, const uint8_t* from, size_t n) {
    if (n > longest_short_copy) {
        memcpy(to, from, n);
    } else if (n >= 16) {
        memcpy(to, from, 16);
        memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Appends n bytes from memory as one block.
inline void write_bytes(ClassContext* cx, const void* bytes, int32_t n) {
    if (n <= 0 || !output_room(cx, n)) return;
    copy_block(cx->output.bytes + cx->output.position, static_cast<const uint8_t*>(bytes), size_t(n));
    cx->output.position += n;
}

inline uint32_t copy_u1(ClassContext* cx) {
    uint32_t value = read_u1(cx);
    if (!cx->input.malformed) write_u1(cx, value);
    return value;
}

inline uint32_t copy_u2(ClassContext* cx) {
    uint32_t value = read_u2(cx);
    if (!cx->input.malformed) write_u2(cx, value);
    return value;
}

inline uint32_t copy_u4(ClassContext* cx) {
    uint32_t value = read_u4(cx);
    if (!cx->input.malformed) write_u4(cx, value);
    return value;
}

// Copies n input bytes to the output as one block.
inline void copy_bytes(ClassContext* cx, int64_t n) {
    if (n == 0 || !input_has(cx, n)) return;
    write_bytes(cx, cx->input.bytes + cx->input.position, int32_t(n));
    cx->input.position += int32_t(n);
}

// The input bytes that the class walk passes over unchanged are owed to the
// output, from output.owed_from to the input position, instead of copied
// field by field; they go out as one block in front of the next bytes that
// change.
inline void settle_owed_input(ClassContext* cx) {
    int32_t from = cx->output.owed_from;
    write_bytes(cx, cx->input.bytes + from, cx->input.position - from);
    cx->output.owed_from = cx->input.position;
}

// The input bytes from position on are owed to the output (those in front
// of it are written or replaced).
inline void owe_input_from(ClassContext* cx, int32_t position) { cx->output.owed_from = position; }

// In-place access for loops over a table whose entries all lie in the input
// and all fit in the output: the caller checks the whole table once, then
// reads and writes its entries without a check each, and moves both cursors
// past the table itself.

// The next n input bytes, or null when fewer are left (nothing is marked:
// the caller then takes the checked way).
inline const uint8_t* input_ahead(ClassContext* cx, int64_t n) {
    if (n < 0 || n > int64_t(cx->input.length) - cx->input.position) return nullptr;
    return cx->input.bytes + cx->input.position;
}

// Room for the next n output bytes, growing the buffer if needed; null
// without an output buffer or when it cannot grow.
inline uint8_t* output_ahead(ClassContext* cx, int64_t n) {
    if (n < 0 || n > INT32_MAX || !output_room(cx, int32_t(n)) || !cx->output.bytes) return nullptr;
    return cx->output.bytes + cx->output.position;
}

inline uint32_t load_u2(const uint8_t* at) { return (uint32_t(at[0]) << 8) | at[1]; }

inline void store_u2(uint8_t* at, uint32_t value) {
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

// A signed 32-bit value, as switches and goto_w carry their offsets.
inline int32_t load_s4(const uint8_t* at) { return int32_t((load_u2(at) << 16) | load_u2(at + 2)); }

inline void store_u4(uint8_t* at, uint32_t value) {
    store_u2(at, value >> 16);
    store_u2(at + 2, value);
}

// Overwrites a value written earlier at output position p; the write cursor
// stays where it was.
inline void patch_u2(ClassContext* cx, int32_t p, uint32_t value) {
    if (!cx->output.bytes || p < 0 || p > cx->output.position - 2) return;
    cx->output.bytes[p] = uint8_t(value >> 8);
    cx->output.bytes[p + 1] = uint8_t(value);
}

inline void patch_u4(ClassContext* cx, int32_t p, uint32_t value) {
    if (!cx->output.bytes || p < 0 || p > cx->output.position - 4) return;
    cx->output.bytes[p] = uint8_t(value >> 24);
    cx->output.bytes[p + 1] = uint8_t(value >> 16);
    cx->output.bytes[p + 2] = uint8_t(value >> 8);
    cx->output.bytes[p + 3] = uint8_t(value);
}

}  // namespace vlx

#endif  // VELLOX_BYTE_CURSOR_H
