// Injection planning: the bytes of every tracker call, new_max_stack, where
// they go and the offset map that results, and where control that the input
// code sends to an offset arrives in the new code.
#include <gtest/gtest.h>
#include <stdint.h>

#include <utility>

#include "code_fixture.h"

namespace code_test {
namespace {

// The sequence build_injection writes for one tracker, with the zero byte
// that it leaves behind the sequence.
Bytes built_sequence(MethodFixture& method, uint16_t tracker) {
    uint8_t area[longest_sequence + 1];
    for (uint8_t& byte : area) byte = 0xee;
    int32_t length = build_injection(method.mc, area, longest_sequence + 1, tracker);
    if (length > 0) EXPECT_EQ(area[length], 0) << "a zero byte follows the sequence";
    else EXPECT_EQ(area[0], 0xee) << "nothing written for a tracker not named";
    return Bytes(area, area + length);
}

struct PushCase {
    const char* name;
    uint32_t class_number;
    uint16_t class_number_index;
    uint32_t method_number;
    Bytes expected;
};

const PushCase push_cases[] = {
    {"class 5: iconst_5", 5, 0, 0, {op_iconst_5, op_iconst_0, op_invokestatic, U2(call_index)}},
    {"class 6: bipush", 6, 0, 0, {op_bipush, 6, op_iconst_0, op_invokestatic, U2(call_index)}},
    {"class 127: bipush", 127, 0, 0,
     {op_bipush, 127, op_iconst_0, op_invokestatic, U2(call_index)}},
    {"class 128: sipush", 128, 0, 0,
     {op_sipush, 0x00, 0x80, op_iconst_0, op_invokestatic, U2(call_index)}},
    {"class 0x7fff: sipush", 0x7fff, 0, 0,
     {op_sipush, 0x7f, 0xff, op_iconst_0, op_invokestatic, U2(call_index)}},
    {"class 0x8000, Integer at 127: ldc", 0x8000, 127, 0,
     {op_ldc, 127, op_iconst_0, op_invokestatic, U2(call_index)}},
    {"class 0x8000, Integer at 128: ldc_w", 0x8000, 128, 0,
     {op_ldc_w, 0x00, 0x80, op_iconst_0, op_invokestatic, U2(call_index)}},
    {"class -1, Integer at 0x0345: ldc_w", 0xffffffff, 0x0345, 0,
     {op_ldc_w, 0x03, 0x45, op_iconst_0, op_invokestatic, U2(call_index)}},
    {"method 5: iconst_5", 0, 0, 5, {op_iconst_0, op_iconst_5, op_invokestatic, U2(call_index)}},
    {"method 6: bipush", 0, 0, 6, {op_iconst_0, op_bipush, 6, op_invokestatic, U2(call_index)}},
    {"method 127: bipush", 0, 0, 127,
     {op_iconst_0, op_bipush, 127, op_invokestatic, U2(call_index)}},
    {"method 128: sipush", 0, 0, 128,
     {op_iconst_0, op_sipush, 0x00, 0x80, op_invokestatic, U2(call_index)}},
    {"method 0x12345: sipush of the low 16 bits", 0, 0, 0x12345,
     {op_iconst_0, op_sipush, 0x23, 0x45, op_invokestatic, U2(call_index)}},
    {"class 3, method 7", 3, 0, 7, {0x06, 0x10, 0x07, 0xb8, 0x01, 0x23}},
    {"longest: ldc_w and sipush", 0x10000, 0x0200, 0x0300,
     {op_ldc_w, U2(0x0200), op_sipush, U2(0x0300), op_invokestatic, U2(call_index)}},
};

TEST(BuildInjection, ClassAndMethodNumbersArePushedWithTheShortestEncoding) {
    for (const PushCase& c : push_cases) {
        SCOPED_TRACE(c.name);
        MethodSetup setup = call_and_return();
        setup.class_number = c.class_number;
        setup.class_number_index = c.class_number_index;
        setup.method_number = c.method_number;
        MethodFixture method({op_return}, setup);
        Bytes call = built_sequence(method, call_index);
        EXPECT_EQ(call, c.expected) << hex(call);

        Bytes expected_return = c.expected;
        expected_return[expected_return.size() - 1] = uint8_t(return_index);
        EXPECT_EQ(built_sequence(method, return_index), expected_return)
            << "the return tracker gets the same pushes";
        EXPECT_EQ(method.mc->new_max_stack, 2u);
    }
}

TEST(BuildInjection, ArrayAndObjectTrackersPassTheObjectOnTopOfTheStack) {
    MethodSetup setup;
    setup.newarray_tracker = newarray_index;
    setup.obj_init_tracker = obj_init_index;
    setup.max_stack = 3;
    MethodFixture method({op_return}, setup);
    EXPECT_EQ(built_sequence(method, newarray_index),
              (Bytes{op_dup, op_invokestatic, U2(newarray_index)}));
    EXPECT_EQ(built_sequence(method, obj_init_index),
              (Bytes{op_aload_0, op_invokestatic, U2(obj_init_index)}));
    EXPECT_EQ(method.mc->new_max_stack, 4u);
    EXPECT_TRUE(built_sequence(method, 0).empty()) << "a tracker not named";
    EXPECT_EQ(method.cx.walk.injection_count, 0) << "building alone injects nothing";
}

// new_max_stack after the whole rewrite: the input's max_stack plus the
// deepest single sequence, never the sum of several.
struct MaxStackCase {
    const char* name;
    MethodSetup setup;
    Bytes code;
    uint32_t expected;
};

MethodSetup with_max_stack(MethodSetup setup, uint32_t max_stack) {
    setup.max_stack = max_stack;
    return setup;
}

const MethodSetup newarray_only{.newarray_tracker = newarray_index};
const MethodSetup object_init_setup{.call_tracker = call_index,
                                    .return_tracker = return_index,
                                    .obj_init_tracker = obj_init_index,
                                    .object_init = true};
const MethodSetup all_trackers{.call_tracker = call_index,
                               .return_tracker = return_index,
                               .newarray_tracker = newarray_index};

const Bytes array_code{op_iconst_1, op_newarray, 10, op_pop, op_return};

const MaxStackCase max_stack_cases[] = {
    {"max_stack 0 with a call tracker", with_max_stack(call_and_return(), 0), {op_return}, 2},
    {"three returns count once", with_max_stack(call_and_return(), 1),
     {op_iconst_0, op_ifeq, U2(5), op_return, op_nop, op_return, op_return}, 3},
    {"newarray tracker only", with_max_stack(newarray_only, 3), array_code, 4},
    {"object-init tracker", with_max_stack(object_init_setup, 0), {op_return}, 1},
    {"call and newarray trackers", with_max_stack(all_trackers, 2), array_code, 4},
    {"no tracker named", with_max_stack({}, 4), array_code, 4},
};

TEST(BuildInjection, NewMaxStackGrowsByTheDeepestSequence) {
    for (const MaxStackCase& c : max_stack_cases) {
        SCOPED_TRACE(c.name);
        MethodFixture method(c.code, c.setup);
        method.rewrite();
        EXPECT_EQ(method.mc->new_max_stack, c.expected);
    }
}

// Where the injections go and how the offset map moves, checked after the
// whole rewrite together with the emitted code.
struct PlanCase {
    const char* name;
    MethodSetup setup;
    Bytes code;
    std::vector<uint32_t> offset_map;
    std::vector<std::pair<int32_t, Bytes>> slots;  // every slot that holds bytes
    int32_t injection_count;
    Bytes expected;
};

// Sequences for class number 0 and method number 0.
#define CALL_SEQUENCE op_iconst_0, op_iconst_0, op_invokestatic, U2(call_index)
#define RETURN_SEQUENCE op_iconst_0, op_iconst_0, op_invokestatic, U2(return_index)
#define NEWARRAY_SEQUENCE op_dup, op_invokestatic, U2(newarray_index)
#define OBJ_INIT_SEQUENCE op_aload_0, op_invokestatic, U2(obj_init_index)

const MethodSetup skip_call_return_setup{.call_tracker = call_index,
                                         .return_tracker = return_index,
                                         .newarray_tracker = newarray_index,
                                         .skip_call_return = true};
const MethodSetup return_only{.return_tracker = return_index};
const MethodSetup class_6_method_7{.call_tracker = call_index,
                                   .class_number = 6,
                                   .method_number = 7};

const PlanCase plan_cases[] = {
    {"a method of a single return",
     call_and_return(),
     {op_return},
     {5, 11},
     {{0, {CALL_SEQUENCE, RETURN_SEQUENCE}}},
     2,
     {CALL_SEQUENCE, RETURN_SEQUENCE, op_return}},
    {"a return behind an array creation",
     all_trackers,
     {op_iconst_1, op_newarray, 10, op_areturn},
     {5, 6, 7, 12, 18},
     {{0, {CALL_SEQUENCE}}, {3, {NEWARRAY_SEQUENCE, RETURN_SEQUENCE}}},
     3,
     {CALL_SEQUENCE, op_iconst_1, op_newarray, 10, NEWARRAY_SEQUENCE, RETURN_SEQUENCE,
      op_areturn}},
    {"the root class's constructor gets the object-init tracker alone",
     object_init_setup,
     {op_nop, op_return},
     {4, 5, 6},
     {{0, {OBJ_INIT_SEQUENCE}}},
     1,
     {OBJ_INIT_SEQUENCE, op_nop, op_return}},
    {"an entry sequence of 7 bytes moves every offset",
     class_6_method_7,
     {op_iload_1, op_ireturn},
     {7, 8, 9},
     {{0, {op_bipush, 6, op_bipush, 7, op_invokestatic, U2(call_index)}}},
     1,
     {op_bipush, 6, op_bipush, 7, op_invokestatic, U2(call_index), op_iload_1, op_ireturn}},
    {"anewarray and multianewarray",
     newarray_only,
     {op_iconst_2, op_anewarray, U2(9), op_astore_1, op_iconst_1, op_iconst_1,
      op_multianewarray, U2(9), 2, op_areturn},
     {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 19, 20},
     {{4, {NEWARRAY_SEQUENCE}}, {11, {NEWARRAY_SEQUENCE}}},
     2,
     {op_iconst_2, op_anewarray, U2(9), NEWARRAY_SEQUENCE, op_astore_1, op_iconst_1, op_iconst_1,
      op_multianewarray, U2(9), 2, NEWARRAY_SEQUENCE, op_areturn}},
    // The operands hold the opcodes of return and newarray: a pass that
    // stepped over a wide instruction by the wrong length would find them.
    {"wide instructions get no injection",
     call_and_return(),
     {op_wide, op_iinc, U2(0x00b1), U2(0xbcb1), op_wide, op_iload, U2(0xb0bc), op_ireturn},
     {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 21},
     {{0, {CALL_SEQUENCE}}, {10, {RETURN_SEQUENCE}}},
     2,
     {CALL_SEQUENCE, op_wide, op_iinc, U2(0x00b1), U2(0xbcb1), op_wide, op_iload, U2(0xb0bc),
      RETURN_SEQUENCE, op_ireturn}},
    {"skip_call_return still gets newarray trackers",
     skip_call_return_setup,
     {op_iconst_1, op_newarray, 10, op_areturn},
     {0, 1, 2, 7, 8},
     {{3, {NEWARRAY_SEQUENCE}}},
     1,
     {op_iconst_1, op_newarray, 10, NEWARRAY_SEQUENCE, op_areturn}},
    {"no tracker named: no injection, the identity map",
     {},
     {op_iconst_1, op_newarray, 10, op_ifnull, U2(4), op_return, op_nop, op_return},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
     {},
     0,
     {op_iconst_1, op_newarray, 10, op_ifnull, U2(4), op_return, op_nop, op_return}},
    // Offset 0 maps behind the entry sequence, so a loop back to the first
    // instruction does not run the call tracker again.
    {"a jump to offset 0 lands behind the entry sequence",
     call_and_return(),
     {op_nop, op_goto, U2(-1), op_return},
     {5, 6, 7, 8, 9, 15},
     {{0, {CALL_SEQUENCE}}, {4, {RETURN_SEQUENCE}}},
     2,
     {CALL_SEQUENCE, op_nop, op_goto, U2(-1), RETURN_SEQUENCE, op_return}},
    // A return maps to the first byte of its return-tracker sequence: every
    // path out through the return calls the tracker.
    {"a conditional jump to a return lands on its return-tracker sequence",
     return_only,
     {op_iload_0, op_ifeq, U2(4), op_nop, op_return},
     {0, 1, 2, 3, 4, 5, 11},
     {{5, {RETURN_SEQUENCE}}},
     1,
     {op_iload_0, op_ifeq, U2(4), op_nop, RETURN_SEQUENCE, op_return}},
    // The newarray tracker runs only on the fall-through from the array
    // creation, where the new array is on top of the stack.
    {"a jump behind an array creation lands behind the newarray sequence",
     newarray_only,
     {op_iconst_1, op_anewarray, U2(9), op_pop, op_goto, U2(-1), op_return},
     {0, 1, 2, 3, 8, 9, 10, 11, 12, 13},
     {{4, {NEWARRAY_SEQUENCE}}},
     1,
     {op_iconst_1, op_anewarray, U2(9), NEWARRAY_SEQUENCE, op_pop, op_goto, U2(-1), op_return}},
};

TEST(PlanInjections, SlotsAndOffsetMapAfterPlanning) {
    for (const PlanCase& c : plan_cases) {
        SCOPED_TRACE(c.name);
        MethodFixture method(c.code, c.setup);
        method.rewrite();
        ASSERT_FALSE(method.malformed());
        EXPECT_EQ(method.offset_map(), c.offset_map);
        for (int32_t o = 0; o <= int32_t(c.code.size()); ++o) {
            Bytes expected_slot;
            for (const auto& [offset, bytes] : c.slots)
                if (offset == o) expected_slot = bytes;
            EXPECT_EQ(method.slot(o), expected_slot) << "slot " << o << ": " << hex(method.slot(o));
        }
        EXPECT_EQ(method.cx.walk.injection_count, c.injection_count);
        EXPECT_EQ(method.output(), c.expected) << hex(method.output());
        expect_code_agrees_with_map(method);
    }
}

// Without the entry sequence the same code gives the map of the case above
// less the entry's shift: each injection moves only what lies behind it.
TEST(PlanInjections, EachInjectionMovesOnlyWhatLiesBehindIt) {
    const MethodSetup return_and_newarray{.return_tracker = return_index,
                                          .newarray_tracker = newarray_index};
    MethodFixture method({op_iconst_1, op_newarray, 10, op_areturn}, return_and_newarray);
    method.plan();
    ASSERT_FALSE(method.malformed());
    EXPECT_EQ(method.offset_map(), (std::vector<uint32_t>{0, 1, 2, 7, 13}));
    EXPECT_EQ(method.slot(3), (Bytes{NEWARRAY_SEQUENCE, RETURN_SEQUENCE}))
        << "the newarray sequence in front of the return's";
    EXPECT_TRUE(method.slot(0).empty());
    EXPECT_EQ(method.cx.walk.injection_count, 2);
}

// The offset map answers lookups in any order, each as if it were the
// first: backwards, repeated, and jumping across many sites.
TEST(PlanInjections, TheOffsetMapAnswersInAnyOrder) {
    Bytes code;
    for (int i = 0; i < 100; ++i) code = code + Bytes{op_iconst_1, op_newarray, 10, op_pop};
    code = code + Bytes{op_return};
    MethodFixture method(code, all_trackers);
    method.rewrite();
    ASSERT_FALSE(method.malformed());
    // Offset o of the i-th group (4 bytes) lies behind i newarray sequences;
    // inside a group, the offsets behind the newarray one more.
    auto expected = [](int32_t o) {
        int32_t group = o / 4, within = o % 4;
        return uint32_t(5 + o + 4 * group + (within >= 3 ? 4 : 0));
    };
    const int32_t orders[][6] = {
        {0, 400, 3, 399, 200, 201}, {401, 0, 401, 7, 7, 6}, {123, 122, 121, 120, 119, 2}};
    for (const auto& order : orders)
        for (int32_t o : order) {
            uint32_t wanted = o == 400 ? 405 + 4 * 100 : o == 401 ? 411 + 400 : expected(o);
            EXPECT_EQ(mapped_offset(method.mc, o), wanted) << "offset " << o;
        }
    std::vector<uint32_t> map = method.offset_map();
    for (int32_t o = 400; o >= 0; --o) EXPECT_EQ(mapped_offset(method.mc, o), map[size_t(o)]);
    EXPECT_EQ(mapped_offset(method.mc, 402), 0u) << "outside the code";
    EXPECT_TRUE(method.malformed());
}

TEST(PlanInjections, InjectionCountCountsTheEntryOnceAndEachReturnAndArray) {
    Bytes code{op_iload_0, op_ifeq, U2(5), op_iconst_1, op_ireturn,
               op_iconst_2, op_newarray, 10, op_pop, op_iconst_0, op_ireturn};
    MethodFixture method(code, all_trackers);
    method.rewrite();
    EXPECT_EQ(method.cx.walk.injection_count, 4);
    expect_code_agrees_with_map(method);

    MethodFixture none(code);
    none.rewrite();
    EXPECT_EQ(none.cx.walk.injection_count, 0);
    EXPECT_EQ(none.output(), code);
}

}  // namespace
}  // namespace code_test

