// StackMapTable frames expanded into the states they describe, from the
// method's implicit first frame on, and the table of a method with
// trampolines written with a frame for each trampoline.
//
// A trampoline's frame is its target's. It is written in the most compact
// form that says its state exactly against the frame in front of it, and the
// frame of the instruction behind the trampoline likewise against the
// trampoline's; every other frame keeps its form, as in every rewritten
// table. The forms, tried in this order: same_frame (same locals, empty
// stack; extended past a delta of 63), same_locals_1_stack_item (same
// locals, one stack item; extended likewise), chop_frame (a prefix of the
// locals, 1 to 3 entries fewer, empty stack), append_frame (the locals and
// 1 to 3 entries more, empty stack), full_frame. Locals are compared entry
// by entry as the frames list them, a long or double being one entry.
#include <string.h>

#include "byte_cursor.h"
#include "stack_map_encoding.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

constexpr int32_t most_chopped_or_appended = 3;
constexpr uint32_t access_static = 0x0008;

// Makes room for `count` types in the state.
void reserve_types(ClassContext* cx, FrameState* state, int32_t count) {
    state->types = static_cast<VerificationType*>(
        reserve_items(cx, state->types, &state->capacity, count, int32_t(sizeof(VerificationType))));
}

VerificationType simple_type(uint8_t tag) { return VerificationType{nullptr, 0, 0, tag}; }

// The Class entry named by the given text, or 0 when the pool has none.
uint32_t find_class_entry(ClassContext* cx, const char* name, int32_t length) {
    for (uint32_t i = 1; i < cx->pool.count; ++i) {
        uint32_t name_index = pool_class_name(cx, i);
        if (name_index == 0) continue;
        PoolText text = pool_text(cx, name_index);
        if (text.bytes && text.length == length && memcmp(text.bytes, name, size_t(length)) == 0) return i;
    }
    return 0;
}

VerificationType object_type(ClassContext* cx, const char* name, int32_t length) {
    return VerificationType{name, find_class_entry(cx, name, length), uint16_t(length), verification_object};
}

void append_local(ClassContext* cx, FrameState* state, VerificationType type) {
    reserve_types(cx, state, state->local_count + 1);
    state->types[state->local_count++] = type;
}

// The locals of the method's entry: this (uninitializedThis in a
// constructor of any class but the root class) and the parameters.
void implicit_first_frame(MethodContext* mc, FrameState* state) {
    ClassContext* cx = mc->class_context;
    state->local_count = 0;
    state->stack_count = 0;
    if (!(mc->access_flags & access_static)) {
        bool constructor = text_is(pool_text(cx, mc->name_index), "<init>");
        append_local(cx, state, constructor && !cx->walk.is_object_class
                                    ? simple_type(verification_uninitialized_this)
                                    : VerificationType{nullptr, cx->walk.this_class_index, 0, verification_object});
    }
    PoolText descriptor = pool_text(cx, mc->descriptor_index);
    if (!descriptor.bytes || descriptor.length < 1 || descriptor.bytes[0] != '(') return;
    const char* d = descriptor.bytes + 1;
    const char* const end = descriptor.bytes + descriptor.length;
    while (d < end && *d != ')') {
        const char* start = d;
        while (d < end && *d == '[') ++d;
        if (d < end && *d == 'L') {
            while (d < end && *d != ';') ++d;
        }
        if (d == end) return;  // broken: the verifier will say so
        ++d;
        if (start[0] == '[') {
            append_local(cx, state, object_type(cx, start, int32_t(d - start)));
            continue;
        }
        switch (*start) {
            case 'L': append_local(cx, state, object_type(cx, start + 1, int32_t(d - start - 2))); break;
            case 'J': append_local(cx, state, simple_type(verification_long)); break;
            case 'D': append_local(cx, state, simple_type(verification_double)); break;
            case 'F': append_local(cx, state, simple_type(verification_float)); break;
            default: append_local(cx, state, simple_type(verification_integer)); break;
        }
    }
}

