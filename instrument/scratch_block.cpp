// The call's scratch block: the one block, besides the output, that a call
// allocates. Its parts lie one behind the other (the pool's positions, the
// methods' name and descriptor indexes, the stop table and the sites of the
// method being rewritten); a part that outgrows the block grows it as a whole, which may
// move it, and every pointer into it is set again from the offsets.
#include <stdint.h>

#include "vellox_internal.h"

namespace vlx {

namespace {

// Sites that the first room holds, the sentinel included: most methods
// have fewer.
constexpr int32_t first_sites = 64;

int32_t aligned(int64_t size) { return int32_t((size + 7) & ~int64_t(7)); }

void point_into_block(ClassContext* cx) {
    ScratchBlock& scratch = cx->scratch;
    cx->pool.positions = reinterpret_cast<uint32_t*>(scratch.bytes);
    scratch.members = reinterpret_cast<uint16_t*>(scratch.bytes + scratch.members_at);
    scratch.stops = reinterpret_cast<uint32_t*>(scratch.bytes + scratch.room_at);
    scratch.sites = reinterpret_cast<CodeSite*>(scratch.bytes + scratch.sites_at);
    scratch.site_capacity = int32_t((scratch.capacity - scratch.sites_at) / int32_t(sizeof(CodeSite)));
    if (MethodContext* mc = cx->walk.current_method) {
        mc->sites = scratch.sites;
        mc->site_capacity = scratch.site_capacity;
    }
}

// Makes the block at least `size` bytes long, at least doubling it.
void reserve(ClassContext* cx, int64_t size) {
    ScratchBlock& scratch = cx->scratch;
    if (size <= scratch.capacity) return;
    int64_t capacity = 2 * int64_t(scratch.capacity);
    if (capacity < size) capacity = size;
    // The parts are bounded by 16-bit counts: a few megabytes at most.
    if (capacity > INT32_MAX) VLX_FATAL(cx, "Scratch block too large");
    scratch.bytes = static_cast<uint8_t*>(scratch.bytes ? reallocate(cx, scratch.bytes, int32_t(capacity))
                                                        : allocate(cx, int32_t(capacity)));
    scratch.capacity = int32_t(capacity);
    point_into_block(cx);
}

}  // namespace

void open_pool_positions(ClassContext* cx, uint32_t count) {
    ScratchBlock& scratch = cx->scratch;
    scratch.members_at = aligned(int64_t(count) * int64_t(sizeof(uint32_t)));
    scratch.room_at = scratch.members_at;
    scratch.sites_at = scratch.members_at;
    // Room for the methods, the stop table of a method and the first sites
    // as well, guessed from the input's size, so that most classes need no
    // second allocation: the stop table holds a u4 per code byte, and the
    // longest method's code is mostly less than a quarter of the class file.
    int64_t methods = int64_t(cx->input.length) / 64;
    int64_t stops = int64_t(cx->input.length) / 4 * int64_t(sizeof(uint32_t));
    reserve(cx, int64_t(scratch.sites_at) + methods * 2 * int64_t(sizeof(uint16_t)) + stops +
                    first_sites * int64_t(sizeof(CodeSite)));
    point_into_block(cx);
}

void open_method_members(ClassContext* cx) {
    ScratchBlock& scratch = cx->scratch;
    scratch.room_at = aligned(int64_t(scratch.members_at) +
                              int64_t(cx->walk.method_count) * 2 * int64_t(sizeof(uint16_t)));
    scratch.sites_at = scratch.room_at;
    scratch.member_count = 0;
    reserve(cx, int64_t(scratch.room_at) + first_sites * int64_t(sizeof(CodeSite)));
    point_into_block(cx);
}

void open_method_room(ClassContext* cx, int32_t code_length) {
    ScratchBlock& scratch = cx->scratch;
    if (!scratch.bytes) open_method_members(cx);
    int64_t stops = (int64_t(code_length) + 1 + stop_table_margin) * int64_t(sizeof(uint32_t));
    scratch.sites_at = aligned(int64_t(scratch.room_at) + stops);
    reserve(cx, int64_t(scratch.sites_at) + first_sites * int64_t(sizeof(CodeSite)));
    point_into_block(cx);
}

void reserve_sites(ClassContext* cx, int32_t capacity) {
    if (!cx->scratch.bytes) open_method_members(cx);
    reserve(cx, int64_t(cx->scratch.sites_at) + int64_t(capacity) * int64_t(sizeof(CodeSite)));
}

uint8_t* reserve_behind_members(ClassContext* cx, int64_t size) {
    reserve(cx, int64_t(cx->scratch.room_at) + size);
    return cx->scratch.bytes + cx->scratch.room_at;
}

}  // namespace vlx
