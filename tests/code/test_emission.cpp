// Widening and re-emission: which branches grow and into what, switch
// re-padding, the fixpoint of the widening passes, relocation of every code
// offset, and the fatal errors of an inconsistent widening.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdint.h>

#include <vector>

#include "code_fixture.h"

namespace code_test {
namespace {

#define NEWARRAY_SEQUENCE op_dup, op_invokestatic, U2(newarray_index)
#define RETURN_SEQUENCE op_iconst_0, op_iconst_0, op_invokestatic, U2(return_index)
#define CALL_SEQUENCE op_iconst_0, op_iconst_0, op_invokestatic, U2(call_index)

const MethodSetup newarray_only{.newarray_tracker = newarray_index};
const MethodSetup call_only{.call_tracker = call_index};
const MethodSetup return_only{.return_tracker = return_index};

Bytes window(const Bytes& bytes, size_t at, size_t n) {
    if (at + n > bytes.size()) return {};
    return Bytes(bytes.begin() + long(at), bytes.begin() + long(at + n));
}

// A branch whose distance in the new code is `distance`: the input distance
// is 4 bytes shorter, and a newarray between the branch and its target
// receives a 4-byte tracker sequence. Forward, the branch stands at 0 and
// its target is a return; backward, its target is the nop at 0.
struct BranchLayout {
    Bytes before, after;  // input bytes around the branch
    int32_t input_distance;