namespace code_test {
namespace {

// Generated code whose operand bytes often look like the opcodes of sites
// (returns, array creations, switches, wide), so that a decoding that
// started inside an instruction and was taken for the real one would show.
// The generator knows where each instruction starts and what it is, and
// from that the test works out where each lands in the new code: the call
// sequence in front of all, a return sequence in front of each return, a
// newarray sequence behind each array creation, and each switch re-padded
// for its new offset.
struct GeneratedCode {
    Bytes code;
    std::vector<int32_t> starts;  // input offset of every instruction
};

GeneratedCode generate_code(uint32_t seed, int32_t instructions) {
    uint32_t state = seed;
    auto next = [&](uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    };
    const uint8_t lookalikes[] = {op_return, op_ireturn, op_newarray, op_anewarray, op_tableswitch,
                                  op_lookupswitch, op_wide, op_goto_w, op_multianewarray, op_nop};
    auto operand = [&] { return next(2) ? lookalikes[next(std::size(lookalikes))] : uint8_t(next(256)); };
    GeneratedCode g;
    for (int32_t i = 0; i < instructions; ++i) {
        int32_t p = int32_t(g.code.size());
        g.starts.push_back(p);
        Bytes bytes;
        switch (next(14)) {
            case 0: bytes = {op_sipush, operand(), operand()}; break;
            case 1: bytes = {op_bipush, operand()}; break;
            case 2: bytes = {op_invokeinterface, operand(), operand(), 1, 0}; break;
            case 3: bytes = {op_newarray, 10}; break;
            case 4: bytes = {op_anewarray, operand(), operand()}; break;
            case 5: bytes = {op_multianewarray, operand(), operand(), 1}; break;
            case 6: bytes = {next(2) ? op_ireturn : op_return}; break;
            case 7: bytes = {op_wide, op_iinc, operand(), operand(), operand(), operand()}; break;
            case 8: bytes = {op_wide, op_aload, operand(), operand()}; break;
            case 9: {
                // A switch to its own opcode, with up to 40 jump offsets, so
                // that some span a whole stretch of the decoding.
                int32_t high = int32_t(next(40));
                bytes = tableswitch(p, 0, 0, high, std::vector<int32_t>(size_t(high) + 1, 0), operand());
                break;
            }
            case 10: bytes = lookupswitch(p, 0, 1, {{int32_t(operand()), 0}}, operand()); break;
            // Branches to their own opcode, whose operands look like sites too.
            case 11: bytes = {next(2) ? op_ifeq : op_goto, U2(0)}; break;
            case 12: bytes = {op_goto_w, U4(0)}; break;
            default: bytes = Bytes(1 + next(3), op_nop); break;
        }
        g.code = g.code + bytes;
    }
    g.starts.push_back(int32_t(g.code.size()));  // the return that ends it
    g.code = g.code + Bytes{op_return};
    return g;
}

TEST(PlanInjections, CodeOfEveryLengthIsDecodedInstructionByInstruction) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        int32_t instructions = int32_t(seed * seed);  // 1 to 1600 instructions
        SCOPED_TRACE("seed " + std::to_string(seed));
        GeneratedCode g = generate_code(seed, instructions);
        MethodFixture method(g.code, all_trackers);
        method.rewrite();
        ASSERT_FALSE(method.malformed());

