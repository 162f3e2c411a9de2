// Settling a method's sizes: every short branch either reaches or widens
// (or, with trampolines, goes through one), every switch takes the padding
// of its new offset, until nothing needs to change; then the sites receive
// their shifts and the trampolines their sites, and the code is written.
//
// The cost stays near the length of the code, whatever the code:
// - Where a site stands now is a prefix sum over a tree of the slots'
//   bytes (the sites, and the places where trampolines stand), so a change
//   costs the logarithm of the slots, not a pass over all that lie behind.
// - A branch is checked again only once the sizes may have moved it out of
//   its reach: checked with s bytes to spare, it cannot leave the reach
//   before the sizes have changed by more than s bytes in all. So the
//   branches wait in lists by the bytes moved at which they fall due, and
//   the lists are taken in order as the sizes move; a cascade of changes
//   inside a branch's span brings it up exactly when it may overflow, and
//   the lists cost no more than the bytes moved. The first check of every
//   branch takes the shifts the sites hold, in one pass.
// - A switch's padding depends on its offset alone, and once a switch is
//   padded its end lies at the same offset modulo 4 whatever stands in
//   front of it: a change can only alter the padding of the first switch
//   behind it. Those switches are brought to their padding, lowest first,
//   once the branches are quiet.
// - Trampolines are planned at their places (slots of their own from the
//   start, so nothing is inserted while the sizes settle) and become sites
//   once, at the end.
//
// Without switches the branches that widen are the same in any order of
// the checks (a widening only lengthens the distances that span it), so
// the outcome is the one of the widening passes in order. A switch can
// shorten a distance, which makes the order matter: a method with switches
// settles in the order of the passes (widen_in_order, below).
#include <string.h>

#include "widening.h"

#include "opcodes.h"