    Bytes code(uint8_t op) const { return before + Bytes{op, U2(input_distance)} + after; }
    // The new code with the branch written as `branch`.
    Bytes expected(const Bytes& branch) const {
        auto with_sequence = [](const Bytes& bytes) {
            Bytes out;
            for (size_t i = 0; i < bytes.size(); ++i) {
                out.push_back(bytes[i]);
                if (bytes[i] == op_newarray) {
                    out.push_back(bytes[++i]);
                    out = out + Bytes{NEWARRAY_SEQUENCE};
                }
            }
            return out;
        };
        return with_sequence(before) + branch + with_sequence(after);
    }
};

BranchLayout layout_for(int32_t distance) {
    if (distance > 0) {
        int32_t d = distance - 4;
        return {{}, Bytes{op_newarray, 10} + nops(d - 5) + Bytes{op_return}, d};
    }
    int32_t at = -distance - 4;
    return {Bytes{op_nop, op_newarray, 10} + nops(at - 3), {op_return}, -at};
}

struct ReachCase {
    const char* name;
    Opcode op;
    int32_t distance;  // in the new code, before the branch itself grows
    Bytes written;
};

const ReachCase reach_cases[] = {
    {"goto +32767 keeps its form", op_goto, 32767, {op_goto, U2(32767)}},
    {"goto +32768 becomes goto_w", op_goto, 32768, {op_goto_w, U4(32770)}},
    {"goto -32768 keeps its form", op_goto, -32768, {op_goto, U2(-32768)}},
    {"goto -32769 becomes goto_w", op_goto, -32769, {op_goto_w, U4(-32769)}},
    {"jsr +32768 becomes jsr_w", op_jsr, 32768, {op_jsr_w, U4(32770)}},
    {"jsr -32769 becomes jsr_w", op_jsr, -32769, {op_jsr_w, U4(-32769)}},
    {"ifeq +32767 keeps its form", op_ifeq, 32767, {op_ifeq, U2(32767)}},
    {"ifeq +32768 is inverted over a goto_w", op_ifeq, 32768,
     {op_ifne, U2(8), op_goto_w, U4(32770)}},
    {"ifeq -32768 keeps its form", op_ifeq, -32768, {op_ifeq, U2(-32768)}},
    {"ifeq -32769 is inverted over a goto_w", op_ifeq, -32769,
     {op_ifne, U2(8), op_goto_w, U4(-32772)}},
    {"ifnull becomes ifnonnull +8 and goto_w", op_ifnull, 32768,
     {op_ifnonnull, U2(8), op_goto_w, U4(32770)}},
    {"if_acmpne becomes if_acmpeq +8 and goto_w", op_if_acmpne, -32769,
     {op_if_acmpeq, U2(8), op_goto_w, U4(-32772)}},
};

TEST(Widening, ABranchGrowsExactlyWhenItsNewDistanceLeavesSixteenBits) {
    for (const ReachCase& c : reach_cases) {
        SCOPED_TRACE(c.name);
        BranchLayout layout = layout_for(c.distance);
        MethodFixture method(layout.code(c.op), newarray_only);
        method.rewrite();
        ASSERT_FALSE(method.malformed());
        Bytes expected = layout.expected(c.written);
        Bytes out = method.output();
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected) << "branch written as "
                                     << hex(window(out, layout.before.size() + 4 *
                                                   (c.distance < 0), c.written.size()));
        expect_code_agrees_with_map(method);
    }
}

TEST(Widening, AWidenedGotoMovesEveryOffsetBehindItByTwo) {
    BranchLayout layout = layout_for(32768);
    MethodFixture method(layout.code(op_goto), newarray_only);
    method.rewrite();
    std::vector<uint32_t> map = method.offset_map();
    EXPECT_EQ(map[0], 0u) << "the goto itself does not move";
    EXPECT_EQ(map[3], 5u) << "the newarray behind it";
    EXPECT_EQ(map[5], 11u) << "behind the newarray and its tracker sequence";
    EXPECT_EQ(map.back(), uint32_t(layout.code(op_goto).size()) + 2 + 4);
    EXPECT_EQ(method.growth_at(0), 2);
}

// Every conditional branch has its opposite.
TEST(Widening, EveryConditionalBranchIsInvertedToItsOpposite) {
    const struct {
        Opcode branch, inverse;
    } inversions[] = {
        {op_ifeq, op_ifne},           {op_ifne, op_ifeq},           {op_iflt, op_ifge},
        {op_ifge, op_iflt},           {op_ifgt, op_ifle},           {op_ifle, op_ifgt},
        {op_if_icmpeq, op_if_icmpne}, {op_if_icmpne, op_if_icmpeq}, {op_if_icmplt, op_if_icmpge},
        {op_if_icmpge, op_if_icmplt}, {op_if_icmpgt, op_if_icmple}, {op_if_icmple, op_if_icmpgt},
        {op_if_acmpeq, op_if_acmpne}, {op_if_acmpne, op_if_acmpeq}, {op_ifnull, op_ifnonnull},
        {op_ifnonnull, op_ifnull},
    };
    BranchLayout layout = layout_for(32768);
    for (const auto& pair : inversions) {
        SCOPED_TRACE(int(pair.branch));
        MethodFixture method(layout.code(pair.branch), newarray_only);
        method.rewrite();
        EXPECT_EQ(window(method.output(), 0, 8),
                  (Bytes{pair.inverse, U2(8), op_goto_w, U4(32770)}));
    }
}

// The three examples with their exact bytes. 2500 newarrays, each followed
// by a 4-byte tracker sequence, put 10000 bytes between a branch and its
// target that the input does not have, so that 16-bit input distances
// become distances of 40000.
Bytes newarrays(int32_t count) {
    Bytes bytes;
    for (int32_t i = 0; i < count; ++i) bytes = bytes + Bytes{op_newarray, 10};
    return bytes;
}

TEST(Widening, ExamplesWithTheirExactBytes) {
    const struct {
        const char* name;
        Bytes code;
        size_t at;
        Bytes written;
    } examples[] = {
        {"goto at new offset 10 to new offset 40010",
         nops(10) + Bytes{op_goto, U2(29998)} + newarrays(2500) + nops(24995) + Bytes{op_return},
         10,
         {0xc8, 0x00, 0x00, 0x9c, 0x40}},
        {"goto at new offset 40000 back to new offset 0",
         newarrays(2500) + nops(25000) + Bytes{op_goto, U2(-30000), op_return},
         40000,
         {0xc8, 0xff, 0xff, 0x63, 0xc0}},
        {"ifeq at new offset 100 to new offset 40000",
         nops(100) + Bytes{op_ifeq, U2(29895)} + newarrays(2500) + nops(24892) +
             Bytes{op_return},
         100,
         {0x9a, 0x00, 0x08, 0xc8, 0x00, 0x00, 0x9b, 0xd9}},
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example.name);
        MethodFixture method(example.code, newarray_only);
        method.rewrite();
        Bytes out = method.output();
        EXPECT_EQ(window(out, example.at, example.written.size()), example.written)
            << hex(window(out, example.at, example.written.size()));
        expect_code_agrees_with_map(method);
    }
}

