// Branch widening and instruction re-emission: the sizes of the branch and
// switch sites are settled first (widen_code, until nothing changes), and
// only then is the new code written, every site in its final form with its
// code offsets relocated and the code between sites copied as it stands
// (emit_code).
#include <string.h>

#include "byte_cursor.h"
#include "instruction_length.h"
#include "opcodes.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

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

// The new offset of a short branch's target.
uint32_t new_branch_target(const CodeSite* sites, const CodeSite& site) {
    return uint32_t(site.target) + sites[site.target_site].shift;
}

}  // namespace

void widen_code(MethodContext* mc) {
    if (mc->has_switch)
        widen_in_order(mc);
    else
        settle_sizes(mc);
}

namespace {

uint8_t* put_u2(uint8_t* out, uint32_t value) {
    store_u2(out, value);
    return out + 2;
}

uint8_t* put_u4(uint8_t* out, uint32_t value) {
    store_u4(out, value);
    return out + 4;
}

uint8_t* put_bytes(uint8_t* out, const uint8_t* bytes, int32_t n) {
    if (n > 0) copy_block(out, bytes, size_t(n));
    return out + n;
}

// The relocated form of the code offset d carried by the instruction of
// site k, or 0 with the class marked malformed for a target outside the code.
uint32_t relocate(MethodContext* mc, int32_t k, int32_t d) {
    const CodeSite* sites = mc->sites;
    int64_t target = int64_t(sites[k].offset) + d;
    if (target < 0 || target > mc->code_length) {
        mark_malformed(mc->class_context);
        return 0;
    }
    int32_t t = int32_t(target);
    uint32_t new_target = uint32_t(t) + sites[find_site_near(mc, k, t)].shift;
    return new_target - new_site_offset(sites, k);
}

uint8_t* emit_short_branch(MethodContext* mc, int32_t k, uint8_t* out) {
    ClassContext* cx = mc->class_context;
    const CodeSite& site = mc->sites[k];
    uint32_t offset = new_branch_target(mc->sites, site) - new_site_offset(mc->sites, k);
    uint32_t opcode = site.opcode;
    switch (site.growth) {
        case 0:
            *out = uint8_t(opcode);
            return put_u2(out + 1, offset);
        case unconditional_growth:
            if (!is_unconditional(opcode)) VLX_FATAL(cx, "unexpected opcode");
            *out = opcode == op_goto ? op_goto_w : op_jsr_w;
            return put_u4(out + 1, offset);
        case conditional_growth:
            if (is_unconditional(opcode)) VLX_FATAL(cx, "Unexpected opcode");
            // The inverted branch jumps over itself (3 bytes) and the goto_w
            // (5 bytes) to where the input branch would have fallen through;
            // the goto_w, 3 bytes further on, carries the target's offset.
            *out = inverse_branch(opcode);
            out = put_u2(out + 1, 8);
            *out = op_goto_w;
            return put_u4(out + 1, offset - 3);
        default:
            VLX_FATAL(cx, "Unexpected widening");
    }
}

// A trampoline's goto_w, and a conditional branch to its trampoline.
uint8_t* emit_trampoline(const MethodContext* mc, int32_t k, uint8_t* out) {
    *out = op_goto_w;
    return put_u4(out + 1, new_branch_target(mc->sites, mc->sites[k]) - new_site_offset(mc->sites, k));
}

uint8_t* emit_branch_to_trampoline(const MethodContext* mc, int32_t k, uint8_t* out) {
    *out = mc->sites[k].opcode;
    return put_u2(out + 1, new_site_offset(mc->sites, trampoline_of(mc, k)) - new_site_offset(mc->sites, k));
}

// A tableswitch or lookupswitch with the padding of its new offset (zero
// bytes, whatever the input held) and every offset relocated against its
// own opcode. Its length was found sound by the injection pass.
uint8_t* emit_switch(MethodContext* mc, int32_t k, const uint8_t* code, uint8_t* out) {
    ClassContext* cx = mc->class_context;
    const CodeSite& site = mc->sites[k];
    const uint8_t* in = code + site.offset + 1 + switch_padding(uint32_t(site.offset));
    *out++ = site.opcode;
    for (int32_t i = switch_padding(new_site_offset(mc->sites, k)); i > 0; --i) *out++ = 0;
    out = put_u4(out, relocate(mc, k, load_s4(in)));
    if (site.opcode == op_tableswitch) {
        int32_t low = load_s4(in + 4);
        int32_t high = load_s4(in + 8);
        out = put_bytes(out, in + 4, 8);
        in += 12;
        for (int64_t i = low; i <= high && !cx->input.malformed; ++i, in += 4)
            out = put_u4(out, relocate(mc, k, load_s4(in)));
    } else {
        int32_t npairs = load_s4(in + 4);
        out = put_bytes(out, in + 4, 4);
        in += 8;
        for (int32_t i = 0; i < npairs && !cx->input.malformed; ++i, in += 8) {
            out = put_bytes(out, in, 4);  // the match
            out = put_u4(out, relocate(mc, k, load_s4(in + 4)));
        }
    }
    return out;
}

}  // namespace

void emit_code(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    const CodeSite* sites = mc->sites;
    const int32_t code_end = mc->code_start + mc->code_length;
    // The whole new code is written in place: its length is known.
    int64_t new_length = int64_t(mc->code_length) + sites[mc->site_count - 1].shift;
    uint8_t* const start = output_ahead(cx, new_length);
    if (!start) {
        cx->input.position = code_end;
        return;
    }
    const uint8_t* code = cx->input.bytes + mc->code_start;
    uint8_t* out = put_bytes(start, mc->entry_sequence.bytes, sites[0].injected);
    int32_t stretch = 0;  // the input offset from which the code is copied as it stands
    for (int32_t k = 1; k < mc->site_count && !cx->input.malformed; ++k) {
        const CodeSite& site = sites[k];
        switch (site.kind) {
            case site_return:
                // The return is copied with the stretch behind its sequence.
                out = put_bytes(out, code + stretch, site.offset - stretch);
                out = put_bytes(out, mc->return_sequence.bytes, site.injected);
                stretch = site.offset;
                break;
            case site_array:
                out = put_bytes(out, code + stretch, site.end - stretch);
                out = put_bytes(out, mc->array_sequence.bytes, site.injected);
                stretch = site.end;
                break;
            case site_short_branch:
                out = put_bytes(out, code + stretch, site.offset - stretch);
                out = emit_short_branch(mc, k, out);
                stretch = site.end;
                break;
            case site_long_branch:
                out = put_bytes(out, code + stretch, site.offset - stretch);
                *out = site.opcode;
                out = put_u4(out + 1, relocate(mc, k, load_s4(code + site.offset + 1)));
                stretch = site.end;
                break;
            case site_switch:
                out = put_bytes(out, code + stretch, site.offset - stretch);
                out = emit_switch(mc, k, code, out);
                stretch = site.end;
                break;
            case site_trampoline:
                out = put_bytes(out, code + stretch, site.offset - stretch);
                out = emit_trampoline(mc, k, out);
                stretch = site.offset;
                break;
            case site_via_trampoline:
                out = put_bytes(out, code + stretch, site.offset - stretch);
                out = emit_branch_to_trampoline(mc, k, out);
                stretch = site.end;
                break;
            default:
                break;
        }
    }
    out = put_bytes(out, code + stretch, mc->code_length - stretch);
    cx->output.position += int32_t(out - start);
    cx->input.position = code_end;
}

}  // namespace vlx
