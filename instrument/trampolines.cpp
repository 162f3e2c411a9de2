// Trampolines for the conditional branches of methods with stack maps.
//
// A conditional branch whose 16-bit offset no longer reaches its target is
// inverted over a goto_w elsewhere; with stack maps that cannot be done, as
// the instruction behind the goto_w would be a branch target without a
// frame. Instead the branch keeps its form and jumps to a trampoline, a
// goto_w to its target, placed where control never falls into it: in front
// of the instruction behind one after which control never goes on (goto,
// goto_w, athrow, the returns, the switches, ret), or at the end of the code.
// The trampoline's frame is its target's (stack_map_frames.cpp).
//
// A place is taken only where:
// - the instruction there has a frame (it must, in a verifiable method,
//   unless the place is the end of the code), which is then written against
//   the trampoline's;
// - no exception range covers it: an instruction inside a range must have
//   locals that the handler accepts, and the trampoline's are the target's;
// - a forward branch reaches it forward: the branch's frame may hold
//   uninitialized objects (or uninitializedThis), which older verifiers
//   refuse on a backward branch; and when the target's frame holds such
//   types, the place lies between the branch and its target, so that the
//   goto_w goes forward too. A backward branch may take any place: its
//   frame and its target's hold no such types where an older verifier
//   accepted the input, and a newer one accepts them either way.
// Of the places that qualify, a branch takes an existing trampoline to its
// target first, then a new one, the nearest to the branch either way: it
// is the one most likely to stay within reach while the code grows. The
// trampolines take part in the settling of the sizes (widening.cpp) until
// nothing changes; a branch whose trampoline falls out of reach takes
// another, and the one it leaves stays, unused but valid. A branch that
// finds none is inverted as in a method without stack maps, and the method
// keeps its input code.
//
// Every choice costs the logarithm of the places, or the trampolines to
// the same target: the places are in order and searched by bisection (only
// the nearest on either side can be the nearest within reach, as the new
// offsets keep the input's order), and the trampolines to a target are
// chained from the last one made.

#include "byte_cursor.h"
#include "instruction_length.h"
#include "opcodes.h"
#include "widening.h"