bool same_type(const VerificationType& a, const VerificationType& b) {
    if (a.tag != b.tag || a.value != b.value) return false;
    if (a.tag != verification_object || a.value != 0) return true;
    // A malformed frame can leave an object type without a name; memcmp must
    // not see a null pointer, not even for a length of 0.
    if (a.name_length != b.name_length) return false;
    return a.name_length == 0 || memcmp(a.name, b.name, size_t(a.name_length)) == 0;
}

bool same_types(const VerificationType* a, const VerificationType* b, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        if (!same_type(a[i], b[i])) return false;
    return true;
}

// Reading the frames from raw input bytes.
struct FrameReader {
    const uint8_t* at;
    const uint8_t* end;
    bool wide_offsets;  // offsets are u4 in code beyond the format's limit
    bool broken;
};

uint32_t take(FrameReader& r, int32_t n) {
    if (r.broken || r.end - r.at < n) {
        r.broken = true;
        return 0;
    }
    uint32_t value = 0;
    for (int32_t i = 0; i < n; ++i) value = (value << 8) | *r.at++;
    return value;
}

uint32_t take_offset(FrameReader& r) { return take(r, r.wide_offsets ? 4 : 2); }

VerificationType take_type(FrameReader& r) {
    uint8_t tag = uint8_t(take(r, 1));
    if (tag == verification_object) return VerificationType{nullptr, take(r, 2), 0, tag};
    if (tag == verification_uninitialized) return VerificationType{nullptr, take_offset(r), 0, tag};
    return simple_type(tag);
}

// Reads count types into the state from position `from` on.
void take_types(ClassContext* cx, FrameReader& r, FrameState* state, int32_t from, int32_t count) {
    reserve_types(cx, state, from + count);
    for (int32_t i = 0; i < count && !r.broken; ++i) state->types[from + i] = take_type(r);
}

}  // namespace

void copy_frame_state(ClassContext* cx, FrameState* to, const FrameState* from) {
    int32_t count = from->local_count + from->stack_count;
    reserve_types(cx, to, count);
    if (count > 0) memcpy(to->types, from->types, size_t(count) * sizeof(VerificationType));
    to->local_count = from->local_count;
    to->stack_count = from->stack_count;
}

void release_frame_state(ClassContext* cx, FrameState* state) {
    if (state->types) release(cx, state->types);
    *state = FrameState{};
}

bool holds_uninitialized(const FrameState* state) {
    for (int32_t i = 0; i < state->local_count + state->stack_count; ++i)
        if (state->types[i].tag == verification_uninitialized || state->types[i].tag == verification_uninitialized_this) return true;
    return false;
}

void start_frame_walk(MethodContext* mc, FrameWalk* walk, const uint8_t* at, const uint8_t* end) {
    walk->end = end;
    walk->offset = -1;
    FrameReader r{at, end, mc->code_length > largest_short_code, false};
    walk->remaining = take_offset(r);
    if (r.broken) walk->remaining = 0;
    walk->at = r.at;
    implicit_first_frame(mc, &walk->state);
}

bool next_frame(MethodContext* mc, FrameWalk* walk) {
    ClassContext* cx = mc->class_context;
    if (walk->remaining == 0) return false;
    FrameReader r{walk->at, walk->end, mc->code_length > largest_short_code, false};
    uint32_t type = take(r, 1);
    if (type > same_locals_1_stack_item_last && type < same_locals_1_stack_item_extended) return false;
    uint32_t delta = type <= same_frame_last                  ? type
                     : type <= same_locals_1_stack_item_last ? type - same_locals_1_stack_item_first
                                                               : take_offset(r);
    FrameState* state = &walk->state;
    if (type <= same_frame_last || type == same_frame_extended) {
        state->stack_count = 0;
    } else if (type <= same_locals_1_stack_item_last || type == same_locals_1_stack_item_extended) {
        state->stack_count = 1;
        take_types(cx, r, state, state->local_count, 1);
    } else if (type < same_frame_extended) {
        int32_t chopped = int32_t(same_frame_extended - type);
        if (chopped > state->local_count) return false;
        state->local_count -= chopped;
        state->stack_count = 0;
    } else if (type <= append_frame_last) {
        int32_t appended = int32_t(type - same_frame_extended);
        take_types(cx, r, state, state->local_count, appended);
        state->local_count += appended;
        state->stack_count = 0;
    } else {
        int32_t locals = int32_t(take(r, 2));
        take_types(cx, r, state, 0, locals);
        state->local_count = locals;
        int32_t stack = int32_t(take(r, 2));
        take_types(cx, r, state, locals, stack);
        state->stack_count = stack;
    }
    if (r.broken) return false;
    int64_t offset = walk->offset < 0 ? int64_t(delta) : int64_t(walk->offset) + delta + 1;
    if (offset > mc->code_length) return false;
    walk->offset = int32_t(offset);
    walk->at = r.at;
    walk->remaining -= 1;
    return true;
}