        // Where every instruction lands, worked out in order.
        uint32_t new_offset = 5;  // behind the call sequence
        for (size_t i = 0; i < g.starts.size(); ++i) {
            int32_t p = g.starts[i];
            uint8_t op = g.code[size_t(p)];
            if (op == op_return || op == op_ireturn) {
                ASSERT_EQ(mapped_offset(method.mc, p), new_offset) << "return at " << p;
                new_offset += 5;
            } else {
                ASSERT_EQ(mapped_offset(method.mc, p), new_offset) << "instruction at " << p;
            }
            int32_t length = (i + 1 < g.starts.size() ? g.starts[i + 1] : int32_t(g.code.size())) - p;
            if (op == op_tableswitch || op == op_lookupswitch)
                length += int32_t(3 - (new_offset & 3)) - int32_t(3 - (p & 3));
            new_offset += uint32_t(length);
            if (op == op_newarray || op == op_anewarray || op == op_multianewarray) new_offset += 4;
        }
        EXPECT_EQ(mapped_offset(method.mc, int32_t(g.code.size())), new_offset) << "the new code length";
        expect_code_agrees_with_map(method);

        // The sites are exactly the generated instructions that are not
        // only stepped over, in order.
        std::vector<int32_t> expected_sites;
        for (int32_t p : g.starts) {
            uint8_t op = g.code[size_t(p)];
            if (is_return(op) || creates_array(op) || relocates(op)) expected_sites.push_back(p);
        }
        std::vector<int32_t> sites;
        for (int32_t k = 1; k < method.mc->site_count; ++k) sites.push_back(method.mc->sites[k].offset);
        EXPECT_EQ(sites, expected_sites);
    }
}

}  // namespace
}  // namespace code_test
