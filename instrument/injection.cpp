// The per-method rewriting state and the planning of the tracker calls:
// where they go, what bytes they are made of, and the sites of the code
// that say where every input instruction lands in the new code.
#include <string.h>

#include "byte_cursor.h"
#include "instruction_length.h"
#include "opcodes.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

// The farthest a branch with a 16-bit offset reaches forward.
constexpr uint32_t largest_short_distance = 32767;

// Integer pushes of the class and method numbers.
void push_method_number(uint8_t*& out, uint32_t number) {
    if (number <= 5) {
        *out++ = uint8_t(op_iconst_0 + number);
    } else if (number <= 0x7f) {
        *out++ = op_bipush;
        *out++ = uint8_t(number);
    } else {
        *out++ = op_sipush;
        *out++ = uint8_t(number >> 8);
        *out++ = uint8_t(number);
    }
}

void push_class_number(uint8_t*& out, ClassContext* cx) {
    uint32_t number = cx->call.class_number;
    if (number <= 0x7fff) {
        push_method_number(out, number);  // the same encodings up to sipush
    } else if (cx->trackers.class_number_index <= 0x7f) {
        // ldc can address up to index 255, but the library keeps ldc for the
        // first 128 entries and uses ldc_w above.
        *out++ = op_ldc;
        *out++ = uint8_t(cx->trackers.class_number_index);
    } else {
        *out++ = op_ldc_w;
        *out++ = uint8_t(cx->trackers.class_number_index >> 8);
        *out++ = uint8_t(cx->trackers.class_number_index);
    }
}

// Makes room for at least one more site and the sentinel behind it: the
// room behind the methods' indexes doubles (the scratch block grows), and
// the following methods of the call keep it.
void grow_sites(MethodContext* mc) {
    reserve_sites(mc->class_context, 2 * mc->site_capacity);
}

// Appends a site behind the last; its shift is the one it leaves behind.
void add_site(MethodContext* mc, SiteKind kind, uint32_t opcode, int32_t offset, int32_t end,
              uint32_t shift, int32_t injected) {
    if (mc->site_count + 2 > mc->site_capacity) grow_sites(mc);
    CodeSite& site = mc->sites[mc->site_count++];
    site.offset = offset;
    site.end = end;
    site.shift = shift;
    site.target = -1;
    site.target_site = 0;
    site.kind = kind;
    site.growth = 0;
    site.injected = uint8_t(injected);
    site.opcode = uint8_t(opcode);
}

// The sentinel behind the last site: its end lies behind every offset, so
// the lookups need no count.
void close_sites(MethodContext* mc) {
    CodeSite& sentinel = mc->sites[mc->site_count];
    sentinel = CodeSite{};
    sentinel.offset = INT32_MAX;
    sentinel.end = INT32_MAX;
    sentinel.shift = mc->sites[mc->site_count - 1].shift;
    sentinel.target = -1;
    sentinel.kind = site_end;
}

// Builds a tracker's sequence once per method, at its first use: building
// raises new_max_stack, which must not happen for a tracker never inserted.
int32_t sequence_length(MethodContext* mc, TrackerSequence* sequence, uint16_t tracker_index) {
    if (sequence->length < 0)
        sequence->length = build_injection(mc, sequence->bytes, longest_sequence + 1, tracker_index);
    return sequence->length;
}

// What the injection pass does at each opcode, so that the common
// instructions take one table lookup.
enum class PlanStep : uint8_t {
    step_over,     // fixed length, nothing to plan
    return_site,   // a return: the return tracker goes in front of it
    array_site,    // an array creation: the newarray tracker goes behind it
    short_branch,  // a branch with a 16-bit offset
    long_branch,   // goto_w, jsr_w
    general,       // a switch, wide, or no instruction at all: plan_general
};

struct PlanEntry {
    uint8_t length;  // the whole instruction; 0 for the general steps
    PlanStep step;
};