namespace {

// One verification type of a frame written anew: an Object type whose Class
// entry the pool lacks cannot be written, and the method keeps its input code.
void write_type(MethodContext* mc, const VerificationType& type) {
    ClassContext* cx = mc->class_context;
    write_u1(cx, type.tag);
    if (type.tag == verification_object) {
        if (type.value == 0) mc->frames_unwritable = 1;
        write_u2(cx, type.value);
    } else if (type.tag == verification_uninitialized) {
        write_offset(mc, mapped_offset(mc, type.value));
    }
}

void write_types(MethodContext* mc, const VerificationType* types, int32_t count) {
    for (int32_t i = 0; i < count; ++i) write_type(mc, types[i]);
}

// A frame type that carries its delta inside it when the delta is short, or
// its extended form followed by the delta.
void write_short_or_extended(MethodContext* mc, uint32_t short_first, uint32_t extended, uint32_t delta) {
    if (delta <= largest_short_delta) {
        write_u1(mc->class_context, short_first + delta);
    } else {
        write_u1(mc->class_context, extended);
        write_offset(mc, delta);
    }
}

// The state written against the one in front of it (see the top of the file).
void write_frame_against(MethodContext* mc, const FrameState* previous, const FrameState* state, uint32_t delta) {
    ClassContext* cx = mc->class_context;
    const VerificationType* locals = state->types;
    int32_t count = state->local_count;
    int32_t before = previous->local_count;
    int32_t common = count < before ? count : before;
    bool prefix = same_types(locals, previous->types, common);
    if (prefix && count == before && state->stack_count <= 1) {
        if (state->stack_count == 0) {
            write_short_or_extended(mc, 0, same_frame_extended, delta);
        } else {
            write_short_or_extended(mc, same_locals_1_stack_item_first, same_locals_1_stack_item_extended, delta);
            write_type(mc, locals[count]);
        }
        return;
    }
    if (prefix && state->stack_count == 0 && count != before &&
        (count > before ? count - before : before - count) <= most_chopped_or_appended) {
        write_u1(cx, uint32_t(int32_t(same_frame_extended) + count - before));
        write_offset(mc, delta);
        if (count > before) write_types(mc, locals + before, count - before);
        return;
    }
    write_u1(cx, full_frame);
    write_offset(mc, delta);
    write_u2(cx, uint32_t(count));
    write_types(mc, locals, count);
    write_u2(cx, uint32_t(state->stack_count));
    write_types(mc, locals + count, state->stack_count);
}

// The trampolines of the method in code order, with their targets' states.
struct TrampolineFrames {
    int32_t* sites;
    FrameState* states;
    int32_t count;
};

// Where the writing of the table stands: the state of the frame written
// last, its new offset, the step to the next (0 before the first frame),
// and the next trampoline to write.
struct TableWriting {
    FrameState previous;
    uint32_t previous_new;
    uint32_t step;
    int32_t next;
};

void note_written(ClassContext* cx, TableWriting* writing, const FrameState* state, uint32_t at) {
    copy_frame_state(cx, &writing->previous, state);
    writing->previous_new = at;
    writing->step = 1;
}

// Writes the frames of the trampolines that stand at input offsets up to
// `before` (the frame there, or the end of the code); true when it wrote any.
bool write_trampoline_frames(MethodContext* mc, const TrampolineFrames* frames, TableWriting* writing,
                             int32_t before) {
    bool any = false;
    for (; writing->next < frames->count && mc->sites[frames->sites[writing->next]].offset <= before;
         ++writing->next) {
        const FrameState* state = &frames->states[writing->next];
        uint32_t at = new_site_offset(mc->sites, frames->sites[writing->next]);
        write_frame_against(mc, &writing->previous, state, at - writing->previous_new - writing->step);
        note_written(mc->class_context, writing, state, at);
        any = true;
    }
    return any;
}

// Finds the state of every trampoline's target among the frames; a target
// without one (not in a verifiable method) leaves the method's code as it was.
// The trampolines are taken in the order of their targets, beside the
// frames in theirs, so that each frame is expanded once and compared once.
void find_target_states(MethodContext* mc, TrampolineFrames* frames, const uint8_t* table, const uint8_t* end) {
    ClassContext* cx = mc->class_context;
    const int32_t* order = order_by_target(mc, frames->sites, frames->count);
    FrameWalk walk{};
    start_frame_walk(mc, &walk, table, end);
    int32_t found = 0;
    int32_t next = 0;
    while (next < frames->count && next_frame(mc, &walk)) {
        for (; next < frames->count && mc->sites[frames->sites[order[next]]].target < walk.offset; ++next) {}
        for (; next < frames->count && mc->sites[frames->sites[order[next]]].target == walk.offset; ++next) {
            copy_frame_state(cx, &frames->states[order[next]], &walk.state);
            found += 1;
        }
    }
    if (found < frames->count) mc->frames_unwritable = 1;
    release_frame_state(cx, &walk.state);
}

}  // namespace

