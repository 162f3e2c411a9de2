// The structured mutator of the vellox fuzz target. Random bytes rarely get
// past the constant pool, so most mutations take a valid class apart
// (class_model.h), change one thing inside a Code attribute (an opcode, a
// branch offset, a switch bound, a stack map frame, a table offset, a type
// annotation aimed at the code, or a run of instructions or of copies of a
// branch inserted with every offset behind it moved along) and write the
// class again with every length recomputed. What the model cannot read
// goes to libFuzzer's own byte-level mutation.
#include <algorithm>
#include <cstring>
#include <random>

#include "class_model.h"
#include "code_shape.h"
#include "fuzz_input.h"
#include "type_annotation_shape.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace fuzz {
namespace {

using Random = std::minstd_rand;

// ---- inserting code with every offset behind it moved along ----

struct Mutation {
    ClassModel& model;
    CodeAttribute& code;
    Random& random;
    size_t max_code;

    std::string attribute_name(const Attribute& a) const { return model.utf8_text(a.name_index); }
    size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random); }
    bool chance(int one_in) { return pick(size_t(one_in)) == 0; }
};

// Where an offset x lands when n bytes are inserted in front of the
// instruction at q.
uint32_t moved(uint32_t x, size_t q, size_t n) { return x >= q ? uint32_t(x + n) : x; }

// Inserts `block` (a multiple of 4 bytes, so that no switch changes its
// padding) in front of the instruction at q. Branches, switches, the
// exception table, line numbers, local variables and stack map frames keep
// addressing the same instructions. False when a 16-bit branch offset would
// no longer reach or the code would grow too large.
bool insert_code(Mutation& m, size_t q, const Bytes& block) {
    CodeAttribute& c = m.code;
    size_t n = block.size();
    if (n % 4 != 0 || c.code.size() + n > m.max_code) return false;
    std::vector<size_t> starts = instruction_starts(c.code);
    if (!decodes_to_end(c.code, starts)) return false;  // only code that decodes to its end is moved
    Bytes code = c.code;
    for (const BranchSlot& s : branch_slots(code, starts)) {
        int64_t target = int64_t(s.from) + read_slot(code, s);
        if (target < 0 || target > int64_t(code.size())) continue;  // left as broken as it was
        int64_t relocated = int64_t(moved(uint32_t(target), q, n)) - int64_t(moved(uint32_t(s.from), q, n));
        if (!s.wide && (relocated < -32768 || relocated > 32767)) return false;
        write_slot(code, s, int32_t(relocated));
    }
    code.insert(code.begin() + std::ptrdiff_t(q), block.begin(), block.end());
    for (ExceptionEntry& e : c.exceptions) {
        e.start_pc = uint16_t(moved(e.start_pc, q, n));
        e.end_pc = uint16_t(moved(e.end_pc, q, n));
        e.handler_pc = uint16_t(moved(e.handler_pc, q, n));
    }
    for (Attribute& a : c.attributes) {
        std::string name = m.attribute_name(a);
        Bytes& b = a.body;
        if (name == "LineNumberTable" && b.size() >= 2) {
            for (size_t i = 0, count = get_u2(b, 0); i < count && 2 + 4 * i + 4 <= b.size(); ++i)
                put_u2(b, 2 + 4 * i, moved(get_u2(b, 2 + 4 * i), q, n));
        } else if ((name == "LocalVariableTable" || name == "LocalVariableTypeTable") && b.size() >= 2) {
            for (size_t i = 0, count = get_u2(b, 0); i < count && 2 + 10 * i + 10 <= b.size(); ++i) {
                size_t at = 2 + 10 * i;
                uint32_t start = get_u2(b, at), end = start + get_u2(b, at + 2);
                uint32_t new_start = moved(start, q, n);
                put_u2(b, at, new_start);
                put_u2(b, at + 2, moved(end, q, n) - new_start);
            }
        } else if (name == "StackMapTable") {
            std::vector<Frame> frames;
            if (!read_frames(b, frames)) continue;
            for (Frame& f : frames) {
                f.offset = moved(f.offset, q, n);
                for (size_t at : f.uninitialized) put_u2(f.rest, at, moved(get_u2(f.rest, at), q, n));
            }
            b = write_frames(frames);
        } else if (is_type_annotations(name)) {
            std::vector<AnnotationOffset> offsets;
            if (!read_annotation_offsets(b, offsets)) continue;
            for (const AnnotationOffset& o : offsets) {
                uint32_t start = get_u2(b, o.at);
                uint32_t new_start = moved(start, q, n);
                if (o.length_at != 0) put_u2(b, o.length_at, moved(start + get_u2(b, o.length_at), q, n) - new_start);
                put_u2(b, o.at, new_start);
            }
        }
    }
    c.code = std::move(code);
    return true;
}

