// The structural comparison of an input class and its new image.
#include "structure_check.h"

#include <algorithm>
#include <set>

#include "class_model.h"
#include "code_shape.h"

namespace fuzz {

namespace {

// The offsets at which something may point: instruction starts and the end.
struct Boundaries {
    std::set<size_t> offsets;
    bool decodes = false;

    explicit Boundaries(const Bytes& code) {
        std::vector<size_t> starts = instruction_starts(code);
        decodes = decodes_to_end(code, starts);
        offsets.insert(starts.begin(), starts.end());
        // The end counts too, because end_pc is exclusive: in 10 bytes of code, a range that
        // covers the last instruction has end_pc 10.
        offsets.insert(code.size());
    }
    // The sign is tested before the cast: a backward branch can yield a target below 0, which
    // size_t would turn into a huge offset.
    bool holds(int64_t offset) const { return offset >= 0 && offsets.count(size_t(offset)) != 0; }
};

bool branches_at_boundaries(const Bytes& code, const Boundaries& b) {
    // A slot is relative to s.from: from 10 with a stored -4 gives target 6. The sum is made in 64
    // bits, so a 32-bit offset cannot overflow it.
    for (const BranchSlot& s : branch_slots(code, instruction_starts(code)))
        if (!b.holds(int64_t(s.from) + read_slot(code, s))) return false;
    return true;
}

bool exceptions_at_boundaries(const CodeAttribute& c, const Boundaries& b) {
    for (const ExceptionEntry& e : c.exceptions)
        if (!b.holds(e.start_pc) || !b.holds(e.end_pc) || !b.holds(e.handler_pc)) return false;
    return true;
}

// The frames of the first StackMapTable, if it decodes with every frame at
// an instruction, and how many of them stand on a goto_w.
bool frames_at_boundaries(const ClassModel& model, const CodeAttribute& c, const Boundaries& b,
                          size_t& frame_count, size_t& on_goto_w) {
    // Both counts start at 0, so a method without the table succeeds with no frames. After a false
    // return they must not be used, as on_goto_w may be partly counted.
    frame_count = 0;
    on_goto_w = 0;
    for (const Attribute& a : c.attributes) {
        if (model.utf8_text(a.name_index) != "StackMapTable") continue;
        std::vector<Frame> frames;
        if (!read_frames(a.body, frames)) return false;
        for (const Frame& f : frames) {
            // holds accepts the end of the code, where no frame may stand; the second test also
            // keeps the index into c.code below in range.
            if (!b.holds(f.offset) || f.offset >= c.code.size()) return false;
            on_goto_w += c.code[f.offset] == op_goto_w;
        }
        frame_count = frames.size();
        return true;
    }
    return true;
}

// Past the two table counts, the input is judged first and the new code is compared only as far as
// the input itself holds up, so a malformed input is not blamed on the rewrite.
std::string compare_code(const ClassModel& in_model, const CodeAttribute& in,
                         const ClassModel& out_model, const CodeAttribute& out) {
    if (in.exceptions.size() != out.exceptions.size()) return "exception table length changed";
    if (in.attributes.size() != out.attributes.size()) return "Code attribute count changed";
    Boundaries in_bounds(in.code);
    if (!in_bounds.decodes || !branches_at_boundaries(in.code, in_bounds)) return "";
    Boundaries out_bounds(out.code);
    if (!out_bounds.decodes) return "new code does not decode to its end";
    if (!branches_at_boundaries(out.code, out_bounds)) return "a branch lands inside an instruction";
    if (exceptions_at_boundaries(in, in_bounds) && !exceptions_at_boundaries(out, out_bounds))
        return "an exception range or handler lands inside an instruction";
    size_t in_frames = 0, out_frames = 0, in_on_goto_w = 0, out_on_goto_w = 0;
    // With 3 frames in the input and 5 in the new code, the 2 extra ones pass only if at least 2
    // new frames stand on a goto_w. A lower count is refused first, which also keeps the unsigned
    // subtraction from wrapping.
    if (frames_at_boundaries(in_model, in, in_bounds, in_frames, in_on_goto_w)) {
        if (!frames_at_boundaries(out_model, out, out_bounds, out_frames, out_on_goto_w))
            return "a stack map frame lands inside an instruction or does not decode";
        // Only trampolines add frames: each is a goto_w with a frame of its own.
        if (out_frames < in_frames || out_frames - in_frames > out_on_goto_w)
            return "stack map frame count changed";
    }
    return "";
}

}  // namespace

std::string compare_structure(const uint8_t* input, size_t input_length, const uint8_t* output,
                              size_t output_length) {
    std::optional<ClassModel> in = parse_class(input, input_length);
    if (!in) return "";
    std::optional<ClassModel> out = parse_class(output, output_length);
    if (!out) return "the new image does not read as a class file";
    if (in->methods.size() != out->methods.size()) return "method count changed";
    if (in->tail != out->tail) return "class attributes changed";
    // Methods are paired by index, not by name; the equal counts checked above keep the second
    // index in range.
    for (size_t m = 0; m < in->methods.size(); ++m) {
        const MethodEntry& a = in->methods[m];
        const MethodEntry& b = out->methods[m];
        if (a.access_flags != b.access_flags || a.name_index != b.name_index ||
            a.descriptor_index != b.descriptor_index || a.attributes.size() != b.attributes.size())
            return "method " + std::to_string(m) + " changed its header";
        for (size_t i = 0; i < a.attributes.size(); ++i) {
            const auto& x = a.attributes[i];
            const auto& y = b.attributes[i];
            // Past this test both sides have Code or neither has, so y.code can be dereferenced
            // below whenever x.code is set.
            if (x.code.has_value() != y.code.has_value()) return "a Code attribute appeared or vanished";
            if (!x.code) {
                if (x.raw.body != y.raw.body) return "a method attribute changed";
                continue;
            }
            std::string problem = compare_code(*in, *x.code, *out, *y.code);
            if (!problem.empty()) return "method " + std::to_string(m) + ": " + problem;
        }
    }
    return "";
}

}  // namespace fuzz