void rewrite_stack_map_table_with_trampolines(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    int32_t length_position = cx->output.position;
    uint32_t length = copy_u4(cx);
    int64_t end = int64_t(cx->input.position) + length;
    if (cx->input.malformed || end > cx->input.length) {
        mark_malformed(cx);
        return;
    }
    const uint8_t* table = cx->input.bytes + cx->input.position;
    const uint8_t* table_end = cx->input.bytes + end;

    TrampolineFrames frames{};
    frames.count = mc->trampoline_count;
    frames.sites = static_cast<int32_t*>(allocate(cx, int32_t(sizeof(int32_t)) * frames.count));
    frames.states = static_cast<FrameState*>(allocate_zeroed(cx, int32_t(sizeof(FrameState)) * frames.count));
    for (int32_t k = 1, i = 0; k < mc->site_count; ++k)
        if (mc->sites[k].kind == site_trampoline) frames.sites[i++] = k;
    find_target_states(mc, &frames, table, table_end);

    uint32_t count = read_offset(mc);
    // A count past the field's reach cannot be written.
    if (count + uint32_t(frames.count) > largest_short_code) mc->frames_unwritable = 1;
    write_offset(mc, count + uint32_t(frames.count));
    FrameWalk walk{};
    start_frame_walk(mc, &walk, table, table_end);
    TableWriting writing{};
    copy_frame_state(cx, &writing.previous, &walk.state);
    // The planning walked this table already and found it sound.
    for (uint32_t i = 0; i < count && !cx->input.malformed; ++i) {
        uint32_t type = cx->input.bytes[cx->input.position];
        if (!next_frame(mc, &walk)) {
            mark_malformed(cx);
            break;
        }
        uint32_t new_offset = mapped_offset(mc, walk.offset);
        if (write_trampoline_frames(mc, &frames, &writing, walk.offset)) {
            write_frame_against(mc, &writing.previous, &walk.state, new_offset - writing.previous_new - writing.step);
            cx->input.position = int32_t(walk.at - cx->input.bytes);
        } else {
            read_u1(cx);
            read_frame_delta(mc, type);
            rewrite_frame_in_its_form(mc, type, new_offset - writing.previous_new - writing.step);
        }
        note_written(cx, &writing, &walk.state, new_offset);
    }
    write_trampoline_frames(mc, &frames, &writing, mc->code_length);
    if (cx->input.position != end) mark_malformed(cx);
    patch_u4(cx, length_position, uint32_t(cx->output.position - length_position - 4));

    release_frame_state(cx, &writing.previous);
    release_frame_state(cx, &walk.state);
    for (int32_t i = 0; i < frames.count; ++i) release_frame_state(cx, &frames.states[i]);
    release(cx, frames.states);
    release(cx, frames.sites);
}

}  // namespace vlx
