// Branch widening and instruction re-emission: the sizes of all instructions
// are settled first (check_widening until nothing changes), and only then are
// the bytes written with every code offset relocated (emit_instruction).
#include <string.h>

#include "byte_cursor.h"
#include "instruction_length.h"
#include "opcodes.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

// Growth of a branch whose 16-bit offset no longer reaches: goto and jsr
// become goto_w and jsr_w (5 bytes instead of 3); a conditional branch is
// inverted to jump over a goto_w to the target (8 bytes instead of 3).
constexpr int8_t unconditional_growth = 2;
constexpr int8_t conditional_growth = 5;

bool is_unconditional(uint32_t opcode) { return opcode == op_goto || opcode == op_jsr; }

// The conditional branch that jumps exactly when the given one falls through.
struct BranchInversion {
    Opcode branch, inverse;
};
constexpr BranchInversion inversions[] = {
    {op_ifeq, op_ifne},           {op_ifne, op_ifeq},           {op_iflt, op_ifge},
    {op_ifge, op_iflt},           {op_ifgt, op_ifle},           {op_ifle, op_ifgt},
    {op_if_icmpeq, op_if_icmpne}, {op_if_icmpne, op_if_icmpeq}, {op_if_icmplt, op_if_icmpge},
    {op_if_icmpge, op_if_icmplt}, {op_if_icmpgt, op_if_icmple}, {op_if_icmple, op_if_icmpgt},
    {op_if_acmpeq, op_if_acmpne}, {op_if_acmpne, op_if_acmpeq}, {op_ifnull, op_ifnonnull},
    {op_ifnonnull, op_ifnull},
};

// 0 for goto and jsr, which have no inverse.
uint8_t inverse_branch(uint32_t opcode) {
    for (const auto& pair : inversions)
        if (pair.branch == opcode) return pair.inverse;
    return 0;
}

// Padding in front of a switch's default whose opcode stands at offset p.
int32_t switch_padding(uint32_t p) { return int32_t(3 - (p & 3)); }

// The relocated form of a code offset d carried by the instruction at p.
uint32_t relocate(MethodContext* mc, int32_t p, int32_t d) {
    uint32_t target = mapped_offset(mc, int64_t(p) + d);
    return target - mc->offset_map[p];
}

void step_over_wide(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    uint32_t modified = read_u1(cx);
    verify_wide_opcode(cx, modified);
    skip_input(cx, modified == op_iinc ? 4 : 2);
}

}  // namespace

int check_widening(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    int32_t position = cx->input_position;
    int32_t p = position - mc->code_start;
    uint32_t new_p = mc->offset_map[p];
    uint32_t opcode = read_u1(cx);

    if (opcode == op_wide) {
        step_over_wide(mc);
        return 1;
    }
    if (is_short_branch(opcode)) {
        int32_t d = int16_t(read_u2(cx));
        if (mc->widening[p] != 0) return 1;  // a widened branch is never narrowed again
        int32_t distance = int32_t(mapped_offset(mc, int64_t(p) + d) - new_p);
        if (distance >= -32768 && distance <= 32767) return 1;
        apply_widening(mc, p, is_unconditional(opcode) ? unconditional_growth : conditional_growth);
        return 0;
    }
    if (is_switch(opcode)) {
        cx->input_position = position + switch_length(cx, position, p);
        int32_t growth = switch_padding(new_p) - switch_padding(uint32_t(p));
        if (growth == mc->widening[p]) return 1;
        apply_widening(mc, p, growth);
        return 0;
    }
    if (opcode == op_goto_w || opcode == op_jsr_w) {
        skip_input(cx, 4);
        return 1;
    }
    skip_input(cx, opcode_length(cx, opcode) - 1);
    return 1;
}