// Short instruction sequences that matter to the rewriting: returns gain a
// call, array creations gain one behind them, switches re-pad, wide and jsr
// take their own paths. Each is padded with nop to a multiple of 4 bytes.
Bytes instruction_to_insert(Mutation& m, size_t at) {
    Bytes b;
    switch (m.pick(10)) {
        case 0: b = {op_return}; break;
        case 1: b = {op_ireturn}; break;
        case 2: b = {op_bipush, 3, op_newarray, 10}; break;
        case 3: b = {op_bipush, 3, op_anewarray, 0, 1}; break;
        case 4: b = {op_bipush, 3, op_bipush, 3, op_multianewarray, 0, 1, 2}; break;
        case 5: b = {op_wide, op_iinc, 0, 1, 0, 1}; break;
        case 6: b = {op_wide, op_iload, 0, 0}; break;
        case 7: b = {op_jsr, 0, 3}; break;
        case 8: {  // a tableswitch whose targets are its own end
            b = {op_iload, 0, op_tableswitch};
            size_t fields = switch_fields(at + 2) - at;
            b.resize(fields + 16, 0);
            put_u4(b, fields, uint32_t(fields + 16 - 2));
            put_u4(b, fields + 4, 0);
            put_u4(b, fields + 8, 0);
            put_u4(b, fields + 12, uint32_t(fields + 16 - 2));
            break;
        }
        default: {
            b = {op_iload, 0, op_lookupswitch};
            size_t fields = switch_fields(at + 2) - at;
            b.resize(fields + 16, 0);
            put_u4(b, fields, uint32_t(fields + 16 - 2));
            put_u4(b, fields + 4, 1);
            put_u4(b, fields + 8, uint32_t(m.random()));
            put_u4(b, fields + 12, uint32_t(fields + 16 - 2));
            break;
        }
    }
    b.resize((b.size() + 3) / 4 * 4, op_nop);
    return b;
}

bool insert_instruction(Mutation& m) {
    std::vector<size_t> starts = instruction_starts(m.code.code);
    if (starts.empty()) return false;
    size_t q = starts[m.pick(starts.size())];
    return insert_code(m, q, instruction_to_insert(m, q));
}

// The instruction boundaries q with target < q <= branch (a backward branch)
// or branch < q <= target (a forward one): where code inserted moves the
// target away from the branch.
std::vector<size_t> starts_within_span(const std::vector<size_t>& starts, size_t branch, int64_t target) {
    std::vector<size_t> inside;
    for (size_t q : starts)
        if (target > int64_t(branch) ? (q > branch && int64_t(q) <= target) : (int64_t(q) > target && q <= branch))
            inside.push_back(q);
    return inside;
}

// The conditional branches among the instructions (the short branches but
// goto and jsr).
std::vector<size_t> conditional_branch_starts(const Bytes& code, const std::vector<size_t>& starts) {
    std::vector<size_t> branches;
    for (size_t p : starts)
        if (is_short_branch(code[p]) && code[p] != op_goto && code[p] != op_jsr) branches.push_back(p);
    return branches;
}

// Stretches a short branch with nops until it is just short of the 16-bit
// limit, so that the tracker calls push it over and it must widen.
bool stretch_branch(Mutation& m) {
    const Bytes& code = m.code.code;
    std::vector<size_t> starts = instruction_starts(code);
    std::vector<size_t> branches;
    for (size_t p : starts)
        if (is_short_branch(code[p])) branches.push_back(p);
    if (branches.empty()) return false;
    size_t p = branches[m.pick(branches.size())];
    int32_t d = int16_t(get_u2(code, p + 1));
    int64_t target = int64_t(p) + d;
    if (d == 0 || target < 0 || target >= int64_t(code.size())) return false;
    int64_t wanted = 32767 - int64_t(m.pick(48));
    int64_t n = (wanted - (d > 0 ? d : -d)) / 4 * 4;
    if (n <= 0) return false;
    std::vector<size_t> inside = starts_within_span(starts, p, target);
    if (inside.empty()) return false;
    return insert_code(m, inside[m.pick(inside.size())], Bytes(size_t(n), op_nop));
}

