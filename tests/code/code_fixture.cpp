/*
 * Builds raw method code, runs the rewriting on it and checks the result against the offset map.
 * Byte builders assemble the input; the fixtures lay it out as bytes in front, code and bytes
 * behind, and set up one ClassContext and MethodContext that phases and accessors share. The
 * accessors read that live state, so their answers depend on the phases run so far.
 * expect_code_agrees_with_map needs a finished rewrite: it decodes input and output side by side,
 * taking operand counts from the input and instruction positions from the map.
 */
#include "code_fixture.h"

#include <gtest/gtest.h>
#include <stdio.h>

namespace code_test {

Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

Bytes nops(int32_t n) { return Bytes(size_t(n), op_nop); }

namespace {

// The operands of a switch start at a multiple of 4 counted from the start of the code, so p = 0
// gets 3 padding bytes, p = 1 gets 2 and p = 3 none.
Bytes switch_head(uint8_t opcode, int32_t p, int32_t default_offset, uint8_t padding_byte) {
    Bytes head{opcode};
    for (int32_t i = 0; i < 3 - (p & 3); ++i) head.push_back(padding_byte);
    return head + Bytes{U4(default_offset)};
}

}  // namespace

Bytes tableswitch(int32_t p, int32_t default_offset, int32_t low, int32_t high,
                  const std::vector<int32_t>& jumps, uint8_t padding_byte) {
    Bytes bytes = switch_head(op_tableswitch, p, default_offset, padding_byte) +
                  Bytes{U4(low), U4(high)};
    for (int32_t jump : jumps) bytes = bytes + Bytes{U4(jump)};
    return bytes;
}

Bytes lookupswitch(int32_t p, int32_t default_offset, int32_t npairs,
                   const std::vector<std::pair<int32_t, int32_t>>& pairs, uint8_t padding_byte) {
    Bytes bytes = switch_head(op_lookupswitch, p, default_offset, padding_byte) + Bytes{U4(npairs)};
    for (const auto& [match, offset] : pairs) bytes = bytes + Bytes{U4(match), U4(offset)};
    return bytes;
}

std::string hex(const Bytes& bytes) {
    std::string text;
    char pair[4];
    for (uint8_t byte : bytes) {
        snprintf(pair, sizeof pair, "%02x", byte);
        if (!text.empty()) text += ' ';
        text += pair;
    }
    return text;
}

MethodSetup call_and_return() {
    MethodSetup setup;
    setup.call_tracker = call_index;
    setup.return_tracker = return_index;
    return setup;
}

// cx.input.bytes points into input_, the fixture's own copy, so the caller's bytes may be
// temporary. An input of 9 bytes starts with an output capacity of 530.
ContextFixture::ContextFixture(const Bytes& input) : input_(input) {
    cx.input.bytes = input_.data();
    cx.input.length = int32_t(input_.size());
    // The export's capacity; the cursor grows the buffer beyond it if needed.
    cx.output.capacity = 2 * cx.input.length + 512;
    cx.output.bytes = static_cast<uint8_t*>(allocate(&cx, cx.output.capacity));
}

// The method context goes first, while the class context it was created from still exists. mc is
// null when the fixture was used without a method.
ContextFixture::~ContextFixture() {
    if (mc) release_method_context(mc);
    release(&cx, cx.output.bytes);
    release_class_context(&cx);
}

Bytes ContextFixture::output() const {
    return Bytes(cx.output.bytes, cx.output.bytes + cx.output.position);
}

// The context sees all three parts as one input, while code_ keeps the middle part alone, so that
// checks can index it by code offset.
MethodFixture::MethodFixture(const Bytes& code, const MethodSetup& setup)
    : ContextFixture(setup.before_code + code + setup.after_code), code_(code) {
    cx.call.class_number = setup.class_number;
    cx.trackers.call_index = setup.call_tracker;
    cx.trackers.return_index = setup.return_tracker;
    cx.trackers.obj_init_index = setup.obj_init_tracker;
    cx.trackers.newarray_index = setup.newarray_tracker;
    cx.trackers.class_number_index = setup.class_number_index;
    mc = new_method_context(&cx, setup.method_number, int32_t(code.size()));
    mc->is_object_init = setup.object_init;
    mc->skip_call_return = setup.object_init || setup.skip_call_return;
    mc->code_start = int32_t(setup.before_code.size());
    mc->max_stack = setup.max_stack;
    mc->new_max_stack = setup.max_stack;
    // Reading has to begin at the first opcode, behind before_code.
    cx.input.position = mc->code_start;
}

void MethodFixture::rewrite() { rewrite_method_code(mc); }

void MethodFixture::plan() { plan_injections(mc); }

void MethodFixture::widen() { widen_code(mc); }

void MethodFixture::emit() { emit_code(mc); }

std::vector<uint32_t> MethodFixture::offset_map() const {
    std::vector<uint32_t> map;
    // The bound is inclusive: the entry one past the last instruction gives the length of the new
    // code.
    for (int32_t o = 0; o <= mc->code_length; ++o) map.push_back(mapped_offset(mc, o));
    return map;
}

// Collects the bytes by site. An array's sequence follows the newarray, so it is found by the
// site's end: a newarray at 1 ends at 3 and its bytes belong to slot(3). A return's sequence
// precedes it and is found by the site's offset.
Bytes MethodFixture::slot(int32_t o) const {
    Bytes bytes;
    auto append = [&](const TrackerSequence& sequence, int32_t n) {
        bytes.insert(bytes.end(), sequence.bytes, sequence.bytes + n);
    };
    if (o == 0) append(mc->entry_sequence, mc->sites[0].injected);
    // Index 0 is the entry's record, handled above. Where an array creation ends right at a
    // return, their sequences come out in site order, so the array's site has to be the earlier
    // one.
    for (int32_t k = 1; k < mc->site_count; ++k) {
        const CodeSite& site = mc->sites[k];
        if (site.kind == site_array && site.end == o) append(mc->array_sequence, site.injected);
        if (site.kind == site_return && site.offset == o) append(mc->return_sequence, site.injected);
    }
    return bytes;
}

// Passes over index 0, which stands for the entry and not for an instruction. The pointer leads
// into mc's own sites, so a caller can change a site between the phases.
CodeSite* MethodFixture::site_at(int32_t p) const {
    for (int32_t k = 1; k < mc->site_count; ++k)
        if (mc->sites[k].offset == p) return &mc->sites[k];
    return nullptr;
}

// A result of 0 means either a site that did not grow or an offset without a site.
int32_t MethodFixture::growth_at(int32_t p) const {
    const CodeSite* site = site_at(p);
    return site ? site->growth : 0;
}

TableFixture::TableFixture(const Bytes& table, const Bytes& code, const MethodSetup& setup)
    : MethodFixture(code, [&] {
          // The base class needs the table while it is being constructed, so a changed copy of the
          // setup is made in the initializer list. The table replaces any after_code the caller
          // had set.
          MethodSetup with_table = setup;
          with_table.after_code = table;
          return with_table;
      }()),
      table_start_(int32_t(setup.before_code.size() + code.size())) {}

void TableFixture::run(void (*rewriter)(MethodContext*)) {
    int32_t code_output_start = cx.output.position;
    rewrite();
    // Measured as a difference, so that output written before the rewrite does not count.
    mc->new_code_length = cx.output.position - code_output_start;
    // A failed assertion returns from run, so the rewriter does not start at a wrong input
    // position.
    ASSERT_EQ(cx.input.position, table_start_) << "the rewrite leaves the input behind the code";
    table_output_start_ = cx.output.position;
    rewriter(mc);
}

Bytes TableFixture::table_output() const {
    return Bytes(cx.output.bytes + table_output_start_, cx.output.bytes + cx.output.position);
}

// Each offset needs room for two bytes in front of the final return: length 6 with an array at 1
// gives nop, newarray, 10, nop, nop, return.
Bytes code_with_arrays(int32_t code_length, const std::vector<int32_t>& arrays) {
    Bytes code = nops(code_length - 1) + Bytes{op_return};
    for (int32_t at : arrays) {
        code[size_t(at)] = op_newarray;
        code[size_t(at) + 1] = 10;  // T_INT
    }
    return code;
}

MethodSetup call_and_newarray() {
    MethodSetup setup;
    setup.call_tracker = call_index;
    setup.newarray_tracker = newarray_index;
    return setup;
}

namespace {

// Reads are held against the end of the bytes, so that wrongly emitted code
// shows as a failure rather than a read past the buffer.
bool holds(const Bytes& bytes, int64_t at, int64_t n) {
    // The sum is made in 64 bits so that a wild 32-bit offset cannot wrap. The failure does not
    // end the test; the readers return 0 or no bytes and the walk goes on.
    if (at >= 0 && at + n <= int64_t(bytes.size())) return true;
    ADD_FAILURE() << "code ends before offset " << at + n;
    return false;
}

uint8_t u1_at(const Bytes& bytes, int64_t at) { return holds(bytes, at, 1) ? bytes[size_t(at)] : 0; }

int32_t s2_at(const Bytes& bytes, int64_t at) {
    if (!holds(bytes, at, 2)) return 0;
    // The cast to int16_t restores the sign: ff fe is read as 65534 and becomes -2.
    return int16_t(uint16_t((bytes[size_t(at)] << 8) | bytes[size_t(at) + 1]));
}

int32_t s4_at(const Bytes& bytes, int64_t at) {
    if (!holds(bytes, at, 4)) return 0;
    // Gathered unsigned, so that shifting a high first byte does not overflow; ff ff 63 c0 becomes
    // -40000.
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | bytes[size_t(at) + i];
    return int32_t(value);
}

Bytes range_at(const Bytes& bytes, int64_t at, int64_t n) {
    if (!holds(bytes, at, n)) return {};
    return Bytes(bytes.begin() + at, bytes.begin() + at + n);
}

bool is_short_branch(uint8_t op) {
    // The range from ifeq to jsr also takes in goto; ifnull and ifnonnull have opcodes outside it.
    // goto_w and jsr_w are left out because their operand has four bytes.
    return (op >= op_ifeq && op <= op_jsr) || op == op_ifnull || op == op_ifnonnull;
}

bool is_return(uint8_t op) { return op >= op_ireturn && op <= op_return; }

// The conditional branches come in pairs of opposites: ifeq/ifne, iflt/ifge,
// ..., if_acmpeq/if_acmpne, then ifnull/ifnonnull.
uint8_t opposite_branch(uint8_t op) {
    // Pairs start at even distances from ifeq: iflt is at distance 2 and goes up to ifge, ifge at
    // 3 goes back down. op must be a conditional branch.
    if (op >= op_ifeq && op <= op_if_acmpne) return (op - op_ifeq) % 2 == 0 ? op + 1 : op - 1;
    return op == op_ifnull ? op_ifnonnull : op_ifnull;
}

int32_t padding_at(int64_t offset) { return int32_t(3 - (offset & 3)); }

// Checks one switch; returns its emitted length.
int64_t check_switch(const Bytes& in, const Bytes& out, const std::vector<uint32_t>& map,
                     int32_t p, int64_t at) {
    // from and to are where the operands begin in input and output. A switch moved from 3 to 10
    // has from = 4 without padding and to = 12 with one padding byte.
    int64_t from = p + 1 + padding_at(p);
    int64_t to = at + 1 + padding_at(at);
    for (int64_t i = at + 1; i < to; ++i) EXPECT_EQ(u1_at(out, i), 0) << "padding at " << i;
    // Offsets count from the switch's opcode, not from their own field. With a switch moved from 0
    // to 5, an input default of 20 must be written as 19 if map[20] is 24. The assertion leaves
    // just the lambda, so the remaining targets are still checked.
    auto expect_target = [&](int64_t in_field, int64_t out_field, const char* what) {
        int64_t target = p + int64_t(s4_at(in, in_field));
        ASSERT_TRUE(target >= 0 && target < int64_t(map.size())) << what;
        EXPECT_EQ(at + s4_at(out, out_field), int64_t(map[size_t(target)])) << what;
    };
    expect_target(from, to, "default");
    if (in[size_t(p)] == op_tableswitch) {
        int32_t low = s4_at(in, from + 4), high = s4_at(in, from + 8);
        EXPECT_EQ(s4_at(out, to + 4), low);
        EXPECT_EQ(s4_at(out, to + 8), high);
        // Taken in 64 bits because high - low + 1 can exceed 32 bits; bounds 0 and 2 give 3 jumps.
        int64_t count = int64_t(high) - low + 1;
        for (int64_t i = 0; i < count; ++i)
            expect_target(from + 12 + 4 * i, to + 12 + 4 * i, "jump offset");
        return to - at + 12 + 4 * count;
    }
    int32_t npairs = s4_at(in, from + 4);
    EXPECT_EQ(s4_at(out, to + 4), npairs);
    for (int64_t i = 0; i < npairs; ++i) {
        EXPECT_EQ(s4_at(out, to + 8 + 8 * i), s4_at(in, from + 8 + 8 * i)) << "match";
        expect_target(from + 12 + 8 * i, to + 12 + 8 * i, "pair offset");
    }
    return to - at + 8 + 8 * int64_t(npairs);
}

// Checks one short branch; returns its emitted length.
int64_t check_short_branch(const Bytes& in, const Bytes& out, const std::vector<uint32_t>& map,
                           int32_t p, int64_t at) {
    uint8_t op = in[size_t(p)];
    int64_t target = p + int64_t(s2_at(in, p + 1));
    EXPECT_TRUE(target >= 0 && target < int64_t(map.size()));
    // ASSERT macros need a void function, so the range is tested again here to return before map
    // is indexed out of bounds.
    if (target < 0 || target >= int64_t(map.size())) return 3;
    int64_t wanted = map[size_t(target)];
    uint8_t written = u1_at(out, at);
    if (written == op) {
        EXPECT_EQ(at + s2_at(out, at + 1), wanted) << "short branch";
        return 3;
    }
    // A long form is accepted even where 16 bits would do, because a branch widened in an early
    // pass keeps it.
    if ((op == op_goto && written == op_goto_w) || (op == op_jsr && written == op_jsr_w)) {
        EXPECT_EQ(at + s4_at(out, at + 1), wanted) << "widened goto or jsr";
        return 5;
    }
    EXPECT_EQ(written, opposite_branch(op)) << "inverted branch";
    // 8 is the 3 bytes of the inverted branch plus the 5 of the goto_w, so when the original
    // condition fails, execution resumes right behind both.
    EXPECT_EQ(s2_at(out, at + 1), 8) << "inverted branch jumps over the goto_w";
    EXPECT_EQ(u1_at(out, at + 3), op_goto_w);
    // The goto_w counts from its own opcode, 3 bytes in: for a branch at 0 and a target at 32773
    // it holds 32770.
    EXPECT_EQ(at + 3 + s4_at(out, at + 4), wanted) << "goto_w behind the inverted branch";
    return 8;
}

}  // namespace

void expect_code_agrees_with_map(const MethodFixture& method) {
    const Bytes& in = method.code();
    Bytes out = method.output();
    std::vector<uint32_t> map = method.offset_map();
    int32_t n = int32_t(in.size());
    ASSERT_EQ(int64_t(out.size()), int64_t(map[size_t(n)])) << "new code length";

    int64_t end_of_previous = 0;
    for (int32_t p = 0; p < n;) {
        uint8_t op = in[size_t(p)];
        // A return's entry points at its return-tracker sequence; every
        // other instruction's entry at the instruction itself.
        int64_t at = is_return(op) ? int64_t(map[size_t(p) + 1]) - 1 : int64_t(map[size_t(p)]);
        Bytes slot = method.slot(p);
        // Injected bytes must fill the gap exactly. For a return with a 5-byte sequence, map
        // entries 10 and 16 put the return at 15, and 15 - 5 is where the previous instruction has
        // to end.
        ASSERT_EQ(at - int64_t(slot.size()), end_of_previous)
            << "code is contiguous at input offset " << p;
        ASSERT_LE(at, int64_t(out.size())) << "input offset " << p;
        if (!slot.empty()) {
            EXPECT_EQ(range_at(out, at - int64_t(slot.size()), int64_t(slot.size())), slot)
                << "injected bytes in front of input offset " << p;
        }

        int32_t in_length;
        int64_t out_length;
        if (is_short_branch(op) || op == op_tableswitch || op == op_lookupswitch ||
            op == op_goto_w || op == op_jsr_w) {
            SCOPED_TRACE("input offset " + std::to_string(p));
            if (is_short_branch(op)) {
                in_length = 3;
                out_length = check_short_branch(in, out, map, p, at);
            } else if (op == op_tableswitch || op == op_lookupswitch) {
                EXPECT_EQ(u1_at(out, at), op);
                out_length = check_switch(in, out, map, p, at);
                // Both forms have the same operands, so swapping the paddings gives the input
                // length: 19 bytes at new offset 5 and old offset 0 make 19 - 2 + 3 = 20.
                in_length = int32_t(out_length - padding_at(at) + padding_at(p));
            } else {
                in_length = 5;
                out_length = 5;
                EXPECT_EQ(u1_at(out, at), op);
                int64_t target = p + int64_t(s4_at(in, p + 1));
                ASSERT_TRUE(target >= 0 && target < int64_t(map.size()));
                EXPECT_EQ(at + s4_at(out, at + 1), int64_t(map[size_t(target)]));
            }
        } else {
            // A wide iinc has a two-byte index and a two-byte constant, hence 6 bytes; the other
            // wide forms have just the index.
            in_length = op == op_wide ? (in[size_t(p) + 1] == op_iinc ? 6 : 4)
                                      : opcode_length(nullptr, op);
            out_length = in_length;
            // Checked first because the loop below indexes out directly.
            ASSERT_TRUE(holds(out, at, in_length));
            for (int32_t i = 0; i < in_length; ++i)
                ASSERT_EQ(out[size_t(at + i)], in[size_t(p + i)])
                    << "copied as read: input offset " << p << " byte " << i;
        }
        end_of_previous = at + out_length;
        p += in_length;
    }
    EXPECT_EQ(end_of_previous, int64_t(out.size()));
}

// The pattern stops at the bracket behind the message, and EXPECT_DEATH searches for a match
// within the output, so the rest of the line is free. "a.b" gives "VLX: a\.b \[".
std::string fatal_line(const std::string& message) {
    std::string pattern = "VLX: ";
    for (char c : message) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern + " \\[";
}

}  // namespace code_test