void apply_widening(MethodContext* mc, int32_t p, int32_t growth) {
    int32_t old = mc->widening[p];
    int32_t end = mc->class_context->input_position - mc->code_start;
    shift_offsets(mc, end, growth - old);
    mc->widening[p] = int8_t(growth);
    // The release clears what was set here (release_method_context).
    if (mc->widened_end == mc->widened_begin) {
        mc->widened_begin = p;
        mc->widened_end = p + 1;
    } else {
        if (p < mc->widened_begin) mc->widened_begin = p;
        if (p >= mc->widened_end) mc->widened_end = p + 1;
    }
    if (growth == conditional_growth) mc->conditional_widened = 1;
}

namespace {

void emit_short_branch(MethodContext* mc, int32_t p, uint32_t opcode) {
    ClassContext* cx = mc->class_context;
    int32_t d = int16_t(read_u2(cx));
    uint32_t offset = relocate(mc, p, d);
    switch (mc->widening[p]) {
        case 0:
            write_u1(cx, opcode);
            write_u2(cx, offset);
            return;
        case unconditional_growth:
            if (!is_unconditional(opcode)) VLX_FATAL(cx, "unexpected opcode");
            write_u1(cx, opcode == op_goto ? op_goto_w : op_jsr_w);
            write_u4(cx, offset);
            return;
        case conditional_growth:
            if (is_unconditional(opcode)) VLX_FATAL(cx, "Unexpected opcode");
            // The inverted branch jumps over itself (3 bytes) and the goto_w
            // (5 bytes) to where the input branch would have fallen through;
            // the goto_w, 3 bytes further on, carries the target's offset.
            write_u1(cx, inverse_branch(opcode));
            write_u2(cx, 8);
            write_u1(cx, op_goto_w);
            write_u4(cx, offset - 3);
            return;
        default:
            VLX_FATAL(cx, "Unexpected widening");
    }
}

void emit_switch(MethodContext* mc, int32_t p, uint32_t opcode) {
    ClassContext* cx = mc->class_context;
    uint32_t new_p = mc->offset_map[p];
    skip_input(cx, switch_padding(uint32_t(p)));
    write_u1(cx, opcode);
    for (int32_t i = switch_padding(new_p); i > 0; --i) write_u1(cx, 0);
    write_u4(cx, relocate(mc, p, int32_t(read_u4(cx))));
    if (opcode == op_tableswitch) {
        int32_t low = int32_t(copy_u4(cx));
        int32_t high = int32_t(copy_u4(cx));
        if (low > high) return;
        for (int64_t i = low; i <= high && !cx->malformed; ++i)
            write_u4(cx, relocate(mc, p, int32_t(read_u4(cx))));
    } else {
        int32_t npairs = int32_t(copy_u4(cx));
        for (int32_t i = 0; i < npairs && !cx->malformed; ++i) {
            copy_u4(cx);
            write_u4(cx, relocate(mc, p, int32_t(read_u4(cx))));
        }
    }
}

void emit_wide(ClassContext* cx) {
    write_u1(cx, op_wide);
    uint32_t modified = copy_u1(cx);
    copy_u2(cx);
    verify_wide_opcode(cx, modified);
    if (modified == op_iinc) {
        copy_u1(cx);
        copy_u1(cx);
    }
}

}  // namespace

void emit_instruction(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    int32_t p = cx->input_position - mc->code_start;
    const InjectionSlot& slot = mc->injections[p];
    if (slot.byte_count > 0) write_bytes(cx, slot.bytes, slot.byte_count);

    uint32_t opcode = read_u1(cx);
    if (opcode == op_wide) {
        emit_wide(cx);
    } else if (is_short_branch(opcode)) {
        emit_short_branch(mc, p, opcode);
    } else if (is_switch(opcode)) {
        emit_switch(mc, p, opcode);
    } else if (opcode == op_goto_w || opcode == op_jsr_w) {
        write_u1(cx, opcode);
        write_u4(cx, relocate(mc, p, int32_t(read_u4(cx))));
    } else {
        uint8_t length = opcode_length(cx, opcode);
        write_u1(cx, opcode);
        copy_bytes(cx, length - 1);
    }
}