// Stretches a conditional branch into trampoline range: array creations
// (iconst_1; newarray int; pop, stack-neutral) between the branch and its
// target, as many as keep the branch within reach in the input, which the
// newarray tracker behind each (4 bytes more) then puts out of it. Any class
// with a StackMapTable and a branch becomes a valid method whose branch
// needs a trampoline.
bool stretch_into_trampoline_range(Mutation& m) {
    const Bytes& code = m.code.code;
    std::vector<size_t> starts = instruction_starts(code);
    std::vector<size_t> branches = conditional_branch_starts(code, starts);
    if (branches.empty()) return false;
    size_t p = branches[m.pick(branches.size())];
    int32_t d = int16_t(get_u2(code, p + 1));
    int64_t target = int64_t(p) + d;
    if (d == 0 || target < 0 || target >= int64_t(code.size())) return false;
    constexpr size_t unit_bytes = 4;
    int64_t units = (32767 - int64_t(d > 0 ? d : -d)) / int64_t(unit_bytes) - int64_t(m.pick(16));
    if (units <= 0) return false;
    std::vector<size_t> inside = starts_within_span(starts, p, target);
    if (inside.empty()) return false;
    Bytes block;
    for (int64_t i = 0; i < units; ++i) block.insert(block.end(), {op_iconst_1, op_newarray, 10, op_pop});
    return insert_code(m, inside[m.pick(inside.size())], block);
}

// ---- changes in place ----

int32_t interesting_offset(Mutation& m, size_t from) {
    const Bytes& code = m.code.code;
    int64_t size = int64_t(code.size());
    int64_t p = int64_t(from);
    switch (m.pick(8)) {
        case 0: return int32_t(-p - 1);       // in front of the code
        case 1: return int32_t(size - p);     // the end of the code
        case 2: return int32_t(size - p + 1); // past the end
        case 3: return int32_t(-p);           // offset 0
        case 4: return 1;                     // the middle of the instruction itself
        case 5: return m.chance(2) ? 32767 : -32768;
        case 6: {
            std::vector<size_t> starts = instruction_starts(code);
            return starts.empty() ? 0 : int32_t(int64_t(starts[m.pick(starts.size())]) - p);
        }
        default: return int32_t(m.random());
    }
}

bool change_opcode(Mutation& m) {
    Bytes& code = m.code.code;
    std::vector<size_t> starts = instruction_starts(code);
    if (starts.empty()) return false;
    size_t p = starts[m.pick(starts.size())];
    static const uint8_t interesting[] = {op_return, op_ireturn, op_newarray, op_anewarray,
        op_multianewarray, op_tableswitch, op_lookupswitch, op_wide, op_goto, op_jsr, op_goto_w,
        op_jsr_w, op_ifeq, op_ifnull, op_ret, 0xba, 0xb9, 0xca, 0xfe, 0xff};
    if (m.chance(2))
        code[p] = interesting[m.pick(sizeof interesting)];
    else
        code[p] = uint8_t(m.pick(202));
    if (code[p] == op_wide && p + 1 < code.size() && m.chance(2)) code[p + 1] = uint8_t(m.random());
    return true;
}

bool change_branch(Mutation& m) {
    std::vector<size_t> starts = instruction_starts(m.code.code);
    std::vector<BranchSlot> slots = branch_slots(m.code.code, starts);
    if (slots.empty()) return false;
    const BranchSlot& s = slots[m.pick(slots.size())];
    write_slot(m.code.code, s, interesting_offset(m, s.from));
    return true;
}