// A branch that must widen because a switch behind it grew, and whose
// distance fits again once a branch in front of it has widened too (which
// moves the switch to an offset that needs no padding): it stays widened,
// and both are written in their long forms although their final distances,
// 32767, would fit in 16 bits.
TEST(Widening, ABranchWidenedInAnEarlyPassKeepsItsLongForm) {
    Bytes code = Bytes{op_ifeq, U2(32758),  // A: to input offset 32758
                       op_goto, U2(32760),  // B: to the return at input offset 32763
                       op_return} +         // a return tracker: 5 bytes in front of the switch
                 tableswitch(7, 32756, 0, 0, {32756}) + nops(32739) + Bytes{op_return};
    ASSERT_EQ(code.size(), 32764u);
    MethodFixture method(code, return_only);
    method.rewrite();
    Bytes out = method.output();
    EXPECT_EQ(window(out, 0, 13),
              (Bytes{op_ifne, U2(8), op_goto_w, U4(32767), op_goto_w, U4(32767)}))
        << hex(window(out, 0, 13));
    EXPECT_EQ(window(out, 13, 6), (Bytes{RETURN_SEQUENCE, op_return}));
    EXPECT_EQ(window(out, 19, 17), (Bytes{op_tableswitch, U4(32756), U4(0), U4(0), U4(32756)}))
        << "the switch at new offset 19 has no padding";
    EXPECT_EQ(method.growth_at(0), 5);
    EXPECT_EQ(method.growth_at(3), 2);
    EXPECT_EQ(method.growth_at(7), 0);
    expect_code_agrees_with_map(method);
}

// A cascade of gotos (each widens only once all behind it have; an array
// creation behind them receives 4 bytes) and, behind it, gotos that reach
// 32767 - (j % 4) bytes forward, so that every widening of the cascade
// moves the code by more than they have to spare, outside their spans.
// Where the array creation stands behind those gotos instead (`layout`
// inside), in all their spans, the cascade's widenings move them too. With
// a late goto, a goto back to offset 0 stands inside their spans, 6 bytes
// within reach: it widens after the cascade's first widenings, once those
// gotos have waited a while for changes elsewhere.
enum class StarvedLayout { outside, inside, late_goto };

Bytes starved_cascade(int32_t n, int32_t starved, StarvedLayout layout, std::vector<int32_t>* gotos) {
    const int32_t tracker = 4;
    Bytes code;
    for (int32_t i = 0; i < n; ++i) {
        int32_t target = 32767 + 3 - tracker - 2 * n + 5 * i;
        gotos->push_back(int32_t(code.size()));
        code = code + Bytes{op_goto, U2(target - 3 * i)};
    }
    Bytes array_creation{op_iconst_1, op_newarray, 10, op_pop};
    if (layout != StarvedLayout::inside) code = code + array_creation;
    for (int32_t j = 0; j < starved; ++j) {
        gotos->push_back(int32_t(code.size()));
        code = code + Bytes{op_goto, U2(32767 - j % 4)};
    }
    if (layout == StarvedLayout::inside) code = code + array_creation;
    if (layout == StarvedLayout::late_goto) {
        const int32_t late = 32768 - tracker - 6;
        code = code + nops(late - int32_t(code.size()));
        gotos->push_back(late);
        code = code + Bytes{op_goto, U2(-late)};
    }
    int32_t end = 3 * n + tracker + 3 * starved + 32767 + 8;
    return code + nops(end - int32_t(code.size())) + Bytes{op_return};
}

// The gotos that widen, by input offset: every pass computes all distances
// under the growths so far and widens those out of reach, until none is.
std::vector<bool> widened_by_passes(const Bytes& code, const std::vector<int32_t>& gotos) {
    std::vector<bool> wide(gotos.size(), false);
    for (bool changed = true; changed;) {
        changed = false;
        // Bytes added in front of each offset: 2 per widened goto, 4 behind the newarray.
        std::vector<int64_t> added(code.size() + 1, 0);
        for (size_t g = 0; g < gotos.size(); ++g)
            if (wide[g]) added[size_t(gotos[g]) + 3] += 2;
        for (size_t p = 0; p + 1 < code.size(); ++p)
            if (code[p] == op_newarray) added[p + 2] += 4;
        for (size_t p = 1; p < added.size(); ++p) added[p] += added[p - 1];
        for (size_t g = 0; g < gotos.size(); ++g) {
            int32_t at = gotos[g];
            int32_t target = at + int16_t((code[size_t(at) + 1] << 8) | code[size_t(at) + 2]);
            int64_t distance = target + added[size_t(target)] - (at + added[size_t(at)]);
            if (!wide[g] && (distance > 32767 || distance < -32768)) wide[g] = changed = true;
        }
    }
    return wide;
}