constexpr std::array<PlanEntry, 256> make_plan_table() {
    std::array<PlanEntry, 256> table{};
    for (uint32_t op = 0; op < table.size(); ++op) {
        PlanStep step = PlanStep::step_over;
        if (op > last_opcode || op == op_wide || is_switch(op))
            step = PlanStep::general;
        else if (is_return(op))
            step = PlanStep::return_site;
        else if (creates_array(op))
            step = PlanStep::array_site;
        else if (is_short_branch(op))
            step = PlanStep::short_branch;
        else if (relocates(op))
            step = PlanStep::long_branch;
        table[op] = {step == PlanStep::general ? uint8_t(0) : opcode_lengths[op], step};
    }
    return table;
}
constexpr std::array<PlanEntry, 256> plan_table = make_plan_table();

// The instructions the table does not describe, read through the cursor,
// which makes every refusal: an opcode outside the instruction set (fatal),
// wide (its modified opcode verified, fatal when wrong) and the switches
// (whose bounds must give a length inside the code). Returns the offset
// behind the instruction, or -1 with the class marked malformed.
int32_t plan_general(MethodContext* mc, int32_t p) {
    ClassContext* cx = mc->class_context;
    int32_t position = mc->code_start + p;
    cx->input.position = position;
    uint32_t opcode = read_u1(cx);
    int32_t length;
    if (opcode == op_wide) {
        uint32_t modified = read_u1(cx);
        if (cx->input.malformed) return -1;
        verify_wide_opcode(cx, modified);
        length = wide_length(modified);
    } else if (is_switch(opcode)) {
        length = switch_length(cx, position, p);
        mc->has_switch = 1;
    } else {
        length = opcode_length(cx, opcode);
    }
    if (cx->input.malformed || length > mc->code_length - p) {
        mark_malformed(cx);
        return -1;
    }
    return p + length;
}

// The entry sequence at site 0: the object-init tracker or the call tracker.
uint32_t plan_entry(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    TrackerSequence& entry = mc->entry_sequence;
    entry.length = 0;
    if (mc->is_object_init)
        entry.length += build_injection(mc, entry.bytes, longest_sequence + 1, cx->trackers.obj_init_index);
    if (!mc->skip_call_return)
        entry.length += build_injection(mc, entry.bytes + entry.length, longest_sequence + 1,
                                        cx->trackers.call_index);
    CodeSite& site = mc->sites[0];
    site.shift = uint32_t(entry.length);
    site.injected = uint8_t(entry.length);
    if (entry.length > 0) cx->walk.injection_count += 1;
    return uint32_t(entry.length);
}

// Plans the instruction at p, one that is not only stepped over: records
// its site, if it is one, and adds what it injects to *shift, which the
// sites so far add to the offsets behind them. Returns the offset behind the
// instruction (which may lie past the code: the caller refuses that), or
// -1 with the class marked malformed.
int32_t plan_stop(MethodContext* mc, const uint8_t* code, int32_t p, uint32_t* shift) {
    ClassContext* cx = mc->class_context;
    uint32_t opcode = code[p];
    PlanEntry entry = plan_table[opcode];
    int32_t next = p + entry.length;
    switch (entry.step) {
        case PlanStep::step_over:
            break;
        case PlanStep::return_site:
            if (!mc->skip_call_return) {
                int32_t length = sequence_length(mc, &mc->return_sequence, cx->trackers.return_index);
                if (length > 0) {
                    *shift += uint32_t(length);
                    add_site(mc, site_return, opcode, p, next, *shift, length);
                    cx->walk.injection_count += 1;
                }
            }
            break;
        case PlanStep::array_site: {
            // Code that ends with an array creation runs off its own end,
            // and its tracker would have no instruction to stand in front of.
            if (next >= mc->code_length) {
                mark_malformed(cx);
                return -1;
            }
            int32_t length = sequence_length(mc, &mc->array_sequence, cx->trackers.newarray_index);
            if (length > 0) {
                *shift += uint32_t(length);
                add_site(mc, site_array, opcode, p, next, *shift, length);
                cx->walk.injection_count += 1;
            }
            break;
        }
        case PlanStep::short_branch:
        case PlanStep::long_branch:
            if (next > mc->code_length) break;  // refused by the caller
            add_site(mc, entry.step == PlanStep::short_branch ? site_short_branch : site_long_branch, opcode,
                     p, next, *shift, 0);
            break;
        case PlanStep::general:
            next = plan_general(mc, p);
            if (next >= 0 && is_switch(opcode)) add_site(mc, site_switch, opcode, p, next, *shift, 0);
            break;
    }
    return next;
}