bool change_switch_bounds(Mutation& m) {
    Bytes& code = m.code.code;
    std::vector<size_t> switches;
    for (size_t p : instruction_starts(code))
        if (code[p] == op_tableswitch || code[p] == op_lookupswitch) switches.push_back(p);
    if (switches.empty()) return false;
    size_t p = switches[m.pick(switches.size())];
    size_t fields = switch_fields(p);
    if (code[p] == op_tableswitch) {
        int32_t low = int32_t(get_u4(code, fields + 4));
        static const int64_t deltas[] = {-1, -2, -3, 0, 1, 2, 0x7fffffff, -0x7fffffff, 1 << 20};
        int64_t high = int64_t(low) + deltas[m.pick(sizeof deltas / sizeof deltas[0])];
        if (m.chance(4)) { low = INT32_MIN; high = INT32_MAX; }
        put_u4(code, fields + 4, uint32_t(low));
        put_u4(code, fields + 8, uint32_t(int32_t(high)));
    } else {
        static const int32_t pairs[] = {-1, 0, 1, 2, 0x10000, INT32_MAX, INT32_MIN};
        int32_t old = int32_t(get_u4(code, fields + 4));
        int32_t value = m.chance(2) ? old + (m.chance(2) ? 1 : -1) : pairs[m.pick(7)];
        put_u4(code, fields + 4, uint32_t(value));
    }
    return true;
}

uint16_t interesting_pc(Mutation& m) {
    size_t size = m.code.code.size();
    switch (m.pick(5)) {
        case 0: return uint16_t(size);
        case 1: return uint16_t(size + 1);
        case 2: return 0xffff;
        case 3: return 0;
        default: return uint16_t(m.pick(size + 1));
    }
}

bool change_exception_table(Mutation& m) {
    auto& handlers = m.code.exceptions;
    if (handlers.empty() || m.chance(4)) {
        handlers.push_back({0, uint16_t(m.code.code.size()), interesting_pc(m), 0});
        return true;
    }
    ExceptionEntry& e = handlers[m.pick(handlers.size())];
    uint16_t* fields[] = {&e.start_pc, &e.end_pc, &e.handler_pc};
    *fields[m.pick(3)] = interesting_pc(m);
    return true;
}

Attribute* attribute_named(Mutation& m, const char* name) {
    std::vector<Attribute*> found;
    for (Attribute& a : m.code.attributes)
        if (m.attribute_name(a) == name) found.push_back(&a);
    return found.empty() ? nullptr : found[m.pick(found.size())];
}

// A line number start, a local variable start or length.
bool change_offset_table(Mutation& m) {
    bool lines = m.chance(2);
    Attribute* a = attribute_named(m, lines ? "LineNumberTable" : "LocalVariableTable");
    if (!a || a->body.size() < 2) return false;
    size_t entry = lines ? 4 : 10;
    size_t count = std::min<size_t>(get_u2(a->body, 0), (a->body.size() - 2) / entry);
    if (count == 0) return false;
    size_t at = 2 + entry * m.pick(count) + (!lines && m.chance(2) ? 2 : 0);
    put_u2(a->body, at, interesting_pc(m));
    return true;
}

bool change_stack_map(Mutation& m) {
    Attribute* a = attribute_named(m, "StackMapTable");
    if (!a) return false;
    std::vector<Frame> frames;
    if (!read_frames(a->body, frames) || frames.empty()) return false;
    Frame& f = frames[m.pick(frames.size())];
    switch (m.pick(4)) {
        case 0: {  // a frame type of every form, known or not
            static const uint8_t types[] = {0, 63, 64, 127, 128, 200, 246, 247, 248, 250, 251, 252, 254, 255};
            f.type = types[m.pick(sizeof types)];
            if (f.type >= 128 && f.type < 247) {
                Bytes b = write_frames(frames);
                a->body = b;
                return true;
            }
            // The rest may no longer match the type: the frame is broken on purpose.
            break;
        }
        case 1:
            f.offset = uint32_t(m.pick(m.code.code.size() + 4));
            std::sort(frames.begin(), frames.end(),
                      [](const Frame& x, const Frame& y) { return x.offset < y.offset; });
            break;
        case 2:
            if (f.uninitialized.empty()) return false;
            put_u2(f.rest, f.uninitialized[m.pick(f.uninitialized.size())], interesting_pc(m));
            break;
        default:
            f.offset = uint32_t(m.code.code.size() + m.pick(3));
            frames.erase(frames.begin() + std::ptrdiff_t(&f - frames.data() + 1), frames.end());
            break;
    }
    a->body = write_frames(frames);
    return true;
}