namespace {

enum WideningKind : uint8_t { widening_conditional, widening_unconditional, widening_switch };

// Collects the marked branches and switches into widening_sites, with the
// new offsets they and their targets have now. goto_w and jsr_w are left
// out: their 32-bit offsets always reach, and check_widening never changes
// them. False (the class marked malformed) for a branch whose target lies
// outside the code, which check_widening would refuse when it got to it.
bool collect_widening_sites(MethodContext* mc, int32_t* count) {
    ClassContext* cx = mc->class_context;
    const uint8_t* code = cx->input + mc->code_start;
    int32_t n = 0;
    for (int32_t i = 0; i < mc->marked_count; ++i) {
        int32_t p = mc->marked_offsets[i];
        if (p >= mc->code_length) break;  // no instruction there
        uint32_t opcode = code[p];
        if (!relocates(opcode) || opcode == op_goto_w || opcode == op_jsr_w) continue;
        WideningSite& site = mc->widening_sites[n++];
        site.offset = p;
        site.new_offset = mc->offset_map[p];
        if (is_switch(opcode)) {
            // Its length was found sound by the injection pass.
            site.end = p + switch_length(cx, mc->code_start + p, p);
            site.target = -1;
            site.new_target = 0;
            site.kind = widening_switch;
        } else {
            int32_t target = p + int16_t(load_u2(code + p + 1));
            if (target < 0 || target > mc->code_length) {
                mark_malformed(cx);
                return false;
            }
            site.end = p + 3;
            site.target = target;
            site.new_target = mc->offset_map[target];
            site.kind = is_unconditional(opcode) ? widening_unconditional : widening_conditional;
        }
    }
    *count = n;
    return !cx->malformed;
}

// The growth the instruction needs under the current offsets, or its
// present growth when it needs no change (check_widening's rules).
int32_t growth_needed(const MethodContext* mc, const WideningSite& site) {
    int32_t present = mc->widening[site.offset];
    if (site.kind == widening_switch)
        return switch_padding(site.new_offset) - switch_padding(uint32_t(site.offset));
    if (present != 0) return present;  // a widened branch is never narrowed again
    int32_t distance = int32_t(site.new_target - site.new_offset);
    if (distance >= -32768 && distance <= 32767) return present;
    return site.kind == widening_unconditional ? unconditional_growth : conditional_growth;
}

// Records a new growth for the site at index k as apply_widening does, and
// moves the tracked new offsets that lie behind the instruction.
void change_growth(MethodContext* mc, int32_t k, int32_t count, int32_t growth) {
    WideningSite* sites = mc->widening_sites;
    const WideningSite& site = sites[k];
    uint32_t delta = uint32_t(growth - mc->widening[site.offset]);
    mc->widening[site.offset] = int8_t(growth);
    if (growth == conditional_growth) mc->conditional_widened = 1;
    if (mc->widened_end == mc->widened_begin) {
        mc->widened_begin = site.offset;
        mc->widened_end = site.offset + 1;
    } else {
        if (site.offset < mc->widened_begin) mc->widened_begin = site.offset;
        if (site.offset >= mc->widened_end) mc->widened_end = site.offset + 1;
    }
    // The sites behind this one start behind its end; targets may lie anywhere.
    for (int32_t j = k + 1; j < count; ++j) sites[j].new_offset += delta;
    for (int32_t j = 0; j < count; ++j)
        if (sites[j].target >= site.end) sites[j].new_target += delta;
}

// Adds every site's final growth to the offset_map entries behind it, as the
// shifts of apply_widening would have, in one sweep.
void apply_growths(MethodContext* mc, int32_t count) {
    uint32_t* map = mc->offset_map;
    uint32_t carried = 0;
    int32_t o = 0;
    for (int32_t k = 0; k < count; ++k) {
        int32_t growth = mc->widening[mc->widening_sites[k].offset];
        if (growth == 0) continue;
        if (carried != 0)
            for (; o < mc->widening_sites[k].end; ++o) map[o] += carried;
        else
            o = mc->widening_sites[k].end;
        carried += uint32_t(growth);
    }
    if (carried != 0)
        for (; o <= mc->code_length; ++o) map[o] += carried;
}

}  // namespace

