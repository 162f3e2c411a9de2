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
// trampolines are sites like every other (offset and end at their place,
// moving every offset behind them), so they take part in the widening until
// nothing changes; a branch whose trampoline falls out of reach takes
// another, and the one it leaves stays, unused but valid. A branch that
// finds none is inverted as in a method without stack maps, and the method
// keeps its input code.
#include <string.h>

#include "byte_cursor.h"
#include "instruction_length.h"
#include "opcodes.h"
#include "vellox_internal.h"

namespace vlx {

// What a method with trampolines keeps of its code: the input offsets of its
// frames in order (and whether each holds uninitialized objects), the places
// where a trampoline may stand, in order, and the exception ranges.
struct PlannedFrame {
    int32_t offset;
    uint8_t uninitialized;
};

struct TrampolinePlan {
    PlannedFrame* frames;
    int32_t frame_count;
    int32_t frame_capacity;
    int32_t* places;
    int32_t place_count;
    int32_t place_capacity;
    int32_t* ranges;  // start_pc, end_pc pairs
    int32_t range_count;
    int32_t range_capacity;
};

namespace {

constexpr int32_t shortest_distance = -32768;
constexpr int32_t longest_distance = 32767;
// Routes a method may take before its branches are inverted instead: each
// branch takes a few at most, so only a method whose sizes never settle
// reaches it.
constexpr int32_t routes_per_branch = 4;

template <typename T>
void reserve(ClassContext* cx, T*& items, int32_t* capacity, int32_t count) {
    items = static_cast<T*>(reserve_items(cx, items, capacity, count, int32_t(sizeof(T))));
}

// Whether control never falls through behind the instruction at offset p
// (wide ret included).
bool ends_control_at(const uint8_t* code, int32_t p) {
    uint32_t opcode = code[p];
    return ends_control(opcode == op_wide ? code[p + 1] : opcode);
}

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

bool covered_by_range(const TrampolinePlan* plan, int32_t p) {
    for (int32_t i = 0; i < plan->range_count; ++i)
        if (plan->ranges[2 * i] < p && p <= plan->ranges[2 * i + 1]) return true;
    return false;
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
            !covered_by_range(plan, next)) {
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
    find_places(mc, plan);
    return !cx->input.malformed;
}

bool within_reach(int64_t distance) { return distance >= shortest_distance && distance <= longest_distance; }

// Whether a trampoline at input offset p may serve the branch (direction
// and uninitialized objects; see the top of the file).
bool may_serve(const CodeSite& branch, bool uninitialized, int32_t p) {
    if (branch.target <= branch.offset) return true;
    return p >= branch.end && (!uninitialized || p <= branch.target);
}

// Inserts a trampoline to `target` at input offset p, behind the sites that
// end there, and returns its site.
int32_t insert_trampoline(MethodContext* mc, int32_t p, int32_t target) {
    reserve_site(mc);
    CodeSite* sites = mc->sites;
    int32_t i = find_site(sites, 0, mc->site_count, p) + 1;
    memmove(&sites[i + 1], &sites[i], size_t(mc->site_count + 1 - i) * sizeof(CodeSite));  // the sentinel too
    mc->site_count += 1;
    CodeSite& site = sites[i];
    site.offset = p;
    site.end = p;
    site.shift = sites[i - 1].shift + uint32_t(trampoline_length);
    site.target = target;
    site.kind = site_trampoline;
    site.growth = 0;
    site.injected = uint8_t(trampoline_length);
    site.opcode = op_goto_w;
    for (int32_t j = i + 1; j <= mc->site_count; ++j) sites[j].shift += uint32_t(trampoline_length);
    // Every target behind the new site may now take its shift.
    for (int32_t j = 1; j < mc->site_count; ++j)
        if (sites[j].kind == site_short_branch || sites[j].kind == site_trampoline)
            sites[j].target_site = find_site(sites, 0, mc->site_count, sites[j].target);
    mc->lookup_site = 0;
    mc->trampoline_count += 1;
    return i;
}

// Sends the branch of site k through a trampoline within its reach. False
// when there is none.
bool route_through_trampoline(MethodContext* mc, int32_t k) {
    const TrampolinePlan* plan = mc->class_context->scratch.trampoline_plan;
    CodeSite* sites = mc->sites;
    const CodeSite branch = sites[k];
    int32_t frame = frame_index(plan, branch.target);
    if (frame < 0) return false;
    bool uninitialized = plan->frames[frame].uninitialized != 0;
    int64_t from = new_site_offset(sites, k);

    int32_t chosen = -1;
    int64_t nearest = INT64_MAX;
    for (int32_t j = 1; j < mc->site_count; ++j) {
        if (sites[j].kind != site_trampoline || sites[j].target != branch.target) continue;
        if (!may_serve(branch, uninitialized, sites[j].offset)) continue;
        int64_t distance = int64_t(new_site_offset(sites, j)) - from;
        if (within_reach(distance) && (distance < 0 ? -distance : distance) < nearest) {
            nearest = distance < 0 ? -distance : distance;
            chosen = sites[j].offset;
        }
    }
    if (chosen < 0) {
        for (int32_t i = 0; i < plan->place_count; ++i) {
            int32_t p = plan->places[i];
            if (!may_serve(branch, uninitialized, p)) continue;
            // A trampoline in front of the branch moves the branch as well.
            int64_t at = int64_t(p) + sites[find_site_near(mc, k, p)].shift;
            int64_t distance = at - from - (p <= branch.offset ? trampoline_length : 0);
            if (within_reach(distance) && (distance < 0 ? -distance : distance) < nearest) {
                nearest = distance < 0 ? -distance : distance;
                chosen = p;
            }
        }
        if (chosen < 0) return false;
        if (insert_trampoline(mc, chosen, branch.target) <= k) k += 1;
    }
    sites = mc->sites;
    sites[k].kind = site_via_trampoline;
    sites[k].target_site = chosen;
    return true;
}

bool reaches_its_trampoline(const MethodContext* mc, int32_t k) {
    int64_t distance = int64_t(new_site_offset(mc->sites, trampoline_of(mc, k))) - new_site_offset(mc->sites, k);
    return within_reach(distance);
}

// Inverts the branch of site k over a goto_w, as without stack maps.
void invert_branch(MethodContext* mc, int32_t k) {
    CodeSite& site = mc->sites[k];
    site.kind = site_short_branch;
    site.target_site = find_site(mc->sites, 0, mc->site_count, site.target);
    change_growth(mc, k, conditional_growth);
}

// The widening passes with trampolines: every site checked in order, and
// the check started again from the first after every change.
void settle_with_trampolines(MethodContext* mc) {
    int32_t branches = 0;
    for (int32_t k = 1; k < mc->site_count; ++k) branches += mc->sites[k].kind == site_short_branch;
    int32_t routes_left = routes_per_branch * branches;
    int32_t k = 1;
    while (k < mc->site_count) {
        // A copy: a new trampoline may move the sites.
        const CodeSite site = mc->sites[k];
        bool changed = true;
        if (site.kind == site_via_trampoline) {
            if (reaches_its_trampoline(mc, k))
                changed = false;
            else if (routes_left-- <= 0 || !route_through_trampoline(mc, k))
                invert_branch(mc, k);
        } else {
            int32_t growth = growth_needed(mc->sites, k);
            if (growth == site.growth)
                changed = false;
            else if (growth != conditional_growth)
                change_growth(mc, k, growth);
            else if (routes_left-- <= 0 || !route_through_trampoline(mc, k))
                change_growth(mc, k, growth);
        }
        k = changed ? 1 : k + 1;
    }
}

}  // namespace

bool widen_with_trampolines(MethodContext* mc) {
    if (mc->trampoline_state == 0) mc->trampoline_state = build_plan(mc) ? 1 : 2;
    if (mc->trampoline_state != 1) return false;
    settle_with_trampolines(mc);
    return true;
}

int32_t trampoline_of(const MethodContext* mc, int32_t k) {
    const CodeSite* sites = mc->sites;
    int32_t p = sites[k].target_site;
    for (int32_t j = find_site(sites, 0, mc->site_count, p); j > 0 && sites[j].end == p; --j)
        if (sites[j].kind == site_trampoline && sites[j].target == sites[k].target) return j;
    VLX_FATAL(mc->class_context, "Branch without its trampoline");
}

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
                        static_cast<void*>(plan->ranges)})
        if (block) release(cx, block);
    release(cx, plan);
    cx->scratch.trampoline_plan = nullptr;
}

}  // namespace vlx