// Replaces the stack maps with the older StackMap attribute (which class
// files from before StackMapTable carried): a few frames at instruction
// starts, with every kind of verification type, Uninitialized ones pointing
// at instructions.
bool use_old_stack_map(Mutation& m) {
    std::vector<size_t> starts = instruction_starts(m.code.code);
    if (starts.empty()) return false;
    uint16_t name = m.model.ensure_utf8("StackMap");
    if (name == 0) return false;
    auto& attributes = m.code.attributes;
    attributes.erase(std::remove_if(attributes.begin(), attributes.end(),
                                    [&](const Attribute& a) { return m.attribute_name(a) == "StackMapTable"; }),
                     attributes.end());
    std::vector<size_t> offsets;
    for (size_t i = 0, n = 1 + m.pick(6); i < n; ++i) offsets.push_back(starts[m.pick(starts.size())]);
    if (m.chance(4)) offsets.push_back(m.code.code.size() + m.pick(3));  // at or past the end
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    Bytes body;
    append_u2(body, uint32_t(offsets.size()));
    for (size_t offset : offsets) {
        append_u2(body, uint32_t(offset));
        for (int part = 0; part < 2; ++part) {  // locals, then stack items
            size_t count = m.pick(4);
            append_u2(body, uint32_t(count));
            for (size_t i = 0; i < count; ++i) {
                uint8_t tag = uint8_t(m.pick(9));
                body.push_back(tag);
                if (tag == 7) append_u2(body, 1);
                if (tag == 8) append_u2(body, uint32_t(starts[m.pick(starts.size())]));
            }
        }
    }
    attributes.push_back({name, body});
    return true;
}

// Gives the code a type-annotation attribute of either kind, in place of
// one of the same name, aimed at its instructions.
bool add_type_annotations(Mutation& m) {
    const char* name = m.chance(2) ? "RuntimeVisibleTypeAnnotations" : "RuntimeInvisibleTypeAnnotations";
    uint16_t index = m.model.ensure_utf8(name);
    if (index == 0) return false;
    auto& attributes = m.code.attributes;
    attributes.erase(std::remove_if(attributes.begin(), attributes.end(),
                                    [&](const Attribute& a) { return a.name_index == index; }),
                     attributes.end());
    attributes.push_back({index, make_type_annotations(instruction_starts(m.code.code), m.code.code.size(), m.random)});
    return true;
}

// One offset or range inside a type-annotation attribute.
bool change_type_annotation(Mutation& m) {
    std::vector<Attribute*> found;
    for (Attribute& a : m.code.attributes)
        if (is_type_annotations(m.attribute_name(a))) found.push_back(&a);
    if (found.empty()) return false;
    Bytes& body = found[m.pick(found.size())]->body;
    std::vector<AnnotationOffset> offsets;
    if (!read_annotation_offsets(body, offsets) || offsets.empty()) return false;
    const AnnotationOffset& o = offsets[m.pick(offsets.size())];
    put_u2(body, o.length_at != 0 && m.chance(2) ? o.length_at : o.at, interesting_pc(m));
    return true;
}

bool change_max_stack(Mutation& m) {
    static const uint16_t values[] = {0, 1, 0xfffd, 0xfffe, 0xffff};
    m.code.max_stack = values[m.pick(5)];
    return true;
}

// libFuzzer's byte mutation, on the code or on one attribute behind it.
bool mutate_bytes_inside(Mutation& m) {
    Bytes* target = &m.code.code;
    if (!m.code.attributes.empty() && m.chance(3))
        target = &m.code.attributes[m.pick(m.code.attributes.size())].body;
    size_t size = target->size();
    target->resize(size + 64);
    size_t new_size = LLVMFuzzerMutate(target->data(), size, target->size());
    target->resize(new_size);
    return true;
}

