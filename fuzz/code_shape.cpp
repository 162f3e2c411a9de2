// Reading the shape of a method's code for the fuzz mutator and checks.
#include "code_shape.h"

namespace fuzz {

namespace {

// Fixed lengths of opcodes 0..201; 0 for the switches and wide.
uint8_t fixed_length(uint8_t op) {
    if (op == op_tableswitch || op == op_lookupswitch || op == op_wide) return 0;
    // Opcodes above 201 give 0 as well. instruction_length passes that on, and it stops the walk
    // in instruction_starts at that byte.
    if (op > op_jsr_w) return 0;
    if (op == op_bipush || op == 0x12 || (op >= 0x15 && op <= 0x19) || (op >= 0x36 && op <= 0x3a) ||
        op == op_ret || op == op_newarray)
        return 2;
    if (op == 0x11 || op == 0x13 || op == 0x14 || op == op_iinc || (op >= op_ifeq && op <= op_jsr) ||
        (op >= 0xb2 && op <= 0xb8) || op == 0xbb || op == op_anewarray || op == 0xc0 ||
        op == 0xc1 || op == op_ifnull || op == op_ifnonnull)
        return 3;
    if (op == op_multianewarray) return 4;
    if (op == 0xb9 || op == 0xba || op == op_goto_w || op == op_jsr_w) return 5;
    return 1;
}

// Copies count verification types from b into f.rest and moves at behind them. On a cut-off type
// or a tag above 8 it returns false with at and f already partly advanced, so the caller has to
// drop the frame.
bool read_types(const Bytes& b, size_t& at, uint32_t count, Frame& f) {
    for (uint32_t i = 0; i < count; ++i) {
        if (at >= b.size()) return false;
        uint8_t tag = b[at++];
        f.rest.push_back(tag);
        if (tag == 7 || tag == 8) {
            if (at + 2 > b.size()) return false;
            // Noted before the two offset bytes are pushed, so it is the index of the high byte:
            // when rest holds only this tag, the place is 1.
            if (tag == 8) f.uninitialized.push_back(f.rest.size());
            f.rest.push_back(b[at]);
            f.rest.push_back(b[at + 1]);
            at += 2;
        } else if (tag > 8) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The 16-bit branches from ifeq to jsr are contiguous, goto among them; ifnull and ifnonnull lie
// apart, behind the switches.
bool is_short_branch(uint8_t op) {
    return (op >= op_ifeq && op <= op_jsr) || op == op_ifnull || op == op_ifnonnull;
}

// The operands start at the next multiple of 4 counted from the start of the code: p = 3 gives 4
// without padding, p = 4 gives 8 with three bytes of it. Moving a switch by a multiple of 4
// therefore keeps its length.
size_t switch_fields(size_t p) { return p + 1 + (3 - (p & 3)); }

size_t instruction_length(const Bytes& code, size_t p) {
    uint8_t op = code[p];
    size_t length;
    if (op == op_wide) {
        if (p + 1 >= code.size()) return 0;
        length = code[p + 1] == op_iinc ? 6 : 4;
    } else if (op == op_tableswitch || op == op_lookupswitch) {
        size_t fields = switch_fields(p);
        if (fields + 12 > code.size()) return 0;
        int64_t entries;
        if (op == op_tableswitch) {
            // Held in 64 bits, since a range from INT32_MIN to INT32_MAX would overflow the
            // subtraction in 32.
            int64_t low = int32_t(get_u4(code, fields + 4)), high = int32_t(get_u4(code, fields + 8));
            if (high < low || high - low > 0x4000) return 0;
            // One four-byte target per value, behind default, low and high: low = high = 0 gives
            // 16 bytes.
            entries = 4 * (high - low + 1) + 12;
        } else {
            int64_t pairs = int32_t(get_u4(code, fields + 4));
            if (pairs < 0 || pairs > 0x2000) return 0;
            entries = 8 * pairs + 8;
        }
        length = fields - p + size_t(entries);
    } else {
        length = fixed_length(op);
        if (length == 0) return 0;
    }
    return p + length <= code.size() ? length : 0;
}

// Each start returned has its whole instruction inside the code, which is why branch_slots can
// read operands without bounds checks. The first byte that does not decode ends the list, so it
// may cover only the front of the code.
std::vector<size_t> instruction_starts(const Bytes& code) {
    std::vector<size_t> starts;
    for (size_t p = 0; p < code.size();) {
        size_t length = instruction_length(code, p);
        if (length == 0) break;
        starts.push_back(p);
        p += length;
    }
    return starts;
}

std::vector<BranchSlot> branch_slots(const Bytes& code, const std::vector<size_t>& starts) {
    std::vector<BranchSlot> slots;
    for (size_t p : starts) {
        uint8_t op = code[p];
        if (is_short_branch(op)) {
            slots.push_back({p, p + 1, false});
        } else if (op == op_goto_w || op == op_jsr_w) {
            slots.push_back({p, p + 1, true});
        } else if (op == op_tableswitch || op == op_lookupswitch) {
            size_t fields = switch_fields(p);
            // Every slot of a switch counts from the opcode at p, not from the slot's own place.
            slots.push_back({p, fields, true});
            if (op == op_tableswitch) {
                int64_t count = int64_t(int32_t(get_u4(code, fields + 8))) -
                                int32_t(get_u4(code, fields + 4)) + 1;
                for (int64_t i = 0; i < count; ++i) slots.push_back({p, fields + 12 + 4 * size_t(i), true});
            } else {
                int64_t pairs = int32_t(get_u4(code, fields + 4));
                // A pair is a match value and then its offset, so the first offset lies 12 bytes
                // behind fields and the next ones 8 apart.
                for (int64_t i = 0; i < pairs; ++i) slots.push_back({p, fields + 12 + 8 * size_t(i), true});
            }
        }
    }
    return slots;
}

int32_t read_slot(const Bytes& code, const BranchSlot& s) {
    // The cast through int16_t extends the sign: 0xfffd reads as -3.
    return s.wide ? int32_t(get_u4(code, s.at)) : int16_t(get_u2(code, s.at));
}

// Does no range check; insert_code tests that a short offset fits 16 bits before it writes.
void write_slot(Bytes& code, const BranchSlot& s, int32_t value) {
    if (s.wide) put_u4(code, s.at, uint32_t(value)); else put_u2(code, s.at, uint32_t(value));
}

bool read_frames(const Bytes& body, std::vector<Frame>& frames) {
    if (body.size() < 2) return false;
    uint32_t count = get_u2(body, 0);
    size_t at = 2;
    // Starting at -1 makes the first frame's offset equal its delta, while later ones add delta +
    // 1: deltas 5 and 3 give offsets 5 and 9.
    int64_t offset = -1;
    for (uint32_t i = 0; i < count; ++i) {
        if (at >= body.size()) return false;
        Frame f;
        f.type = body[at++];
        uint32_t delta;
        if (f.type < 128) {
            delta = f.type & 63;
        } else if (f.type < 247) {
            return false;
        } else {
            if (at + 2 > body.size()) return false;
            delta = get_u2(body, at);
            at += 2;
        }
        offset += int64_t(delta) + 1;
        f.offset = uint32_t(offset);
        bool ok = true;
        if ((f.type >= 64 && f.type < 128) || f.type == 247) {
            ok = read_types(body, at, 1, f);
        } else if (f.type >= 252 && f.type <= 254) {
            // Types 252 to 254 append one to three locals; 248 to 251 carry no types, so their
            // rest stays empty.
            ok = read_types(body, at, f.type - 251, f);
        } else if (f.type == 255) {
            for (int part = 0; part < 2 && ok; ++part) {
                if (at + 2 > body.size()) return false;
                uint32_t n = get_u2(body, at);
                // The counts stay in rest too, so write_frames can copy it unchanged and the
                // uninitialized places remain valid.
                f.rest.push_back(body[at]);
                f.rest.push_back(body[at + 1]);
                at += 2;
                ok = read_types(body, at, n, f);
            }
        }
        if (!ok) return false;
        frames.push_back(std::move(f));
    }
    return at == body.size();
}

Bytes write_frames(const std::vector<Frame>& frames) {
    Bytes out;
    append_u2(out, uint32_t(frames.size()));
    int64_t previous = -1;
    for (const Frame& f : frames) {
        uint32_t delta = uint32_t(int64_t(f.offset) - previous - 1);
        previous = f.offset;
        uint32_t type = f.type;
        if (type < 64) {
            // A compact frame holds its delta in the type byte, up to 63. When inserted code
            // widens the gap, say from 10 and 20 to 10 and 84, the delta is 73 and the frame
            // becomes type 251 with a two-byte delta.
            if (delta <= 63) { out.push_back(uint8_t(delta)); continue; }
            type = 251;
        } else if (type < 128) {
            if (delta <= 63) {
                out.push_back(uint8_t(64 + delta));
                out.insert(out.end(), f.rest.begin(), f.rest.end());
                continue;
            }
            // The same widening for a frame with one stack item; its rest has the same layout in
            // both forms.
            type = 247;
        }
        out.push_back(uint8_t(type));
        append_u2(out, delta);
        out.insert(out.end(), f.rest.begin(), f.rest.end());
    }
    return out;
}

bool decodes_to_end(const Bytes& code, const std::vector<size_t>& starts) {
    // The last start plus its length must meet the end exactly; empty code has no starts and gives
    // false.
    return !starts.empty() && starts.back() + instruction_length(code, starts.back()) == code.size();
}

}  // namespace fuzz
