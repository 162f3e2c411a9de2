// Type annotations inside a Code attribute (RuntimeVisibleTypeAnnotations
// and RuntimeInvisibleTypeAnnotations) name instructions and ranges of the
// code by their offsets: a local or resource variable by its live ranges, a
// cast, an instanceof, a new, a method reference or a type argument of a call
// by the offset of its instruction. Once the code is rewritten those offsets
// are carried over to the new code; everything else in the attribute, and
// its length, stays as it is.
//
// The virtual machine does not read these attributes when it loads a class,
// so one that cannot be read here (an unknown target or element-value kind,
// a length that does not add up, an offset outside the code) is copied as it
// stands rather than refused: refusing it would only cost the class its
// instrumentation.
#include <stdint.h>
#include <string.h>

#include "byte_cursor.h"
#include "instruction_length.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

// The target_type values that stand inside a Code attribute.
enum TypeAnnotationTarget : uint32_t {
    target_local_variable = 0x40,
    target_resource_variable = 0x41,
    target_exception_parameter = 0x42,
    target_instanceof = 0x43,
    target_new = 0x44,
    target_constructor_reference = 0x45,
    target_method_reference = 0x46,
    target_cast = 0x47,
    target_last_type_argument = 0x4b,  // 0x48 to 0x4b: type arguments of calls and references
};

// The element_value tags, as the characters the class file stores.
enum ElementValueTag : uint8_t {
    element_byte = 'B',
    element_char = 'C',
    element_double = 'D',
    element_float = 'F',
    element_int = 'I',
    element_long = 'J',
    element_short = 'S',
    element_boolean = 'Z',
    element_string = 's',
    element_enum = 'e',
    element_class = 'c',
    element_annotation = '@',
    element_array = '[',
};

// Reads the attribute's body from `in` while it writes the relocated form
// into `out`, a copy of the same bytes: only code offsets are stored there.
// Every read is held against the end of the body; a read past it, or any
// other reason to give up, sets `failed`, after which reads return 0.
struct AnnotationWalk {
    MethodContext* mc;
    const uint8_t* in;
    uint8_t* out;
    uint32_t length;
    uint32_t position = 0;
    bool failed = false;

    bool has(uint32_t n) {
        if (failed || n > length - position) failed = true;
        return !failed;
    }
    uint32_t u1() {
        if (!has(1)) return 0;
        return in[position++];
    }
    uint32_t u2() {
        if (!has(2)) return 0;
        uint32_t value = load_u2(in + position);
        position += 2;
        return value;
    }
    void skip(uint32_t n) {
        if (has(n)) position += n;
    }
    // Overwrites the u2 that lies `back` bytes behind the read position.
    void replace_u2(uint32_t back, uint32_t value) {
        if (!failed) store_u2(out + position - back, value);
    }
};

// A level of element values still to walk: the pairs of an annotation, each
// behind its name, or the values of an array.
struct PendingValues {
    uint32_t remaining;
    bool named;
};

// A stack of PendingValues that starts on the C stack and moves to the heap
// when the input nests deeper, so the depth of the input costs no recursion
// and no fixed limit.
struct PendingStack {
    static constexpr int32_t local_capacity = 32;
    ClassContext* cx;
    PendingValues local[local_capacity];
    PendingValues* frames = local;
    int32_t capacity = local_capacity;
    int32_t count = 0;

    explicit PendingStack(ClassContext* context) : cx(context) {}
    ~PendingStack() {
        if (frames != local) release(cx, frames);
    }
    PendingStack(const PendingStack&) = delete;
    PendingStack& operator=(const PendingStack&) = delete;

    // False when the stack cannot hold another level, which only an input
    // of more than half a gigabyte of nesting could ask for.
    bool push(uint32_t remaining, bool named) {
        if (remaining == 0) return true;
        if (count == capacity && !grow()) return false;
        frames[count++] = PendingValues{remaining, named};
        return true;
    }
    bool grow() {
        int64_t bytes = int64_t(capacity) * 2 * int64_t(sizeof(PendingValues));
        if (bytes > INT32_MAX) return false;
        if (frames == local) {
            frames = static_cast<PendingValues*>(allocate(cx, int32_t(bytes)));
            memcpy(frames, local, sizeof local);
        } else {
            frames = static_cast<PendingValues*>(reallocate(cx, frames, int32_t(bytes)));
        }
        capacity *= 2;
        return true;
    }
};