// Copies of a conditional branch in front of it, each aimed at its target or
// at the offset of another stack map frame: many far branches to many
// targets, which share trampolines or need their own. fuzz_vellox_slow makes
// hundreds of them, the shapes on which the widening and the trampolines
// cost the most; fuzz_vellox a few, as hundreds make its sanitized runs
// slow, and costly shapes are the slow-unit target's to hunt. Each copy
// takes 4 bytes: nop and the branch.
#ifdef VELLOX_FUZZ_SLOW_UNITS
constexpr size_t branch_copies[] = {16, 100, 400, 1000, 2000};
#else
constexpr size_t branch_copies[] = {1, 2, 4, 16};
#endif

bool multiply_branch(Mutation& m) {
    const Bytes& code = m.code.code;
    std::vector<size_t> branches = conditional_branch_starts(code, instruction_starts(code));
    if (branches.empty()) return false;
    size_t p = branches[m.pick(branches.size())];
    int64_t target = int64_t(p) + int16_t(get_u2(code, p + 1));
    if (target < 0 || target >= int64_t(code.size())) return false;
    std::vector<uint32_t> targets{uint32_t(target)};
    Attribute* table = attribute_named(m, "StackMapTable");
    std::vector<Frame> frames;
    if (table && m.chance(2) && read_frames(table->body, frames))
        for (const Frame& f : frames)
            if (f.offset < code.size()) targets.push_back(f.offset);
    size_t count = branch_copies[m.pick(sizeof branch_copies / sizeof branch_copies[0])];
    size_t n = 4 * count;
    Bytes block(n, op_nop);
    for (size_t i = 0; i < count; ++i) {
        int64_t from = int64_t(p + 4 * i + 1);
        int64_t offset = int64_t(moved(targets[m.pick(targets.size())], p, n)) - from;
        if (offset < -32768 || offset > 32767) return false;
        block[4 * i + 1] = code[p];
        put_u2(block, 4 * i + 2, uint32_t(offset));
    }
    return insert_code(m, p, block);
}

bool mutate_code(Mutation& m) {
    if (m.chance(14)) return multiply_branch(m);
    switch (m.pick(14)) {
        case 13: return stretch_into_trampoline_range(m);
        case 0: return change_opcode(m);
        case 1: case 2: return change_branch(m);
        case 3: return change_switch_bounds(m);
        case 4: return insert_instruction(m);
        case 5: return stretch_branch(m);
        case 6: return change_exception_table(m);
        case 7: return change_offset_table(m);
        case 8: return change_stack_map(m);
        case 9: return m.chance(3) ? change_max_stack(m) : use_old_stack_map(m);
        case 10: return add_type_annotations(m);
        case 11: return change_type_annotation(m);
        default: return mutate_bytes_inside(m);
    }
}

size_t mutate_structure(uint8_t* data, size_t size, size_t max_size, Random& random) {
    std::optional<ClassModel> model = parse_class(data + parameter_bytes, size - parameter_bytes);
    if (!model) return 0;
    std::vector<CodeAttribute*> codes;
    for (auto& method : model->methods)
        for (auto& item : method.attributes)
            if (item.code && !item.code->code.empty()) codes.push_back(&*item.code);
    if (codes.empty()) return 0;
    Mutation m{*model, *codes[std::uniform_int_distribution<size_t>(0, codes.size() - 1)(random)],
               random, largest_code};
    if (!mutate_code(m)) return 0;
    Bytes image = write_class(*model);
    if (image.size() + parameter_bytes > max_size) return 0;
    memcpy(data + parameter_bytes, image.data(), image.size());
    return image.size() + parameter_bytes;
}

}  // namespace
}  // namespace fuzz

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    fuzz::Random random(seed);
    if (size < fuzz::parameter_bytes || max_size <= fuzz::parameter_bytes)
        return LLVMFuzzerMutate(data, size, max_size);
    unsigned roll = random() % 16;
    if (roll == 0) {  // another set of parameters for the same image
        data[random() % fuzz::parameter_bytes] ^= uint8_t(1u << (random() % 8));
        return size;
    }
    if (roll <= 3) return LLVMFuzzerMutate(data, size, max_size);
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t new_size = fuzz::mutate_structure(data, size, max_size, random);
        if (new_size != 0) return new_size;
    }
    return LLVMFuzzerMutate(data, size, max_size);
}