TEST(Widening, GotosJustWithinReachBesideACascadeWidenExactlyWhenTheyMust) {
    const struct {
        const char* name;
        StarvedLayout layout;
        bool some_behind_widen;
    } cases[] = {
        {"the cascade moves only what lies in front of them", StarvedLayout::outside, false},
        {"the cascade moves them", StarvedLayout::inside, true},
        {"a goto inside their spans widens late", StarvedLayout::late_goto, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> gotos;
        Bytes code = starved_cascade(300, 900, c.layout, &gotos);
        std::vector<bool> expected = widened_by_passes(code, gotos);
        MethodFixture method(code, newarray_only);
        method.rewrite();
        ASSERT_FALSE(method.malformed());
        int32_t widened_behind = 0;
        for (size_t g = 0; g < gotos.size(); ++g) {
            EXPECT_EQ(method.growth_at(gotos[g]), expected[g] ? 2 : 0) << "goto at " << gotos[g];
            if (g >= 300 && g < 1200) widened_behind += expected[g];
        }
        for (size_t g = 0; g < 300; ++g) EXPECT_TRUE(expected[g]) << "the cascade's goto " << g;
        EXPECT_EQ(widened_behind > 0, c.some_behind_widen) << widened_behind;
        expect_code_agrees_with_map(method);
    }
}

// A cascade of gotos with tableswitches behind its array creation, in front
// of its targets: each widening moves the first switch behind it to new
// padding, which shortens or lengthens the distances over it. Which gotos
// widen then depends on the order of the changes; the order is that of
// passes that start again from the first instruction after every change,
// done here over every instruction (the switch at input offset p is 17 to
// 20 bytes long; gotos and switches change, the newarray adds 4 bytes).
struct InOrderCase {
    Bytes code;
    std::vector<int32_t> gotos, switches;
};

InOrderCase switched_cascade(int32_t n, int32_t switch_room) {
    InOrderCase c;
    const int32_t tracker = 4;
    for (int32_t i = 0; i < n; ++i) {
        int32_t target = 32767 + 3 - tracker - 2 * n + 5 * i;
        c.gotos.push_back(int32_t(c.code.size()));
        c.code = c.code + Bytes{op_goto, U2(target - 3 * i)};
    }
    c.code = c.code + Bytes{op_iconst_1, op_newarray, 10, op_pop};
    int32_t first_target = 32767 + 3 - tracker - 2 * n;
    for (int32_t end = int32_t(c.code.size()) + switch_room; int32_t(c.code.size()) + 21 < end;) {
        c.code.push_back(op_iload_0);
        int32_t p = int32_t(c.code.size());
        int32_t length = 1 + (3 - (p & 3)) + 16;
        c.switches.push_back(p);
        c.code = c.code + tableswitch(p, length, 0, 0, {length});
    }
    EXPECT_LT(int32_t(c.code.size()), first_target);
    return c;
}

// The growth of each goto and switch as passes from the first instruction
// after every change leave them.
std::vector<int32_t> growths_in_order(const InOrderCase& c) {
    std::vector<int32_t> sites = c.gotos;
    sites.insert(sites.end(), c.switches.begin(), c.switches.end());
    std::sort(sites.begin(), sites.end());
    std::vector<int32_t> growth(c.code.size() + 1, 0);  // by input offset
    int32_t newarray_end = c.gotos.back() + 3 + 3;      // behind iconst_1, newarray
    auto is_switch = [&](int32_t p) { return c.code[size_t(p)] == op_tableswitch; };
    for (;;) {
        // Bytes added in front of each site's opcode and in front of each offset.
        auto added_before = [&](int32_t o) {
            int64_t added = o >= newarray_end ? 4 : 0;
            for (int32_t p : sites)
                if (p < o) added += growth[size_t(p)];
            return added;
        };
        bool changed = false;
        for (int32_t p : sites) {
            int64_t at = p + added_before(p);
            int32_t needed;
            if (is_switch(p)) {
                needed = (3 - int32_t(at & 3)) - (3 - (p & 3));
            } else {
                if (growth[size_t(p)] != 0) continue;
                int32_t target = p + int16_t((c.code[size_t(p) + 1] << 8) | c.code[size_t(p) + 2]);
                int64_t distance = target + added_before(target) - at;
                needed = distance > 32767 || distance < -32768 ? 2 : 0;
            }
            if (needed != growth[size_t(p)]) {
                growth[size_t(p)] = needed;
                changed = true;
                break;
            }
        }
        if (!changed) break;
    }
    std::vector<int32_t> result;
    for (int32_t p : sites) result.push_back(growth[size_t(p)]);
    return result;
}

// Three gotos and a switch where the order decides: the goto at 100 is out
// of reach once the newarray behind it has its tracker; its widening puts
// the gotos at 0 and 3 out of reach too. The passes widen the one at 0
// first, which moves the switch to new padding (2 bytes less), and the one
// at 3 widens after; widened the other way round, the one at 0 would stay.
InOrderCase order_decides() {
    InOrderCase c;
    c.gotos = {0, 3, 100};
    c.switches = {8};
    c.code = Bytes{op_goto, U2(32761), op_goto, U2(32763), op_nop, op_iload_0} +
             tableswitch(8, 20, 0, 0, {20});
    c.code = c.code + nops(100 - int32_t(c.code.size())) + Bytes{op_goto, U2(32765)} +
             Bytes{op_iconst_1, op_newarray, 10, op_pop};
    c.code = c.code + nops(32900 - int32_t(c.code.size())) + Bytes{op_return};
    return c;
}

TEST(Widening, WithSwitchesTheChangesComeInTheOrderOfThePasses) {
    InOrderCase cascade = switched_cascade(121, 2400);
    cascade.code = cascade.code + nops(32767 + 3 - 4 - 2 * 121 + 5 * 120 + 8 - int32_t(cascade.code.size())) +
                   Bytes{op_return};
    const struct {
        const char* name;
        InOrderCase c;
    } cases[] = {{"a cascade with switches behind it", cascade}, {"three gotos and a switch", order_decides()}};
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        std::vector<int32_t> expected = growths_in_order(c);
        MethodFixture method(c.code, newarray_only);
        method.rewrite();
        ASSERT_FALSE(method.malformed());
        std::vector<int32_t> sites = c.gotos;
        sites.insert(sites.end(), c.switches.begin(), c.switches.end());
        std::sort(sites.begin(), sites.end());
        int32_t gotos_widened = 0, switches_padded = 0;
        for (size_t i = 0; i < sites.size(); ++i) {
            EXPECT_EQ(method.growth_at(sites[i]), expected[i]) << "site at " << sites[i];
            bool is_goto = c.code[size_t(sites[i])] == op_goto;
            gotos_widened += is_goto && expected[i] != 0;
            switches_padded += !is_goto && expected[i] != 0;
        }
        EXPECT_GT(gotos_widened, 0);
        EXPECT_GT(switches_padded + (c.switches.size() == 1), 0);
        expect_code_agrees_with_map(method);
    }
    // The passes' order, as the case says.
    EXPECT_EQ(growths_in_order(order_decides()), (std::vector<int32_t>{2, 2, 0, 2}));
}