// The lengths of the instructions that are only stepped over; 0 for the
// others, where the walk stops (plan_stop).
constexpr std::array<uint8_t, 256> make_step_lengths() {
    std::array<uint8_t, 256> lengths{};
    for (uint32_t op = 0; op < lengths.size(); ++op)
        lengths[op] = plan_table[op].step == PlanStep::step_over ? plan_table[op].length : 0;
    return lengths;
}
constexpr std::array<uint8_t, 256> step_lengths = make_step_lengths();

// A distance that takes any offset built on it past the end of the code.
constexpr uint32_t past_the_end = 1u << 24;

// The scan from the end of the code to its start, which writes each byte's
// entry of the stop table once: stops[o] is how far an instruction walk
// that starts at o goes before it reaches an instruction that is not only
// stepped over (0 when the one at o is such), or the end of the code; past
// the end when an instruction that is only stepped over runs over the end
// first. The scan has no chain of instruction lengths to wait for: each
// entry needs only one entry behind it, written a few steps before.
void scan_stops(const uint8_t* code, int32_t code_length, uint32_t* stops) {
    // Behind the code: the end itself and the four offsets an instruction
    // of up to five bytes can run out to.
    static_assert(stop_table_margin >= 5);
    stops[code_length] = 0;
    for (int32_t k = 1; k <= 4; ++k) stops[code_length + k] = past_the_end;
    // Without a branch, which the bytes would mispredict: an instruction
    // that the walk stops at has length 0 and reads its own entry, cleared
    // here in front of the scan.
    memset(stops, 0, size_t(code_length) * sizeof(uint32_t));
    for (int32_t o = code_length - 1; o >= 0; --o) {
        uint32_t length = step_lengths[code[o]];
        stops[o] = length + stops[o + int32_t(length)];
    }
}

// The injection pass: one walk over the instructions from the first, which
// records every site, carrying the shift that the sites so far add to the
// offsets behind them. The stop table takes the walk from one instruction
// that is not only stepped over to the next. Stops at the first
// instruction it refuses.
void record_sites(MethodContext* mc, uint32_t shift) {
    const int32_t code_length = mc->code_length;
    const ScratchBlock& scratch = mc->class_context->scratch;
    const uint8_t* code = mc->class_context->input.bytes + mc->code_start;
    scan_stops(code, code_length, scratch.stops);
    int64_t p = scratch.stops[0];
    while (p < code_length) {
        int32_t next = plan_stop(mc, code, int32_t(p), &shift);
        if (next < 0) return;
        // Read through the block's record: a new site may have moved the block.
        p = next < code_length ? int64_t(next) + scratch.stops[next] : next;
    }
    // An instruction that runs past the end of the code.
    if (p != code_length) mark_malformed(mc->class_context);
}

// Finds, for every short branch, the site whose shift its target takes.
// Targets outside the code make the class malformed.
void locate_branch_targets(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    const uint8_t* code = cx->input.bytes + mc->code_start;
    CodeSite* sites = mc->sites;
    int32_t last_found = 0;
    for (int32_t k = 1; k < mc->site_count; ++k) {
        CodeSite& site = sites[k];
        if (site.kind != site_short_branch) continue;
        int32_t target = site.offset + int16_t(load_u2(code + site.offset + 1));
        if (target < 0 || target > mc->code_length) {
            mark_malformed(cx);
            return;
        }
        site.target = target;
        // The search starts from the branch, or from the last branch's
        // target when that lies nearer: branches packed together often go
        // to one target, far away.
        int32_t from_branch = target > site.offset ? target - site.offset : site.offset - target;
        int32_t last_end = sites[last_found].end;
        int32_t from_last = target > last_end ? target - last_end : last_end - target;
        site.target_site = find_site_near(mc, from_last < from_branch ? last_found : k, target);
        last_found = site.target_site;
    }
}

}  // namespace