// Every instruction that is not marked keeps its size in every pass, so a
// pass over the marked ones decides exactly what a pass over all would.
// The passes make check_widening's decisions in its order, starting again
// from the first instruction after every change, but on a table of the
// branches and switches alone: each change moves the new offsets of the
// sites and targets behind the changed instruction instead of the whole tail
// of offset_map, which takes all the growths in one sweep at the end.
//
// A pass that starts again after a change at site k finds every site in
// front of k as the pass before left it, except the forward branches whose
// target lies behind k's end: only their distance changed (a switch in front
// of k keeps its offset, a branch that does not span k keeps both ends). So
// only those are checked again, in order, and the first that now needs to
// change is the next change; if none does, the pass goes on at k, exactly
// where the full new pass would be after passing all of them.
void widen_code(MethodContext* mc) {
    int32_t count = 0;
    if (!collect_widening_sites(mc, &count)) return;
    WideningSite* sites = mc->widening_sites;
    bool changed = false;
    int32_t k = 0;
    while (k < count) {
        int32_t growth = growth_needed(mc, sites[k]);
        if (growth == mc->widening[sites[k].offset]) {
            ++k;
            continue;
        }
        change_growth(mc, k, count, growth);
        changed = true;
        int32_t end = sites[k].end;
        int32_t next = k;  // the changed site itself is checked again
        for (int32_t j = 0; j < k; ++j) {
            // A switch's target is -1: it never spans.
            if (sites[j].target >= end && growth_needed(mc, sites[j]) != mc->widening[sites[j].offset]) {
                next = j;
                break;
            }
        }
        k = next;
    }
    if (changed) apply_growths(mc, count);
}

namespace {

// The common marked instruction, a short branch that keeps its size and
// whose target lies in the code, written in place with the bytes of its
// slot: what emit_instruction writes for it. False for anything else, which
// goes through emit_instruction.
bool emit_short_branch_in_place(MethodContext* mc, int32_t p) {
    ClassContext* cx = mc->class_context;
    const uint8_t* at = cx->input + mc->code_start + p;
    if (!is_short_branch(at[0]) || mc->widening[p] != 0) return false;
    int32_t target = p + int16_t(load_u2(at + 1));
    if (target < 0 || target > mc->code_length) return false;
    const InjectionSlot& slot = mc->injections[p];
    int32_t injected = slot.byte_count;
    uint8_t* out = output_ahead(cx, injected + 3);
    if (!out) return false;
    if (injected > 0) copy_block(out, slot.bytes, size_t(injected));
    out[injected] = at[0];
    store_u2(out + injected + 1, mc->offset_map[target] - mc->offset_map[p]);
    cx->output_position += injected + 3;
    cx->input_position += 3;
    return true;
}

}  // namespace

void emit_code(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    int32_t stretch = mc->code_start;
    for (int32_t i = 0; i < mc->marked_count && !cx->malformed; ++i) {
        // The injection pass refuses code that ends with an array creation,
        // so no marked offset lies at the end; the check keeps reads inside.
        if (mc->marked_offsets[i] >= mc->code_length) break;
        int32_t position = mc->code_start + mc->marked_offsets[i];
        write_bytes(cx, cx->input + stretch, position - stretch);
        cx->input_position = position;
        if (relocates(cx->input[position])) {
            if (!emit_short_branch_in_place(mc, position - mc->code_start)) emit_instruction(mc);
            stretch = cx->input_position;
        } else {
            const InjectionSlot& slot = mc->injections[position - mc->code_start];
            write_bytes(cx, slot.bytes, slot.byte_count);
            stretch = position;
        }
    }
    int32_t code_end = mc->code_start + mc->code_length;
    write_bytes(cx, cx->input + stretch, code_end - stretch);
    cx->input_position = code_end;
}

}  // namespace vlx