// A forward branch over a switch: the switch's new padding pushes the
// branch past 32767, the branch widens, which moves the switch again and
// changes its padding again. The passes settle, and the emitted code agrees
// with the final map.
TEST(Widening, TheWideningPassesSettleWhenASwitchPushesABranchPastReach) {
    const struct {
        Opcode branch;
        Bytes written_branch;
        int32_t switch_at;  // new offset of the switch
        Bytes written_switch;
        int8_t branch_growth, switch_growth;
    } cases[] = {
        {op_goto, {op_goto_w, U4(32768)}, 10,
         {op_tableswitch, 0, U4(32763), U4(0), U4(0), U4(32763)}, 2, 1},
        {op_ifeq, {op_ifne, U2(8), op_goto_w, U4(32769)}, 13,
         {op_tableswitch, 0, 0, U4(32764), U4(0), U4(0), U4(32764)}, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.branch));
        Bytes code = Bytes{c.branch, U2(32765)} + tableswitch(3, 32762, 0, 0, {32762}) +
                     nops(32745) + Bytes{op_return};
        MethodFixture method(code, call_only);
        method.rewrite();
        Bytes out = method.output();
        EXPECT_EQ(window(out, 0, 5), (Bytes{CALL_SEQUENCE}));
        EXPECT_EQ(window(out, 5, c.written_branch.size()), c.written_branch);
        EXPECT_EQ(window(out, size_t(c.switch_at), c.written_switch.size()), c.written_switch)
            << hex(window(out, size_t(c.switch_at), c.written_switch.size()));
        EXPECT_EQ(method.growth_at(0), c.branch_growth);
        EXPECT_EQ(method.growth_at(3), c.switch_growth);
        expect_code_agrees_with_map(method);
    }
}

