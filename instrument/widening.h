// The records that the settling of a method's sizes (widening.cpp) shares
// with the trampolines' plan and their choice (trampolines.cpp).
#ifndef VELLOX_WIDENING_H
#define VELLOX_WIDENING_H

#include <stdint.h>

#include "vellox_internal.h"

namespace vlx {

// The reach of a 16-bit branch offset.
inline constexpr int32_t shortest_distance = -32768;
inline constexpr int32_t longest_distance = 32767;
inline bool within_reach(int64_t distance) { return distance >= shortest_distance && distance <= longest_distance; }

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
    // By input offset (0 .. code_length): how many exception ranges would
    // cover a trampoline standing there.
    int32_t* coverage;
    int32_t coverage_capacity;
};

// A trampoline while the sizes settle: the place it stands at, its rank
// among the trampolines of that place (in the order they were made, which
// is their order in the code), and its target.
struct PlannedTrampoline {
    int32_t place;           // index into the plan's places
    int32_t rank;
    int32_t target;          // input offset
    int32_t next_to_target;  // the trampoline made before it to the same target, or -1
};

// Branches wait for their next check in a ring of this many lists, one per
// count of bytes moved: a check falls due at most this many bytes ahead.
inline constexpr int32_t recheck_ring_size = 4096;

// One side of the watched spans (span_watch.cpp): the pieces grouped by
// their cut, each group sorted by the pieces' bound (a left piece's start,
// a right piece's end), and a tree of minima over the bytes each piece may
// still move by.
struct SpanPieces {
    int32_t* group_starts;  // by cut: where its group starts (slot_count + 2)
    int32_t group_starts_capacity;
    int32_t* group_watched;  // by cut: the pieces of its group that are watched
    int32_t group_watched_capacity;
    int32_t* key_starts;  // scratch of the sorting (slot_count + 2)
    int32_t key_starts_capacity;
    int32_t* branch;  // by piece: its branch's site
    int32_t branch_capacity;
    int32_t* bound;  // by piece
    int32_t bound_capacity;
    int32_t* scratch;
    int32_t scratch_capacity;
    int32_t* piece_of;  // by site: its piece on this side, or -1
    int32_t piece_of_capacity;
    int64_t* minimum;  // the tree, bottom up: 2 size nodes, the leaves at size ..
    int32_t minimum_capacity;
    int64_t* pending;  // what was added over each node's leaves
    int32_t pending_capacity;
    int32_t count;
    int32_t size;  // the tree's leaves: a power of two, at least count
};

// The state of the settling, kept with the call's scratch (see widening.cpp).
// The code is a row of slots: the sites, and with trampolines one slot per
// place (behind the sites that end at or in front of it), which holds the
// bytes of the trampolines standing there. A tree of sums over the slots'
// bytes answers where any slot stands now.
struct WideningState {
    int32_t* sums;  // Fenwick tree over the slots' bytes, 1-based
    int32_t sums_capacity;
    int32_t slot_count;
    int32_t* site_slots;  // by site
    int32_t site_slots_capacity;
    int32_t* target_slots;  // by site, for a short branch: the last slot whose end is at most its target
    int32_t target_slots_capacity;
    int32_t* place_slots;  // by place
    int32_t place_slots_capacity;
    int32_t* place_loads;  // by place: trampolines standing there
    int32_t place_loads_capacity;
    PlannedTrampoline* trampolines;
    int32_t trampoline_count;
    int32_t trampolines_capacity;
    int32_t* last_to_target;  // by the target's frame in the plan: the last trampoline made to it, or -1
    int32_t last_to_target_capacity;
    int32_t* trampoline_order;  // scratch of the final step: trampolines by place, then their new sites
    int32_t trampoline_order_capacity;
    int32_t* ring;  // recheck_ring_size lists: the first site due at each count of bytes moved, or -1
    int32_t ring_capacity;
    int32_t* next_due;  // by site: the next site in its list, or -1
    int32_t next_due_capacity;
    int64_t checked_to;  // every check due at fewer bytes moved than this is done
    int32_t* switches;  // the switch sites, in order
    int32_t switch_count;
    int32_t switches_capacity;
    // The bytes by which sizes have changed so far, summed without their
    // sign: no distance has changed by more since a branch was checked.
    int64_t moved;
    int32_t routes_left;
    uint8_t with_trampolines;
    // Branches woken by changes outside their spans are watched by their
    // spans instead (span_watch.cpp): by site, the distance and the bytes
    // moved at the last check, and whether it is watched; the two sides of
    // pieces (laid out at the first watch); the branches whose watch ran
    // out, to be checked.
    int32_t* last_distance;
    int32_t last_distance_capacity;
    int64_t* last_moved;
    int32_t last_moved_capacity;
    uint8_t* watched;  // by site
    int32_t watched_capacity;
    uint8_t spans_open;
    SpanPieces left_pieces;
    SpanPieces right_pieces;
    int32_t* fired;
    int32_t fired_count;
    int32_t fired_capacity;
    // The sites that may need a change, a heap lowest first: the switches
    // that may need new padding, and in the settling in order (methods with
    // switches) the branches too; whether each site is in it.
    int32_t* candidates;
    int32_t candidate_count;
    int32_t candidates_capacity;
    uint8_t* queued;  // by site
    int32_t queued_capacity;
};

// ---- settling (widening.cpp), for the trampolines' choice ----

// The new offset of site k's opcode, of a new trampoline at a place (behind
// those that stand there already), and of a planned trampoline.
int64_t settling_site_offset(const MethodContext* mc, int32_t k);
int64_t settling_place_offset(const MethodContext* mc, int32_t place);
int64_t settling_trampoline_offset(const MethodContext* mc, int32_t trampoline);
// A new trampoline at a place to the target whose frame is the plan's
// target_frame, moving every slot behind it; its index.
int32_t add_planned_trampoline(MethodContext* mc, int32_t place, int32_t target, int32_t target_frame);

// ---- watched spans (span_watch.cpp), for the settling ----

// Watches the short branch of site k until the bytes moved inside its span
// may exceed `spare`; then it is added to the state's fired branches.
void watch_span(MethodContext* mc, int32_t k, int64_t spare);
void unwatch_span(MethodContext* mc, int32_t k);
// The bytes of a slot changed by `bytes` (without sign).
void note_span_move(MethodContext* mc, int32_t slot, int32_t bytes);
void release_span_pieces(ClassContext* cx, SpanPieces* pieces);

// ---- trampolines (trampolines.cpp), for the settling ----

// The index of the plan's frame at input offset `offset`, or -1.
int32_t frame_index(const TrampolinePlan* plan, int32_t offset);
// The index of the plan's first place at or behind input offset o
// (place_count for none).
int32_t first_place_from(const TrampolinePlan* plan, int32_t o);

// Builds the method's plan on the first call; whether the method can have
// trampolines.
bool plan_trampolines(MethodContext* mc);
// Sends the conditional branch of site k through a planned trampoline
// within its reach, an existing one or a new one: its kind becomes
// site_via_trampoline and its target_site the trampoline's index. False
// when there is none.
bool choose_trampoline(MethodContext* mc, int32_t k);

}  // namespace vlx

#endif  // VELLOX_WIDENING_H