// Walks the element-value pairs of one annotation, which hold no code
// offsets: only where the next annotation starts is needed.
void skip_element_value_pairs(AnnotationWalk& walk, PendingStack& pending) {
    pending.count = 0;
    if (!pending.push(walk.u2(), true)) walk.failed = true;
    while (pending.count > 0 && !walk.failed) {
        PendingValues& top = pending.frames[pending.count - 1];
        bool named = top.named;
        // A level whose last value is being read is done: the nested level
        // of that value, if any, takes its place on the stack.
        if (--top.remaining == 0) pending.count -= 1;
        if (named) walk.skip(2);  // element_name_index
        switch (walk.u1()) {
            case element_byte:
            case element_char:
            case element_double:
            case element_float:
            case element_int:
            case element_long:
            case element_short:
            case element_boolean:
            case element_string:
            case element_class:
                walk.skip(2);
                break;
            case element_enum:
                walk.skip(4);  // type_name_index, const_name_index
                break;
            case element_annotation:
                walk.skip(2);  // type_index
                if (!pending.push(walk.u2(), true)) walk.failed = true;
                break;
            case element_array:
                if (!pending.push(walk.u2(), false)) walk.failed = true;
                break;
            default:
                walk.failed = true;
                break;
        }
    }
}

bool inside_code(const MethodContext* mc, uint32_t offset) { return offset <= uint32_t(mc->code_length); }

// Where the annotated instruction itself lands. A return that received a
// return-tracker sequence is mapped to that sequence, so that branches to
// it run the tracker; the annotation belongs to the return behind it, which
// is the byte in front of where the next input offset lands.
uint32_t annotated_instruction_offset(MethodContext* mc, uint32_t offset) {
    const uint8_t* code = mc->class_context->input.bytes + mc->code_start;
    if (offset < uint32_t(mc->code_length) && is_return(code[offset]))
        return mapped_offset(mc, int64_t(offset) + 1) - 1;
    return mapped_offset(mc, offset);
}

// The live ranges of a local or resource variable, as a LocalVariableTable
// maps them: a range from 0 keeps its start, so it covers the entry sequence.
void relocate_variable_ranges(AnnotationWalk& walk) {
    MethodContext* mc = walk.mc;
    uint32_t count = walk.u2();
    for (uint32_t i = 0; i < count && !walk.failed; ++i) {
        uint32_t start = walk.u2();
        uint32_t end = start + walk.u2();
        walk.skip(2);  // index
        if (!inside_code(mc, end)) walk.failed = true;  // and so is the start
        if (walk.failed) return;
        uint32_t new_start = start == 0 ? 0 : mapped_offset(mc, start);
        walk.replace_u2(6, new_start);
        walk.replace_u2(4, mapped_offset(mc, end) - new_start);
    }
}

// The target_info of one annotation, relocated where it holds code offsets.
void relocate_target(AnnotationWalk& walk, uint32_t target_type) {
    MethodContext* mc = walk.mc;
    if (target_type == target_local_variable || target_type == target_resource_variable) {
        relocate_variable_ranges(walk);
    } else if (target_type == target_exception_parameter) {
        walk.skip(2);  // an index into the exception table, which keeps its order
    } else if (target_type >= target_instanceof && target_type <= target_last_type_argument) {
        uint32_t offset = walk.u2();
        if (!inside_code(mc, offset)) walk.failed = true;
        if (!walk.failed) walk.replace_u2(2, annotated_instruction_offset(mc, offset));
        if (target_type >= target_cast) walk.skip(1);  // type_argument_index
    } else {
        walk.failed = true;  // not a target that a Code attribute holds
    }
}

// Relocates the whole body into `out`; false when it cannot be read as
// type annotations of code.
bool relocate_annotations(AnnotationWalk& walk) {
    PendingStack pending(walk.mc->class_context);
    uint32_t count = walk.u2();
    for (uint32_t i = 0; i < count && !walk.failed; ++i) {
        relocate_target(walk, walk.u1());
        walk.skip(2 * walk.u1());  // type_path: path_length entries of two bytes
        walk.skip(2);              // type_index
        skip_element_value_pairs(walk, pending);
    }
    return !walk.failed && walk.position == walk.length;
}

}  // namespace

void rewrite_type_annotations(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    uint32_t length = copy_u4(cx);
    const uint8_t* in = input_ahead(cx, length);
    uint8_t* out = in ? output_ahead(cx, length) : nullptr;
    if (!in || !out) {
        copy_bytes(cx, length);  // a body past the input marks the class broken
        return;
    }
    if (length > 0) memcpy(out, in, length);
    AnnotationWalk walk{mc, in, out, length};
    if (!relocate_annotations(walk) && length > 0) memcpy(out, in, length);
    cx->input.position += int32_t(length);
    cx->output.position += int32_t(length);
}

}  // namespace vlx