MethodContext* new_method_context(ClassContext* cx, uint32_t method_number, int32_t code_length) {
    // One record serves every method of the call, one after another.
    open_method_room(cx, code_length);
    MethodContext* mc = &cx->method;
    // Every field but the bytes of the tracker sequences, which are written
    // only when a sequence is built.
    mc->class_context = cx;
    mc->method_index = method_number;
    mc->name_index = 0;
    mc->descriptor_index = 0;
    if (int64_t(method_number) < cx->scratch.member_count) {
        mc->name_index = cx->scratch.members[2 * method_number];
        mc->descriptor_index = cx->scratch.members[2 * method_number + 1];
    }
    mc->code_length = code_length;
    mc->new_code_length = 0;
    mc->code_start = 0;
    mc->max_stack = 0;
    mc->new_max_stack = 0;
    mc->is_object_init = 0;
    mc->skip_call_return = 0;
    mc->access_flags = 0;
    mc->conditional_widened = 0;
    mc->trampoline_state = 0;
    mc->trampoline_count = 0;
    mc->frames_unwritable = 0;
    mc->has_switch = 0;
    mc->lookup_site = 0;
    mc->sites = cx->scratch.sites;
    mc->site_capacity = cx->scratch.site_capacity;
    // The entry alone: every offset maps to itself.
    mc->sites[0] = CodeSite{};
    mc->sites[0].target = -1;
    mc->sites[0].kind = site_entry;
    mc->site_count = 1;
    close_sites(mc);
    mc->entry_sequence.length = -1;
    mc->return_sequence.length = -1;
    mc->array_sequence.length = -1;
    cx->walk.current_method = mc;
    return mc;
}

void release_method_context(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    // The record and the sites stay with the context for the next method;
    // release_class_context frees them. Nothing needs clearing.
    cx->walk.current_method = nullptr;
}

int32_t build_injection(MethodContext* mc, uint8_t* area, int32_t room, uint16_t tracker_index) {
    (void)room;  // the longest sequence is 9 bytes and a zero byte
    if (tracker_index == 0) return 0;
    ClassContext* cx = mc->class_context;
    uint8_t* out = area;
    uint32_t depth = mc->max_stack;
    if (tracker_index == cx->trackers.newarray_index) {
        *out++ = op_dup;
        depth += 1;
    } else if (tracker_index == cx->trackers.obj_init_index) {
        *out++ = op_aload_0;
        depth += 1;
    } else {
        push_class_number(out, cx);
        push_method_number(out, mc->method_index);
        depth += 2;
    }
    *out++ = op_invokestatic;
    *out++ = uint8_t(tracker_index >> 8);
    *out++ = uint8_t(tracker_index);
    *out = 0;
    if (depth > mc->new_max_stack) mc->new_max_stack = depth;
    return int32_t(out - area);
}

void plan_injections(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    uint32_t shift = plan_entry(mc);
    // The Code attribute driver has found the code inside the input; a
    // direct caller may not have.
    if (int64_t(mc->code_start) + mc->code_length > cx->input.length || mc->code_start < 0) {
        mark_malformed(cx);
        return;
    }
    record_sites(mc, shift);
    close_sites(mc);
    if (!cx->input.malformed) locate_branch_targets(mc);
}

void rewrite_method_code(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    plan_injections(mc);
    if (cx->input.malformed) return;
    // Without a switch only a branch can change size, and none can while the
    // whole new code fits in a 16-bit distance: a widening pass would then
    // change nothing.
    uint32_t new_length = uint32_t(mc->code_length) + mc->sites[mc->site_count - 1].shift;
    if (mc->has_switch || new_length > largest_short_distance) widen_code(mc);
    emit_code(mc);
}

}  // namespace vlx
