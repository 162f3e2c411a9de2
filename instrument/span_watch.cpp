// Exact watches on the spans of short branches, for the settling of sizes
// (widening.cpp). A branch that waits by the bytes moved anywhere is
// checked again each time the sizes move by the bytes it has to spare, even
// when all of it happens outside its span; a branch a few bytes within its
// reach, while a cascade widens elsewhere, would be checked at every
// change. After a few such checks a branch is watched here instead, by the
// bytes moved inside its span alone.
//
// A span (the slots whose bytes move the branch's distance) is cut at the
// boundary b inside it with the most trailing zero bits: a left piece
// [lo, b) inside the aligned block that ends at b, a right piece [b, hi]
// inside the block that starts at b. The branch's spare bytes are shared
// between its pieces; it is checked again once the bytes moved inside one
// piece exceed its share (if neither did, the span moved by no more than
// the branch had to spare). A change at slot x lies in at most one block
// of each size ending at such a boundary and one starting at it, so it
// reaches one group of left pieces and one of right pieces per bit of x:
// the left pieces ending at b that start at or in front of x (the group's
// prefix, sorted by start), the right pieces starting at b that end at or
// behind x (the group's suffix, sorted by end). Each group takes the bytes
// as one addition over a range of a tree of minima over the pieces' shares
// left, and gives up the pieces whose share is used up.
#include "widening.h"