// Switches re-padded for their new offset, with every offset relocated
// against the switch's own opcode.
struct SwitchCase {
    const char* name;
    MethodSetup setup;
    Bytes code;
    Bytes expected;
};

const MethodSetup class_6_method_7{.call_tracker = call_index, .class_number = 6, .method_number = 7};
const MethodSetup object_init{.obj_init_tracker = obj_init_index, .object_init = true};

const SwitchCase switch_cases[] = {
    {"tableswitch at 0 behind a 7-byte entry loses its padding (growth -3)",
     class_6_method_7,
     {op_tableswitch, 0, 0, 0, U4(20), U4(0), U4(0), U4(20), op_return},
     {op_bipush, 6, op_bipush, 7, op_invokestatic, U2(call_index),
      op_tableswitch, U4(17), U4(0), U4(0), U4(17), op_return}},
    {"tableswitch at 0 behind a 5-byte entry gets padding 2 (growth -1)",
     call_only,
     {op_tableswitch, 0, 0, 0, U4(20), U4(0), U4(0), U4(20), op_return},
     {CALL_SEQUENCE, op_tableswitch, 0, 0, U4(19), U4(0), U4(0), U4(19), op_return}},
    {"tableswitch at 0 behind the 4-byte object-init entry keeps its length",
     object_init,
     {op_tableswitch, 0, 0, 0, U4(20), U4(0), U4(0), U4(20), op_return},
     {op_aload_0, op_invokestatic, U2(obj_init_index),
      op_tableswitch, 0, 0, 0, U4(20), U4(0), U4(0), U4(20), op_return}},
    {"lookupswitch at 3 behind a 5-byte entry gets 3 padding bytes (growth 3)",
     call_only,
     {op_nop, op_nop, op_nop, op_lookupswitch, U4(17), U4(1), U4(42), U4(17), op_return},
     {CALL_SEQUENCE, op_nop, op_nop, op_nop,
      op_lookupswitch, 0, 0, 0, U4(20), U4(1), U4(42), U4(20), op_return}},
    {"no injection: padding bytes become zeros, nothing else changes",
     {},
     {op_nop, op_tableswitch, 0xff, 0x7f, U4(19), U4(7), U4(7), U4(19), op_return},
     {op_nop, op_tableswitch, 0, 0, U4(19), U4(7), U4(7), U4(19), op_return}},
    {"same remainder behind 4 bytes: same length, padding zeroed",
     object_init,
     {op_nop, op_lookupswitch, 0xca, 0xfe, U4(11), U4(0), op_return},
     {op_aload_0, op_invokestatic, U2(obj_init_index),
      op_nop, op_lookupswitch, 0, 0, U4(11), U4(0), op_return}},
    // Jumps back to offset 0 land behind the entry sequence, jumps to a
    // return on its return-tracker sequence; each low..high entry is
    // relocated in order.
    {"tableswitch 0..2: backward, self and forward jumps",
     call_and_return(),
     {op_nop, op_tableswitch, 0, 0, U4(27), U4(0), U4(2), U4(-1), U4(0), U4(27), op_return},
     {CALL_SEQUENCE, op_nop, op_tableswitch, 0, U4(26), U4(0), U4(2), U4(-1), U4(0), U4(26),
      RETURN_SEQUENCE, op_return}},
    {"a switch right behind an array creation is padded for its offset behind the tracker",
     {.call_tracker = call_index, .newarray_tracker = newarray_index},
     {op_iconst_1, op_newarray, 10, op_lookupswitch, U4(9), U4(0), op_return},
     {CALL_SEQUENCE, op_iconst_1, op_newarray, 10, NEWARRAY_SEQUENCE,
      op_lookupswitch, 0, 0, 0, U4(12), U4(0), op_return}},
    {"lookupswitch with npairs 0 writes default and npairs only",
     call_only,
     {op_nop, op_nop, op_nop, op_lookupswitch, U4(9), U4(0), op_return},
     {CALL_SEQUENCE, op_nop, op_nop, op_nop, op_lookupswitch, 0, 0, 0, U4(12), U4(0),
      op_return}},
    {"lookupswitch pairs keep their order and matches",
     call_only,
     {op_lookupswitch, 0, 0, 0, U4(28), U4(2), U4(9), U4(28), U4(-3), U4(0), op_return},
     {CALL_SEQUENCE, op_lookupswitch, 0, 0, U4(27), U4(2), U4(9), U4(27), U4(-3), U4(0),
      op_return}},
};