namespace vlx {

namespace {


// Whether control never falls through behind the instruction at offset p
// (wide ret included).
bool ends_control_at(const uint8_t* code, int32_t p) {
    uint32_t opcode = code[p];
    return ends_control(opcode == op_wide ? code[p + 1] : opcode);
}

}  // namespace

int32_t frame_index(const TrampolinePlan* plan, int32_t offset) {
    int32_t low = 0, high = plan->frame_count;
    while (low < high) {
        int32_t middle = low + (high - low) / 2;
        if (plan->frames[middle].offset < offset)
            low = middle + 1;
        else
            high = middle;
    }
    return low < plan->frame_count && plan->frames[low].offset == offset ? low : -1;
}

int32_t first_place_from(const TrampolinePlan* plan, int32_t o) {
    int32_t low = 0, high = plan->place_count;
    while (low < high) {
        int32_t middle = low + (high - low) / 2;
        if (plan->places[middle] < o)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

namespace {

// Counts, for every offset, the exception ranges that would cover a
// trampoline standing there (start_pc < p <= end_pc): each range adds one
// where it opens and takes it away behind where it closes, and a running
// sum turns that into the counts, in one pass over the ranges and one over
// the code.
void count_coverage(MethodContext* mc, TrampolinePlan* plan) {
    ClassContext* cx = mc->class_context;
    int32_t length = mc->code_length;
    reserve(cx, plan->coverage, &plan->coverage_capacity, length + 2);
    int32_t* coverage = plan->coverage;
    for (int32_t p = 0; p <= length + 1; ++p) coverage[p] = 0;
    for (int32_t i = 0; i < plan->range_count; ++i) {
        int32_t first = plan->ranges[2 * i] + 1;
        int32_t last = plan->ranges[2 * i + 1] < length ? plan->ranges[2 * i + 1] : length;
        if (first > last) continue;
        coverage[first] += 1;
        coverage[last + 1] -= 1;
    }
    for (int32_t p = 1; p <= length; ++p) coverage[p] += coverage[p - 1];
}

// Finds the exception ranges and the StackMapTable behind the code. False
// when the method has no StackMapTable or also the older StackMap (whose
// frames get no trampolines), or when what lies there is broken.
bool read_code_tables(MethodContext* mc, TrampolinePlan* plan, const uint8_t** table, const uint8_t** table_end) {
    ClassContext* cx = mc->class_context;
    const uint8_t* at = cx->input.bytes + mc->code_start + mc->code_length;
    const uint8_t* end = cx->input.bytes + cx->input.length;
    if (end - at < 2) return false;
    int32_t ranges = int32_t(load_u2(at));
    at += 2;
    if (end - at < int64_t(ranges) * 8 + 2) return false;
    reserve(cx, plan->ranges, &plan->range_capacity, 2 * ranges);
    for (int32_t i = 0; i < ranges; ++i, at += 8) {
        plan->ranges[2 * i] = int32_t(load_u2(at));
        plan->ranges[2 * i + 1] = int32_t(load_u2(at + 2));
    }
    plan->range_count = ranges;
    uint32_t attributes = load_u2(at);
    at += 2;
    *table = nullptr;
    for (uint32_t i = 0; i < attributes; ++i) {
        if (end - at < 6) return false;
        uint16_t name = uint16_t(load_u2(at));
        uint32_t length = (load_u2(at + 2) << 16) | load_u2(at + 4);
        at += 6;
        if (uint64_t(end - at) < length) return false;
        if (pool_text_equals(cx, name, "StackMap")) return false;
        if (pool_text_equals(cx, name, "StackMapTable")) {
            *table = at;
            *table_end = at + length;
        }
        at += length;
    }
    return *table != nullptr;
}

// The frames' offsets, in order; false for a table that is broken or out of order.
bool read_frame_offsets(MethodContext* mc, TrampolinePlan* plan, const uint8_t* table, const uint8_t* end) {
    ClassContext* cx = mc->class_context;
    FrameWalk walk{};
    start_frame_walk(mc, &walk, table, end);
    plan->frame_count = 0;
    bool sound = true;
    while (next_frame(mc, &walk)) {
        int32_t n = plan->frame_count;
        if (n > 0 && walk.offset <= plan->frames[n - 1].offset) sound = false;
        reserve(cx, plan->frames, &plan->frame_capacity, n + 1);
        plan->frames[n] = PlannedFrame{walk.offset, uint8_t(holds_uninitialized(&walk.state))};
        plan->frame_count = n + 1;
    }
    sound = sound && walk.remaining == 0;
    release_frame_state(cx, &walk.state);
    return sound;
}

// The places where a trampoline may stand (see the top of the file but for
// the reach), in order.
void find_places(MethodContext* mc, TrampolinePlan* plan) {
    ClassContext* cx = mc->class_context;
    const uint8_t* code = cx->input.bytes + mc->code_start;
    plan->place_count = 0;
    for (int32_t p = 0; p < mc->code_length;) {
        uint32_t opcode = code[p];
        int32_t length = opcode == op_wide        ? wide_length(code[p + 1])
                         : is_switch(opcode)      ? switch_length(cx, mc->code_start + p, p)
                         : opcode <= last_opcode ? opcode_lengths[opcode]
                                                  : 0;
        if (length <= 0) return;  // refused by the injection pass already
        int32_t next = p + length;
        if (ends_control_at(code, p) && (next == mc->code_length || frame_index(plan, next) >= 0) &&
            plan->coverage[next] == 0) {
            reserve(cx, plan->places, &plan->place_capacity, plan->place_count + 1);
            plan->places[plan->place_count++] = next;
        }
        p = next;
    }
}

bool build_plan(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    if (!cx->scratch.trampoline_plan)
        cx->scratch.trampoline_plan = static_cast<TrampolinePlan*>(allocate_zeroed(cx, int32_t(sizeof(TrampolinePlan))));
    TrampolinePlan* plan = cx->scratch.trampoline_plan;
    const uint8_t* table = nullptr;
    const uint8_t* table_end = nullptr;
    if (!read_code_tables(mc, plan, &table, &table_end)) return false;
    if (!read_frame_offsets(mc, plan, table, table_end)) return false;
    count_coverage(mc, plan);
    find_places(mc, plan);
    return !cx->input.malformed;
}

// Whether a trampoline at input offset p may serve the branch (direction
// and uninitialized objects; see the top of the file).
bool may_serve(const CodeSite& branch, bool uninitialized, int32_t p) {
    if (branch.target <= branch.offset) return true;
    return p >= branch.end && (!uninitialized || p <= branch.target);
}

int64_t magnitude(int64_t distance) { return distance < 0 ? -distance : distance; }

// From the branch (whose opcode stands at `from` now) to a new trampoline
// at a place: one in front of the branch moves the branch as well.
int64_t distance_to_new(const MethodContext* mc, const CodeSite& branch, int64_t from, int32_t place) {
    const TrampolinePlan* plan = mc->class_context->scratch.trampoline_plan;
    int64_t at = settling_place_offset(mc, place);
    return at - from - (plan->places[place] <= branch.offset ? trampoline_length : 0);
}

// The place nearest to the branch that may serve it and lies within its
// reach, or -1. A forward branch takes only places behind it; a backward
// one either side (no place lies inside the branch itself).
int32_t nearest_place(const MethodContext* mc, const CodeSite& branch, bool uninitialized, int64_t from) {
    const TrampolinePlan* plan = mc->class_context->scratch.trampoline_plan;
    int32_t behind = first_place_from(plan, branch.end);
    int32_t chosen = -1;
    int64_t nearest = INT64_MAX;
    if (branch.target <= branch.offset && behind > 0) {
        int64_t distance = distance_to_new(mc, branch, from, behind - 1);
        if (within_reach(distance)) {
            chosen = behind - 1;
            nearest = magnitude(distance);
        }
    }
    if (behind < plan->place_count && may_serve(branch, uninitialized, plan->places[behind])) {
        int64_t distance = distance_to_new(mc, branch, from, behind);
        if (within_reach(distance) && magnitude(distance) < nearest) chosen = behind;
    }
    return chosen;
}

}  // namespace

bool plan_trampolines(MethodContext* mc) {
    if (mc->trampoline_state == 0) mc->trampoline_state = build_plan(mc) ? 1 : 2;
    return mc->trampoline_state == 1;
}

bool choose_trampoline(MethodContext* mc, int32_t k) {
    const TrampolinePlan* plan = mc->class_context->scratch.trampoline_plan;
    const WideningState* ws = mc->class_context->scratch.widening;
    const CodeSite branch = mc->sites[k];
    int32_t frame = frame_index(plan, branch.target);
    if (frame < 0) return false;
    bool uninitialized = plan->frames[frame].uninitialized != 0;
    int64_t from = settling_site_offset(mc, k);

    int32_t chosen = -1;
    int64_t nearest = INT64_MAX;
    for (int32_t t = ws->last_to_target[frame]; t >= 0; t = ws->trampolines[t].next_to_target) {
        if (!may_serve(branch, uninitialized, plan->places[ws->trampolines[t].place])) continue;
        int64_t distance = settling_trampoline_offset(mc, t) - from;
        if (within_reach(distance) && magnitude(distance) < nearest) {
            nearest = magnitude(distance);
            chosen = t;
        }
    }
    if (chosen < 0) {
        int32_t place = nearest_place(mc, branch, uninitialized, from);
        if (place < 0) return false;
        chosen = add_planned_trampoline(mc, place, branch.target, frame);
    }
    CodeSite& site = mc->sites[k];
    site.kind = site_via_trampoline;
    site.target_site = chosen;
    return true;
}

int32_t trampoline_of(const MethodContext* mc, int32_t k) { return mc->sites[k].target_site; }

void* reserve_items(ClassContext* cx, void* items, int32_t* capacity, int32_t count, int32_t item_size) {
    constexpr int32_t smallest = 16;
    if (count <= *capacity) return items;
    int32_t grown = *capacity < smallest ? smallest : *capacity;
    while (grown < count) grown *= 2;
    int32_t bytes = int32_t(int64_t(grown) * item_size);
    *capacity = grown;
    return items ? reallocate(cx, items, bytes) : allocate(cx, bytes);
}

void release_trampoline_plan(ClassContext* cx) {
    TrampolinePlan* plan = cx->scratch.trampoline_plan;
    if (!plan) return;
    for (void* block : {static_cast<void*>(plan->frames), static_cast<void*>(plan->places),
                        static_cast<void*>(plan->ranges), static_cast<void*>(plan->coverage)})
        if (block) release(cx, block);
    release(cx, plan);
    cx->scratch.trampoline_plan = nullptr;
}

}  // namespace vlx