namespace vlx {

namespace {

constexpr int64_t unwatched = INT64_MAX / 4;

// The slots whose bytes move the distance of the short branch of site k;
// false for none.
bool branch_span(const WideningState* ws, int32_t k, int32_t* lo, int32_t* hi) {
    int32_t own = ws->site_slots[k];
    int32_t target = ws->target_slots[k];
    // The distance is the sum of the slots up to the target's less the sum
    // of those in front of the branch.
    if (target >= own) {
        *lo = own;
        *hi = target;
    } else {
        *lo = target + 1;
        *hi = own - 1;
    }
    return *lo <= *hi && *hi > 0;
}

// The boundary at which the span [lo, hi] is cut (lo < b <= hi, or lo
// itself for a span of one slot).
int32_t cut_of(int32_t lo, int32_t hi) {
    if (lo == hi) return lo;
    int32_t bit = 31 - __builtin_clz(uint32_t(lo ^ hi));
    return (hi >> bit) << bit;
}

// ---- a tree of minima with additions over ranges ----

// Bottom up, `size` leaves (a power of two): a node's minimum is the least
// of its leaves' values less what its ancestors add, and `added` what was
// added over the whole of a node's leaves.
struct MinimumTree {
    int64_t* minimum;
    int64_t* added;
    int32_t size;
};

int64_t least(int64_t a, int64_t b) { return a < b ? a : b; }

void recompute_up(MinimumTree* tree, int32_t node) {
    for (node >>= 1; node >= 1; node >>= 1)
        tree->minimum[node] = tree->added[node] + least(tree->minimum[2 * node], tree->minimum[2 * node + 1]);
}

void set_leaf(MinimumTree* tree, int32_t leaf, int64_t value) {
    int32_t node = leaf + tree->size;
    int64_t above = 0;
    for (int32_t up = node >> 1; up >= 1; up >>= 1) above += tree->added[up];
    tree->minimum[node] = value - above;
    // One path changes, and only up to the first node that keeps its minimum.
    for (node >>= 1; node >= 1; node >>= 1) {
        int64_t minimum = tree->added[node] + least(tree->minimum[2 * node], tree->minimum[2 * node + 1]);
        if (minimum == tree->minimum[node]) break;
        tree->minimum[node] = minimum;
    }
}

void add_to_node(MinimumTree* tree, int32_t node, int64_t add) {
    tree->minimum[node] += add;
    if (node < tree->size) tree->added[node] += add;
}

// Adds `add` to the leaves first .. last; every leaf whose value falls
// below 0 is set aside (a large value) and its branch added to `fired`.
void add_to_range(MethodContext* mc, MinimumTree* tree, int32_t first, int32_t last, int64_t add,
                  const int32_t* piece_branch) {
    int32_t low = first + tree->size, high = last + tree->size + 1;
    int32_t low_leaf = low, high_leaf = high - 1;
    for (; low < high; low >>= 1, high >>= 1) {
        if (low & 1) add_to_node(tree, low++, add);
        if (high & 1) add_to_node(tree, --high, add);
    }
    recompute_up(tree, low_leaf);
    recompute_up(tree, high_leaf);
    while (tree->minimum[1] < 0) {
        int32_t node = 1;
        int64_t above = 0;
        while (node < tree->size) {
            above += tree->added[node];
            node = tree->minimum[2 * node] + above < 0 ? 2 * node : 2 * node + 1;
        }
        // Left watched until its branch is checked: unwatch_span then takes
        // it out of its group's count.
        tree->minimum[node] = unwatched / 2 - above;
        recompute_up(tree, node);
        WideningState* ws = mc->class_context->scratch.widening;
        reserve(mc->class_context, ws->fired, &ws->fired_capacity, ws->fired_count + 1);
        ws->fired[ws->fired_count++] = piece_branch[node - tree->size];
    }
}

MinimumTree tree_of(SpanPieces* pieces) { return MinimumTree{pieces->minimum, pieces->pending, pieces->size}; }

// Lays out the pieces of one side (left pieces sorted by start, right ones
// by end, both grouped by their cut) for every branch that may be watched.
void lay_out(MethodContext* mc, SpanPieces* pieces, bool left) {
    ClassContext* cx = mc->class_context;
    WideningState* ws = cx->scratch.widening;
    int32_t slots = ws->slot_count;
    int32_t sites = mc->site_count;
    reserve(cx, pieces->group_starts, &pieces->group_starts_capacity, slots + 2);
    reserve(cx, pieces->group_watched, &pieces->group_watched_capacity, slots + 2);
    for (int32_t s = 0; s <= slots + 1; ++s) pieces->group_watched[s] = 0;
    reserve(cx, pieces->key_starts, &pieces->key_starts_capacity, slots + 2);
    reserve(cx, pieces->branch, &pieces->branch_capacity, sites);
    reserve(cx, pieces->bound, &pieces->bound_capacity, sites);
    reserve(cx, pieces->scratch, &pieces->scratch_capacity, sites);
    reserve(cx, pieces->piece_of, &pieces->piece_of_capacity, sites);
    // Two counting sorts: by the bound that the group is sorted by, then,
    // keeping that order, by the cut.
    int32_t* by_key = pieces->key_starts;
    int32_t* by_cut = pieces->group_starts;
    for (int32_t s = 0; s <= slots + 1; ++s) by_key[s] = by_cut[s] = 0;
    int32_t count = 0;
    for (int32_t k = 1; k < sites; ++k) {
        pieces->piece_of[k] = -1;
        int32_t lo, hi;
        if (mc->sites[k].kind != site_short_branch || !branch_span(ws, k, &lo, &hi)) continue;
        int32_t cut = cut_of(lo, hi);
        if (left && cut == lo) continue;  // a span of one slot has no left piece
        by_key[(left ? lo : hi) + 1] += 1;
        by_cut[cut + 1] += 1;
        count += 1;
    }
    for (int32_t s = 1; s <= slots + 1; ++s) by_key[s] += by_key[s - 1];
    int32_t* sorted = pieces->scratch;
    for (int32_t k = 1; k < sites; ++k) {
        int32_t lo, hi;
        if (mc->sites[k].kind != site_short_branch || !branch_span(ws, k, &lo, &hi)) continue;
        if (left && cut_of(lo, hi) == lo) continue;
        sorted[by_key[left ? lo : hi]++] = k;
    }
    for (int32_t s = 1; s <= slots + 1; ++s) by_cut[s] += by_cut[s - 1];
    // by_cut[c] is where the group of cut c starts; filled from there.
    for (int32_t s = 0; s <= slots; ++s) by_key[s] = by_cut[s];
    for (int32_t i = 0; i < count; ++i) {
        int32_t k = sorted[i];
        int32_t lo, hi;
        branch_span(ws, k, &lo, &hi);
        int32_t at = by_key[cut_of(lo, hi)]++;
        pieces->branch[at] = k;
        pieces->bound[at] = left ? lo : hi;
        pieces->piece_of[k] = at;
    }
    pieces->count = count;
    pieces->size = 1;
    while (pieces->size < count) pieces->size *= 2;
    int32_t nodes = 2 * pieces->size;
    reserve(cx, pieces->minimum, &pieces->minimum_capacity, nodes);
    reserve(cx, pieces->pending, &pieces->pending_capacity, nodes);
    for (int32_t n = 0; n < nodes; ++n) {
        pieces->minimum[n] = unwatched;
        pieces->pending[n] = 0;
    }
}

// The first index in [from, to) whose bound is above (or, for `or_equal`,
// at least) x.
int32_t bound_search(const SpanPieces* pieces, int32_t from, int32_t to, int32_t x, bool or_equal) {
    while (from < to) {
        int32_t middle = from + (to - from) / 2;
        int32_t bound = pieces->bound[middle];
        if (or_equal ? bound < x : bound <= x)
            from = middle + 1;
        else
            to = middle;
    }
    return from;
}

// Watches a piece with the bytes it may move by, or stops watching it
// (`unwatched`); its group counts the pieces watched.
void watch_piece(SpanPieces* pieces, int32_t piece, int32_t cut, int64_t share) {
    if (piece < 0) return;
    MinimumTree tree = tree_of(pieces);
    set_leaf(&tree, piece, share);
    pieces->group_watched[cut] += share == unwatched ? -1 : 1;
}

}  // namespace

void watch_span(MethodContext* mc, int32_t k, int64_t spare) {
    ClassContext* cx = mc->class_context;
    WideningState* ws = cx->scratch.widening;
    int32_t lo, hi;
    if (!branch_span(ws, k, &lo, &hi)) return;  // nothing can move it
    if (!ws->spans_open) {
        lay_out(mc, &ws->left_pieces, true);
        lay_out(mc, &ws->right_pieces, false);
        ws->spans_open = 1;
    }
    int32_t cut = cut_of(lo, hi);
    int32_t left = ws->left_pieces.piece_of[k];
    int64_t left_share = left < 0 ? 0 : spare / 2;
    watch_piece(&ws->left_pieces, left, cut, left_share);
    watch_piece(&ws->right_pieces, ws->right_pieces.piece_of[k], cut, spare - left_share);
}

void unwatch_span(MethodContext* mc, int32_t k) {
    WideningState* ws = mc->class_context->scratch.widening;
    int32_t lo, hi;
    if (!ws->spans_open || !branch_span(ws, k, &lo, &hi)) return;
    int32_t cut = cut_of(lo, hi);
    watch_piece(&ws->left_pieces, ws->left_pieces.piece_of[k], cut, unwatched);
    watch_piece(&ws->right_pieces, ws->right_pieces.piece_of[k], cut, unwatched);
}

void note_span_move(MethodContext* mc, int32_t slot, int32_t bytes) {
    WideningState* ws = mc->class_context->scratch.widening;
    if (!ws->spans_open || bytes == 0) return;
    SpanPieces* left = &ws->left_pieces;
    SpanPieces* right = &ws->right_pieces;
    for (int32_t bit = 0; (int64_t(1) << bit) <= ws->slot_count; ++bit) {
        if ((slot >> bit) & 1) {
            // The right pieces that start at the cut below the slot and
            // end at or behind it.
            int32_t cut = (slot >> bit) << bit;
            if (right->group_watched[cut] == 0) continue;
            int32_t from = right->group_starts[cut], to = right->group_starts[cut + 1];
            int32_t first = bound_search(right, from, to, slot, true);
            if (first == to) continue;
            MinimumTree tree = tree_of(right);
            add_to_range(mc, &tree, first, to - 1, -int64_t(bytes), right->branch);
        } else {
            // The left pieces that end in front of the cut above the slot
            // and start at or in front of it.
            int64_t cut = ((int64_t(slot) >> bit) + 1) << bit;
            if (cut > ws->slot_count || left->group_watched[cut] == 0) continue;
            int32_t from = left->group_starts[cut], to = left->group_starts[cut + 1];
            int32_t last = bound_search(left, from, to, slot, false);
            if (last == from) continue;
            MinimumTree tree = tree_of(left);
            add_to_range(mc, &tree, from, last - 1, -int64_t(bytes), left->branch);
        }
    }
}

void release_span_pieces(ClassContext* cx, SpanPieces* pieces) {
    void* blocks[] = {pieces->group_starts, pieces->group_watched, pieces->key_starts, pieces->branch,
                      pieces->bound,        pieces->scratch,       pieces->piece_of,   pieces->minimum,
                      pieces->pending};
    for (void* block : blocks)
        if (block) release(cx, block);
    *pieces = SpanPieces{};
}

}  // namespace vlx