TEST(Emission, SwitchesArePaddedForTheirNewOffset) {
    for (const SwitchCase& c : switch_cases) {
        SCOPED_TRACE(c.name);
        MethodFixture method(c.code, c.setup);
        method.rewrite();
        ASSERT_FALSE(method.malformed());
        EXPECT_EQ(method.output(), c.expected) << hex(method.output());
        expect_code_agrees_with_map(method);

        // The padding follows the code offset, wherever the code stands in
        // the class file.
        MethodSetup shifted = c.setup;
        shifted.before_code = {0xde, 0xad, 0xbe};
        MethodFixture elsewhere(c.code, shifted);
        elsewhere.rewrite();
        EXPECT_EQ(elsewhere.output(), c.expected) << "code_start 3";
    }
}

TEST(Emission, GotoWAndJsrWKeepTheirFormAndAreRelocated) {
    MethodFixture method({op_goto_w, U4(5), op_jsr_w, U4(-5), op_return}, call_and_return());
    method.rewrite();
    EXPECT_EQ(method.output(),
              (Bytes{CALL_SEQUENCE, op_goto_w, U4(5), op_jsr_w, U4(-5), RETURN_SEQUENCE, op_return}));
    expect_code_agrees_with_map(method);
}

TEST(Emission, WideInstructionsAreWrittenAsRead) {
    Bytes wide{op_wide, op_iinc, U2(0x0102), U2(-1), op_wide, op_iload, U2(0x0304),
               op_wide, op_ret, U2(0x0506)};
    MethodFixture method(wide + Bytes{op_return}, call_and_return());
    method.rewrite();
    EXPECT_EQ(method.output(), (Bytes{CALL_SEQUENCE} + wide + Bytes{RETURN_SEQUENCE, op_return}));
    expect_code_agrees_with_map(method);
}

// A branch or switch target outside the code is refused.
TEST(Emission, TargetsOutsideTheCodeAreRefused) {
    const struct {
        const char* name;
        Bytes code;
    } cases[] = {
        {"goto past the end", {op_goto, U2(5), op_return}},
        {"ifeq in front of the start", {op_nop, op_ifeq, U2(-2), op_return}},
        {"goto_w far away", {op_goto_w, U4(0x40000000), op_return}},
        {"tableswitch default", tableswitch(0, 100, 0, 0, {0}) + Bytes{op_return}},
        {"tableswitch jump", tableswitch(0, 0, 0, 0, {-1}) + Bytes{op_return}},
        {"lookupswitch pair", lookupswitch(0, 0, 1, {{1, 30}}) + Bytes{op_return}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MethodFixture method(c.code, call_and_return());
        method.rewrite();
        EXPECT_TRUE(method.malformed());
    }
}

// The emission reports a growth that does not fit the instruction; the
// widening never leaves one, so it is forced here between the phases.
TEST(EmissionDeathTest, AnInconsistentWideningIsFatal) {
    const struct {
        const char* message;
        Opcode op;
        int8_t growth;
    } cases[] = {
        {"unexpected opcode", op_ifeq, 2},
        {"unexpected opcode", op_ifnonnull, 2},
        {"Unexpected opcode", op_goto, 5},
        {"Unexpected opcode", op_jsr, 5},
        {"Unexpected widening", op_goto, 3},
        {"Unexpected widening", op_ifeq, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        MethodFixture method({c.op, U2(3), op_return});
        method.plan();
        method.widen();
        ASSERT_NE(method.site_at(0), nullptr);
        method.site_at(0)->growth = c.growth;
        EXPECT_DEATH(method.emit(), fatal_line(c.message));
    }
}

}  // namespace
}  // namespace code_test