namespace vlx {

namespace {

// Routes a method may take before its branches are inverted instead: each
// branch takes a few at most, so only a method whose sizes never settle
// reaches it. The lists of checks, not this cap, bound the work.
constexpr int32_t routes_per_branch = 4;

WideningState* state_of(const MethodContext* mc) { return mc->class_context->scratch.widening; }


// ---- the tree of sums over the slots ----

// The bytes of slots 0 .. slot (none for slot -1).
int32_t sum_through(const WideningState* ws, int32_t slot) {
    int32_t sum = 0;
    for (int32_t i = slot + 1; i > 0; i -= i & -i) sum += ws->sums[i];
    return sum;
}

// ---- the candidates: sites that may need a change, lowest first ----

void push_candidate(ClassContext* cx, WideningState* ws, int32_t k) {
    if (ws->queued[k]) return;
    ws->queued[k] = 1;
    reserve(cx, ws->candidates, &ws->candidates_capacity, ws->candidate_count + 1);
    int32_t* heap = ws->candidates;
    int32_t i = ws->candidate_count++;
    for (; i > 0 && heap[(i - 1) / 2] > k; i = (i - 1) / 2) heap[i] = heap[(i - 1) / 2];
    heap[i] = k;
}

int32_t pop_candidate(WideningState* ws) {
    int32_t* heap = ws->candidates;
    int32_t top = heap[0];
    int32_t last = heap[--ws->candidate_count];
    int32_t count = ws->candidate_count;
    int32_t i = 0;
    for (;;) {
        int32_t child = 2 * i + 1;
        if (child >= count) break;
        if (child + 1 < count && heap[child + 1] < heap[child]) ++child;
        if (last <= heap[child]) break;
        heap[i] = heap[child];
        i = child;
    }
    heap[i] = last;
    ws->queued[top] = 0;
    return top;
}

// The first switch behind slot `slot`, as an index into the state's list.
int32_t first_switch_behind(const WideningState* ws, int32_t slot) {
    int32_t low = 0, high = ws->switch_count;
    while (low < high) {
        int32_t middle = low + (high - low) / 2;
        if (ws->site_slots[ws->switches[middle]] <= slot)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// Changes the bytes of a slot, and notes how far the sizes have moved, for
// the watched spans too, and which switch may need new padding: the first
// behind the slot. The ones behind that switch keep theirs: a switch's end
// lies at the same offset modulo 4 whatever stands in front of it, once
// it is padded for its offset.
void move_slot(MethodContext* mc, int32_t slot, int32_t delta) {
    WideningState* ws = state_of(mc);
    for (int32_t i = slot + 1; i <= ws->slot_count; i += i & -i) ws->sums[i] += delta;
    int32_t bytes = delta < 0 ? -delta : delta;
    ws->moved += bytes;
    int32_t behind = first_switch_behind(ws, slot);
    if (behind < ws->switch_count) push_candidate(mc->class_context, ws, ws->switches[behind]);
    note_span_move(mc, slot, bytes);
}

void set_site_growth(MethodContext* mc, int32_t k, int32_t growth) {
    CodeSite& site = mc->sites[k];
    int32_t delta = growth - site.growth;
    site.growth = int8_t(growth);
    if (growth == conditional_growth) mc->conditional_widened = 1;
    move_slot(mc, state_of(mc)->site_slots[k], delta);
}

int64_t new_branch_target(const MethodContext* mc, int32_t k) {
    const WideningState* ws = state_of(mc);
    return int64_t(mc->sites[k].target) + sum_through(ws, ws->target_slots[k]);
}

// ---- the branches waiting for their next check ----

// A check of site k due once the sizes have moved by `due` bytes in all; a
// check that would fall due past the ring's reach comes sooner (which only
// costs a check).
void put_recheck(WideningState* ws, int64_t due, int32_t k) {
    int64_t latest = ws->checked_to + recheck_ring_size - 1;
    int32_t list = int32_t((due < latest ? due : latest) & (recheck_ring_size - 1));
    ws->next_due[k] = ws->ring[list];
    ws->ring[list] = k;
}

// The distance of the short branch of site k under the shifts the sites
// hold, before the settling moves anything.
int64_t distance_by_shifts(const CodeSite* sites, int32_t k) {
    const CodeSite& site = sites[k];
    return int64_t(site.target) + sites[site.target_site].shift - (int64_t(site.offset) + sites[k - 1].shift);
}

// The bytes a distance may still grow by and stay within the 16-bit reach;
// negative when it is out.
int64_t spare_reach(int64_t distance) {
    return distance >= 0 ? longest_distance - distance : distance - shortest_distance;
}

// Site k reaches over `distance`: it waits until the sizes have moved by
// more than the bytes it has to spare. A short branch whose distance moved
// by less than half of what the sizes moved since its last check is being
// woken by changes outside its span: it is watched by its span instead.
void schedule(MethodContext* mc, int32_t k, int64_t distance) {
    WideningState* ws = state_of(mc);
    int64_t spare = spare_reach(distance);
    int64_t change = distance - ws->last_distance[k];
    bool woken_from_outside = 2 * (change < 0 ? -change : change) < ws->moved - ws->last_moved[k];
    ws->last_distance[k] = int32_t(distance);
    ws->last_moved[k] = ws->moved;
    if (spare >= 0 && woken_from_outside && mc->sites[k].kind == site_short_branch) {
        ws->watched[k] = 1;
        watch_span(mc, k, spare);
        return;
    }
    put_recheck(ws, spare < 0 ? ws->moved : ws->moved + spare + 1, k);
}

// ---- the state of one method ----

// Lays out the slots (the sites, with trampolines the places among them)
// with the bytes the sites have now, and puts every short branch that has
// not widened up for a check.
void open_state(MethodContext* mc, bool with_trampolines) {
    ClassContext* cx = mc->class_context;
    if (!cx->scratch.widening)
        cx->scratch.widening = static_cast<WideningState*>(allocate_zeroed(cx, int32_t(sizeof(WideningState))));
    WideningState* ws = cx->scratch.widening;
    const TrampolinePlan* plan = with_trampolines ? cx->scratch.trampoline_plan : nullptr;
    const CodeSite* sites = mc->sites;
    int32_t site_count = mc->site_count;
    int32_t place_count = plan ? plan->place_count : 0;
    ws->with_trampolines = uint8_t(with_trampolines);
    ws->slot_count = site_count + place_count;
    reserve(cx, ws->sums, &ws->sums_capacity, ws->slot_count + 1);
    reserve(cx, ws->site_slots, &ws->site_slots_capacity, site_count);
    reserve(cx, ws->target_slots, &ws->target_slots_capacity, site_count);
    reserve(cx, ws->place_slots, &ws->place_slots_capacity, place_count + 1);
    reserve(cx, ws->place_loads, &ws->place_loads_capacity, place_count + 1);

    // A place's slot lies behind the sites that end at or in front of it.
    int32_t slot = 0;
    int32_t place = 0;
    ws->sums[0] = 0;
    for (int32_t k = 0; k < site_count; ++k) {
        for (; place < place_count && plan->places[place] < sites[k].end; ++place) {
            ws->place_slots[place] = slot;
            ws->place_loads[place] = 0;
            ws->sums[++slot] = 0;
        }
        ws->site_slots[k] = slot;
        ws->sums[++slot] = int32_t(sites[k].injected) + sites[k].growth;
    }
    for (; place < place_count; ++place) {
        ws->place_slots[place] = slot;
        ws->place_loads[place] = 0;
        ws->sums[++slot] = 0;
    }
    // The tree built from the slots' bytes in one pass.
    for (int32_t i = 1; i <= ws->slot_count; ++i) {
        int32_t parent = i + (i & -i);
        if (parent <= ws->slot_count) ws->sums[parent] += ws->sums[i];
    }

    ws->trampoline_count = 0;
    if (plan) {
        reserve(cx, ws->last_to_target, &ws->last_to_target_capacity, plan->frame_count + 1);
        for (int32_t f = 0; f < plan->frame_count; ++f) ws->last_to_target[f] = -1;
    }
    ws->switch_count = 0;
    ws->moved = 0;
    ws->checked_to = 0;
    reserve(cx, ws->ring, &ws->ring_capacity, recheck_ring_size);
    for (int32_t list = 0; list < recheck_ring_size; ++list) ws->ring[list] = -1;
    reserve(cx, ws->next_due, &ws->next_due_capacity, site_count);
    reserve(cx, ws->last_distance, &ws->last_distance_capacity, site_count);
    reserve(cx, ws->last_moved, &ws->last_moved_capacity, site_count);
    reserve(cx, ws->watched, &ws->watched_capacity, site_count);
    memset(ws->watched, 0, size_t(site_count));
    ws->spans_open = 0;
    ws->fired_count = 0;
    int32_t branches = 0;
    for (int32_t k = 1; k < site_count; ++k) {
        const CodeSite& site = sites[k];
        if (site.kind == site_switch) {
            reserve(cx, ws->switches, &ws->switches_capacity, ws->switch_count + 1);
            ws->switches[ws->switch_count++] = k;
        }
        if (site.kind != site_short_branch) continue;
        branches += 1;
        // The target takes the bytes of the place that stands there too.
        int32_t target_slot = ws->site_slots[site.target_site];
        if (plan) {
            // The last place at or in front of the target, or -1.
            int32_t at = first_place_from(plan, site.target + 1) - 1;
            if (at >= 0 && ws->place_slots[at] > target_slot) target_slot = ws->place_slots[at];
        }
        ws->target_slots[k] = target_slot;
    }
    // The first check from the shifts the sites hold (those of the tree, as
    // nothing has moved yet): most branches reach, and wait. Put in from
    // the last, so that those out of reach are taken in code order.
    for (int32_t k = site_count - 1; k > 0; --k) {
        const CodeSite& site = sites[k];
        if (site.kind != site_short_branch || site.growth != 0) continue;
        int64_t distance = distance_by_shifts(sites, k);
        int64_t spare = spare_reach(distance);
        ws->last_distance[k] = int32_t(distance);
        ws->last_moved[k] = 0;
        put_recheck(ws, spare < 0 ? 0 : spare + 1, k);
    }
    reserve(cx, ws->queued, &ws->queued_capacity, site_count);
    memset(ws->queued, 0, size_t(site_count));
    ws->candidate_count = 0;
    for (int32_t i = 0; i < ws->switch_count; ++i) push_candidate(cx, ws, ws->switches[i]);
    ws->routes_left = routes_per_branch * branches;
}

// Sends the conditional branch of site k through a trampoline; where none
// serves it (or the routes are used up), inverts it over a goto_w as
// without stack maps, and the method keeps its input code.
void route(MethodContext* mc, int32_t k) {
    WideningState* ws = state_of(mc);
    if (ws->routes_left-- > 0 && choose_trampoline(mc, k)) {
        schedule(mc, k, settling_trampoline_offset(mc, mc->sites[k].target_site) - settling_site_offset(mc, k));
        return;
    }
    mc->sites[k].kind = site_short_branch;
    set_site_growth(mc, k, conditional_growth);
}

// Checks the branch of site k. False when a method without trampolines so
// far finds that it needs them: the settling starts again with them.
bool check_branch(MethodContext* mc, int32_t k) {
    const CodeSite& site = mc->sites[k];
    int64_t from = settling_site_offset(mc, k);
    if (site.kind == site_via_trampoline) {
        int64_t distance = settling_trampoline_offset(mc, site.target_site) - from;
        if (within_reach(distance))
            schedule(mc, k, distance);
        else
            route(mc, k);
        return true;
    }
    int64_t distance = new_branch_target(mc, k) - from;
    if (within_reach(distance)) {
        schedule(mc, k, distance);
    } else if (is_unconditional(site.opcode)) {
        set_site_growth(mc, k, unconditional_growth);
    } else if (state_of(mc)->with_trampolines) {
        route(mc, k);
    } else {
        if (plan_trampolines(mc)) return false;
        set_site_growth(mc, k, conditional_growth);
    }
    return true;
}

// Brings the switches that may need it to the padding of their new
// offsets, lowest first; a change puts the first switch behind it among
// them.
void pad_switches(MethodContext* mc) {
    WideningState* ws = state_of(mc);
    while (ws->candidate_count > 0) {
        int32_t k = pop_candidate(ws);
        const CodeSite& site = mc->sites[k];
        int32_t growth = switch_padding(settling_site_offset(mc, k)) - switch_padding(site.offset);
        if (growth != site.growth) set_site_growth(mc, k, growth);
    }
}

// Checks the branches that are due and pads the switches until neither
// changes anything. False as check_branch.
bool run_checks(MethodContext* mc) {
    WideningState* ws = state_of(mc);
    for (;;) {
        // The lists up to the bytes moved so far, each until it is empty:
        // a check may put its site back into the list being emptied.
        for (; ws->checked_to <= ws->moved; ++ws->checked_to) {
            int32_t* list = &ws->ring[ws->checked_to & (recheck_ring_size - 1)];
            while (*list >= 0 || ws->fired_count > 0) {
                // The watched branches whose span moved by more than they
                // had to spare first: they are checked before anything else
                // moves.
                int32_t k;
                if (ws->fired_count > 0) {
                    k = ws->fired[--ws->fired_count];
                    if (!ws->watched[k]) continue;  // its other piece ran out too
                    ws->watched[k] = 0;
                    unwatch_span(mc, k);
                } else {
                    k = *list;
                    *list = ws->next_due[k];
                }
                if (!check_branch(mc, k)) return false;
                // A branch inverted in a method with stack maps: the method
                // keeps its input code, whatever the other sizes become.
                if (ws->with_trampolines && mc->conditional_widened) return true;
            }
        }
        if (ws->candidate_count == 0) return true;
        pad_switches(mc);
    }
}

// Every site's shift from the bytes of the sites up to it.
void write_shifts(MethodContext* mc) {
    CodeSite* sites = mc->sites;
    uint32_t shift = 0;
    for (int32_t k = 0; k < mc->site_count; ++k) {
        shift += uint32_t(int32_t(sites[k].injected) + sites[k].growth);
        sites[k].shift = shift;
    }
    sites[mc->site_count].shift = shift;
    mc->lookup_site = 0;
}

CodeSite trampoline_site(int32_t place, int32_t target) {
    CodeSite site{};
    site.offset = place;
    site.end = place;
    site.target = target;
    site.kind = site_trampoline;
    site.injected = uint8_t(trampoline_length);
    site.opcode = op_goto_w;
    return site;
}

// Gives the planned trampolines their sites: at each place, behind the
// sites that end there, in the order they were made; then every site its
// shift, every branch and trampoline its target's site, every branch
// through a trampoline that trampoline's site.
void place_trampolines(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    WideningState* ws = state_of(mc);
    const TrampolinePlan* plan = cx->scratch.trampoline_plan;
    int32_t count = ws->trampoline_count;
    int32_t site_count = mc->site_count;
    if (count == 0) {
        write_shifts(mc);
        return;
    }
    reserve_sites(cx, site_count + count + 1);
    reserve(cx, ws->trampoline_order, &ws->trampoline_order_capacity, 2 * count);
    int32_t* order = ws->trampoline_order;  // by place and rank
    int32_t* new_sites = order + count;     // by trampoline
    // The place slots have served: they now hold where each place's
    // trampolines start in `order`.
    int32_t start = 0;
    for (int32_t place = 0; place < plan->place_count; ++place) {
        ws->place_slots[place] = start;
        start += ws->place_loads[place];
    }
    for (int32_t t = 0; t < count; ++t) {
        const PlannedTrampoline& trampoline = ws->trampolines[t];
        order[ws->place_slots[trampoline.place] + trampoline.rank] = t;
    }

    // From the back, so that every site moves once, to where it ends up;
    // the site slots have served too, and now hold the sites' new indexes.
    int32_t* moved_to = ws->site_slots;
    CodeSite* sites = mc->sites;
    int32_t to = site_count + count;
    sites[to] = sites[site_count];  // the sentinel
    int32_t place = plan->place_count - 1;
    for (int32_t i = site_count - 1; i >= 0; --i) {
        for (; place >= 0 && plan->places[place] >= sites[i].end; --place) {
            for (int32_t rank = ws->place_loads[place] - 1; rank >= 0; --rank) {
                int32_t t = order[ws->place_slots[place] + rank];
                sites[--to] = trampoline_site(plan->places[place], ws->trampolines[t].target);
                new_sites[t] = to;
            }
        }
        sites[--to] = sites[i];
        moved_to[i] = to;
    }

    mc->site_count = site_count + count;
    mc->trampoline_count = count;
    write_shifts(mc);
    // A short branch's target site moved with it, and at most the
    // trampolines behind it stand between it and its target.
    for (int32_t k = 1; k < mc->site_count; ++k) {
        CodeSite& site = sites[k];
        if (site.kind == site_short_branch)
            site.target_site = find_site_near(mc, moved_to[site.target_site], site.target);
        else if (site.kind == site_trampoline)
            site.target_site = find_site(sites, 0, mc->site_count, site.target);
        else if (site.kind == site_via_trampoline)
            site.target_site = new_sites[site.target_site];
    }
}

// ---- the settling in order, for methods with switches ----
//
// The widening passes in order change, each time, the lowest site that
// needs a change; with switches, whose padding can shorten a distance,
// which branches widen depends on that order. The same order at the cost
// of the rest: a site that may need a change is a candidate, in a heap by
// its index, and only the lowest is looked at. Every other site is known
// to need none: a branch waits as in the other settling, by the bytes
// moved or watched by its span, and comes back as a candidate once the
// sizes or its span moved by more than it had to spare; a switch becomes
// one when a site in front of it, behind the switch before it, changes.

// Site k's new growth, and what it makes candidates: the watched branches
// whose spans it moved beyond their spare (move_slot put the first switch
// behind it among them).
void change_in_order(MethodContext* mc, int32_t k, int32_t growth) {
    WideningState* ws = state_of(mc);
    set_site_growth(mc, k, growth);
    while (ws->fired_count > 0) push_candidate(mc->class_context, ws, ws->fired[--ws->fired_count]);
}

// False when a conditional branch needs trampolines and the method can
// have them: the settling then starts again with them.
bool settle_in_order(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    open_state(mc, false);
    WideningState* ws = state_of(mc);
    CodeSite* sites = mc->sites;
    for (;;) {
        // The branches whose check fell due join the candidates.
        for (; ws->checked_to <= ws->moved; ++ws->checked_to) {
            int32_t* list = &ws->ring[ws->checked_to & (recheck_ring_size - 1)];
            for (; *list >= 0; *list = ws->next_due[*list]) push_candidate(cx, ws, *list);
        }
        if (ws->candidate_count == 0) return true;
        int32_t k = pop_candidate(ws);
        if (sites[k].kind == site_switch) {
            int32_t growth = switch_padding(settling_site_offset(mc, k)) - switch_padding(sites[k].offset);
            if (growth != sites[k].growth) change_in_order(mc, k, growth);
            continue;
        }
        if (ws->watched[k]) {
            ws->watched[k] = 0;
            unwatch_span(mc, k);
        }
        if (sites[k].kind != site_short_branch || sites[k].growth != 0) continue;
        int64_t distance = new_branch_target(mc, k) - settling_site_offset(mc, k);
        if (within_reach(distance)) {
            schedule(mc, k, distance);
        } else if (is_unconditional(sites[k].opcode)) {
            change_in_order(mc, k, unconditional_growth);
        } else {
            if (plan_trampolines(mc)) return false;
            change_in_order(mc, k, conditional_growth);
        }
    }
}

}  // namespace

namespace {

// Settles a method whose new code stays within a 16-bit distance whatever
// its switches' padding (each grows by 3 bytes at most): no branch can
// leave its reach, so the passes in order only pad each switch for its new
// offset, which moves what lies behind it. True when that is the case, with
// the shifts written.
bool pad_short_method(MethodContext* mc) {
    CodeSite* sites = mc->sites;
    int32_t switches = 0;
    for (int32_t k = 1; k < mc->site_count; ++k) switches += sites[k].kind == site_switch;
    int64_t longest = int64_t(mc->code_length) + sites[mc->site_count - 1].shift + 3 * int64_t(switches);
    if (longest > longest_distance) return false;
    uint32_t shift = sites[0].shift;
    for (int32_t k = 1; k < mc->site_count; ++k) {
        CodeSite& site = sites[k];
        if (site.kind == site_switch)
            site.growth = int8_t(switch_padding(int64_t(site.offset) + shift) - switch_padding(site.offset));
        shift += uint32_t(int32_t(site.injected) + site.growth);
        site.shift = shift;
    }
    sites[mc->site_count].shift = shift;
    mc->lookup_site = 0;
    return true;
}

}  // namespace

void widen_in_order(MethodContext* mc) {
    if (pad_short_method(mc)) return;
    bool settled = settle_in_order(mc);
    write_shifts(mc);
    if (!settled) settle_with_trampolines(mc);
}

int64_t settling_site_offset(const MethodContext* mc, int32_t k) {
    const WideningState* ws = state_of(mc);
    return int64_t(mc->sites[k].offset) + sum_through(ws, ws->site_slots[k] - 1);
}

int64_t settling_place_offset(const MethodContext* mc, int32_t place) {
    const WideningState* ws = state_of(mc);
    return int64_t(mc->class_context->scratch.trampoline_plan->places[place]) + sum_through(ws, ws->place_slots[place]);
}

int64_t settling_trampoline_offset(const MethodContext* mc, int32_t trampoline) {
    const WideningState* ws = state_of(mc);
    const PlannedTrampoline& t = ws->trampolines[trampoline];
    return int64_t(mc->class_context->scratch.trampoline_plan->places[t.place]) +
           sum_through(ws, ws->place_slots[t.place] - 1) + int64_t(trampoline_length) * t.rank;
}

int32_t add_planned_trampoline(MethodContext* mc, int32_t place, int32_t target, int32_t target_frame) {
    WideningState* ws = state_of(mc);
    reserve(mc->class_context, ws->trampolines, &ws->trampolines_capacity, ws->trampoline_count + 1);
    int32_t t = ws->trampoline_count++;
    ws->trampolines[t] =
        PlannedTrampoline{place, ws->place_loads[place]++, target, ws->last_to_target[target_frame]};
    ws->last_to_target[target_frame] = t;
    move_slot(mc, ws->place_slots[place], trampoline_length);
    return t;
}

namespace {

// Whether a conditional branch is out of reach under the sites' shifts as
// they stand: then a method that can have trampolines settles with them
// from the start.
bool conditional_out_of_reach(const MethodContext* mc) {
    const CodeSite* sites = mc->sites;
    for (int32_t k = 1; k < mc->site_count; ++k) {
        const CodeSite& site = sites[k];
        if (site.kind != site_short_branch || site.growth != 0 || is_unconditional(site.opcode)) continue;
        int64_t distance = distance_by_shifts(sites, k);
        if (!within_reach(distance)) return true;
    }
    return false;
}

}  // namespace

void settle_sizes(MethodContext* mc) {
    if (conditional_out_of_reach(mc) && plan_trampolines(mc)) {
        settle_with_trampolines(mc);
        return;
    }
    open_state(mc, false);
    bool settled = run_checks(mc);
    write_shifts(mc);
    if (!settled) settle_with_trampolines(mc);
}

void settle_with_trampolines(MethodContext* mc) {
    open_state(mc, true);
    run_checks(mc);
    place_trampolines(mc);
}

const int32_t* order_by_target(MethodContext* mc, const int32_t* trampolines, int32_t count) {
    ClassContext* cx = mc->class_context;
    WideningState* ws = cx->scratch.widening;
    const TrampolinePlan* plan = cx->scratch.trampoline_plan;
    // A count of the trampolines by their target's frame, then where each
    // frame's run starts, in arrays the settling is done with. Every
    // target has a frame: the settling chose only such.
    int32_t frames = plan->frame_count;
    reserve(cx, ws->trampoline_order, &ws->trampoline_order_capacity, 2 * count);
    reserve(cx, ws->last_to_target, &ws->last_to_target_capacity, frames + 1);
    int32_t* starts = ws->last_to_target;
    int32_t* frame_of = ws->trampoline_order + count;
    for (int32_t f = 0; f <= frames; ++f) starts[f] = 0;
    for (int32_t i = 0; i < count; ++i) {
        frame_of[i] = frame_index(plan, mc->sites[trampolines[i]].target);
        if (frame_of[i] < 0) VLX_FATAL(cx, "Trampoline without its target's frame");
        starts[frame_of[i] + 1] += 1;
    }
    for (int32_t f = 1; f <= frames; ++f) starts[f] += starts[f - 1];
    for (int32_t i = 0; i < count; ++i) ws->trampoline_order[starts[frame_of[i]]++] = i;
    return ws->trampoline_order;
}

void release_widening_state(ClassContext* cx) {
    WideningState* ws = cx->scratch.widening;
    if (!ws) return;
    void* blocks[] = {ws->sums,           ws->site_slots,     ws->target_slots, ws->place_slots,
                      ws->place_loads,    ws->trampolines,    ws->last_to_target, ws->trampoline_order,
                      ws->ring,           ws->next_due,       ws->switches,       ws->last_distance, ws->last_moved,
                      ws->watched,        ws->fired,          ws->candidates,     ws->queued};
    for (void* block : blocks)
        if (block) release(cx, block);
    release_span_pieces(cx, &ws->left_pieces);
    release_span_pieces(cx, &ws->right_pieces);
    release(cx, ws);
    cx->scratch.widening = nullptr;
}

}  // namespace vlx
