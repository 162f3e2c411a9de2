// The per-method rewriting state and the planning of the tracker calls:
// where they go, what bytes they are made of, and where every input
// instruction lands in the new code.
#include <string.h>

#include "byte_cursor.h"
#include "instruction_length.h"
#include "opcodes.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

// The farthest a branch with a 16-bit offset reaches forward.
constexpr uint32_t largest_short_distance = 32767;

// Integer pushes of the class and method numbers.
void push_method_number(uint8_t*& out, uint32_t number) {
    if (number <= 5) {
        *out++ = uint8_t(op_iconst_0 + number);
    } else if (number <= 0x7f) {
        *out++ = op_bipush;
        *out++ = uint8_t(number);
    } else {
        *out++ = op_sipush;
        *out++ = uint8_t(number >> 8);
        *out++ = uint8_t(number);
    }
}

void push_class_number(uint8_t*& out, ClassContext* cx) {
    uint32_t number = cx->class_number;
    if (number <= 0x7fff) {
        push_method_number(out, number);  // the same encodings up to sipush
    } else if (cx->class_number_index <= 0x7f) {
        // ldc can address up to index 255, but the library keeps ldc for the
        // first 128 entries and uses ldc_w above.
        *out++ = op_ldc;
        *out++ = uint8_t(cx->class_number_index);
    } else {
        *out++ = op_ldc_w;
        *out++ = uint8_t(cx->class_number_index >> 8);
        *out++ = uint8_t(cx->class_number_index);
    }
}

// Bytes at the start of the scratch block that hold the arrays of the
// method names and descriptors (see open_method_scratch).
size_t method_names_bytes(const ClassContext* cx) {
    return cx->method_names ? 2 * size_t(cx->method_count) * sizeof(const char*) : 0;
}

// Where the method record lies in the scratch block: behind the names.
uint8_t* scratch_record(const ClassContext* cx) { return cx->method_arrays + method_names_bytes(cx); }

// Replaces the scratch block by one with `names` bytes for the arrays of the
// method names and descriptors and room for the arrays of `entries` code
// offsets (at least 256). The names and the chain of slot buffer blocks
// beyond the first move over to the new block.
void grow_method_scratch(ClassContext* cx, int32_t entries, size_t names) {
    size_t capacity = size_t(entries < 256 ? 256 : entries);
    // Branches and switches take at least 3 bytes each: one site per 3 entries.
    size_t size = names + sizeof(MethodContext) + sizeof(SlotBlock) +
                  capacity * (sizeof(InjectionSlot) + sizeof(uint32_t) + sizeof(int32_t) + 1) +
                  (capacity / 3 + 2) * sizeof(WideningSite);
    auto* block = static_cast<uint8_t*>(allocate(cx, int32_t(size)));
    SlotBlock* chained = nullptr;
    if (cx->method_arrays) {
        chained = cx->slot_blocks->next;
        // The old block holds the names unless they are set up only now.
        if (names > 0 && names == method_names_bytes(cx)) memcpy(block, cx->method_arrays, names);
        release(cx, cx->method_arrays);
    }
    cx->method_arrays = block;
    cx->method_arrays_entries = int32_t(capacity);
    cx->method_arrays_cleared = 0;
    if (names > 0) {
        cx->method_names = reinterpret_cast<const char**>(block);
        cx->method_descriptors = cx->method_names + cx->method_count;
    }
    cx->method_record = reinterpret_cast<MethodContext*>(scratch_record(cx));
    cx->slot_blocks = reinterpret_cast<SlotBlock*>(scratch_record(cx) + sizeof(MethodContext));
    cx->slot_blocks->next = chained;
    cx->slot_blocks->used = 0;
}

// The context's scratch block for the methods of a call: the arrays of the
// method names and descriptors, the method record, the first block of slot
// buffers, then the per-method arrays. It grows when a method's code is
// longer than any before it. Returns the record. The slot buffer blocks
// beyond the first are allocated on their own and chained behind it.
MethodContext* take_method_scratch(ClassContext* cx, int32_t entries) {
    if (entries > cx->method_arrays_entries) grow_method_scratch(cx, entries, method_names_bytes(cx));
    return cx->method_record;
}

// Lays the per-method arrays out in the scratch block behind the record and
// the first slot buffer block. The slots and the growth bytes are cleared
// once, as far as the longest method so far needs them: every method leaves
// them empty again (release_method_context).
void take_method_arrays(ClassContext* cx, MethodContext* mc, int32_t entries, bool identity_map) {
    size_t capacity = size_t(cx->method_arrays_entries);
    // Slots first: they hold pointers, and everything in front of them keeps
    // the block's alignment.
    static_assert(sizeof(MethodContext) % alignof(InjectionSlot) == 0);
    static_assert(sizeof(SlotBlock) % alignof(InjectionSlot) == 0);
    uint8_t* block = scratch_record(cx) + sizeof(MethodContext) + sizeof(SlotBlock);
    mc->injections = reinterpret_cast<InjectionSlot*>(block);
    block += capacity * sizeof(InjectionSlot);
    mc->widening_sites = reinterpret_cast<WideningSite*>(block);
    block += (capacity / 3 + 2) * sizeof(WideningSite);
    mc->offset_map = reinterpret_cast<uint32_t*>(block);
    block += capacity * sizeof(uint32_t);
    mc->marked_offsets = reinterpret_cast<int32_t*>(block);
    block += capacity * sizeof(int32_t);
    mc->widening = reinterpret_cast<int8_t*>(block);
    if (int32_t cleared = cx->method_arrays_cleared; entries > cleared) {
        memset(mc->injections + cleared, 0, size_t(entries - cleared) * sizeof(InjectionSlot));
        memset(mc->widening + cleared, 0, size_t(entries - cleared));
        cx->method_arrays_cleared = entries;
    }
    if (identity_map)
        for (int32_t o = 0; o < entries; ++o) mc->offset_map[o] = uint32_t(o);
}

// The instructions of fixed length that receive no injection and carry no
// code offset: the injection pass only steps over them.
constexpr std::array<bool, last_opcode + 1> make_plain_table() {
    std::array<bool, last_opcode + 1> plain{};
    for (uint32_t op = 0; op <= last_opcode; ++op) {
        plain[op] = !is_return(op) && !creates_array(op) && !relocates(op) && op != op_wide;
    }
    return plain;
}
constexpr std::array<bool, last_opcode + 1> plain_instructions = make_plain_table();

// Records an offset for the widening and emission passes. The injection pass
// visits offsets in increasing order, so the list stays sorted and holds each
// offset once.
void mark_offset(MethodContext* mc, int32_t offset) {
    if (mc->marked_count > 0 && mc->marked_offsets[mc->marked_count - 1] == offset) return;
    mc->marked_offsets[mc->marked_count++] = offset;
}

// A zeroed slot buffer of injection_slot_size bytes from the context's
// blocks, for the slot of the given input offset.
uint8_t* take_slot_buffer(ClassContext* cx, int32_t offset) {
    SlotBlock* block = cx->slot_block_in_use;
    if (!block || block->used == slot_buffers_per_block) {
        // The next block of the chain, or a new one at its end.
        SlotBlock** link = block ? &block->next : &cx->slot_blocks;
        if (!*link) *link = static_cast<SlotBlock*>(allocate_zeroed(cx, int32_t(sizeof(SlotBlock))));
        block = *link;
        cx->slot_block_in_use = block;
    }
    block->slot_offsets[block->used] = offset;
    uint8_t* buffer = block->buffers[block->used++];
    memset(buffer, 0, injection_slot_size);
    return buffer;
}

MethodContext* make_method_context(ClassContext* cx, uint32_t method_number, int32_t code_length,
                                   bool identity_map) {
    // One record serves every method of the call, one after another.
    MethodContext* mc = take_method_scratch(cx, code_length + 1);
    memset(mc, 0, sizeof *mc);
    mc->class_context = cx;
    mc->code_length = code_length;
    mc->method_index = method_number;
    if (method_number < cx->method_count) {
        mc->method_name = cx->method_names[method_number];
        mc->method_descriptor = cx->method_descriptors[method_number];
    }
    take_method_arrays(cx, mc, code_length + 1, identity_map);
    cx->current_method = mc;
    return mc;
}

}  // namespace

void open_method_scratch(ClassContext* cx) {
    if (cx->method_count == 0) return;
    grow_method_scratch(cx, 0, 2 * size_t(cx->method_count) * sizeof(const char*));
    memset(cx->method_names, 0, method_names_bytes(cx));
}

MethodContext* new_method_context(ClassContext* cx, uint32_t method_number, int32_t code_length) {
    return make_method_context(cx, method_number, code_length, true);
}

MethodContext* open_method_context(ClassContext* cx, uint32_t method_number, int32_t code_length) {
    return make_method_context(cx, method_number, code_length, false);
}

void release_method_context(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    // The record, the arrays and the slot buffers stay with the context for
    // the next method, which finds every slot and every growth byte empty;
    // release_class_context frees them.
    for (SlotBlock* block = cx->slot_blocks; block; block = block->next) {
        for (int32_t k = 0; k < block->used; ++k) mc->injections[block->slot_offsets[k]] = InjectionSlot{};
        block->used = 0;
    }
    cx->slot_block_in_use = nullptr;
    if (mc->widened_end > mc->widened_begin)
        memset(mc->widening + mc->widened_begin, 0, size_t(mc->widened_end - mc->widened_begin));
    cx->current_method = nullptr;
}

int32_t build_injection(MethodContext* mc, uint8_t* area, int32_t room, uint16_t tracker_index) {
    (void)room;  // the longest sequence is 9 bytes and a zero byte; callers give 37
    if (tracker_index == 0) return 0;
    ClassContext* cx = mc->class_context;
    uint8_t* out = area;
    uint32_t depth = mc->max_stack;
    if (tracker_index == cx->newarray_tracker_index) {
        *out++ = op_dup;
        depth += 1;
    } else if (tracker_index == cx->obj_init_tracker_index) {
        *out++ = op_aload_0;
        depth += 1;
    } else {
        push_class_number(out, cx);
        push_method_number(out, mc->method_index);
        depth += 2;
    }
    *out++ = op_invokestatic;
    *out++ = uint8_t(tracker_index >> 8);
    *out++ = uint8_t(tracker_index);
    *out = 0;
    if (depth > mc->new_max_stack) mc->new_max_stack = depth;
    return int32_t(out - area);
}

void add_injection(MethodContext* mc, int32_t offset, const uint8_t* bytes, int32_t length) {
    ClassContext* cx = mc->class_context;
    InjectionSlot* slot = &mc->injections[offset];
    if (!slot->bytes) slot->bytes = take_slot_buffer(cx, offset);
    if (length > 0) copy_block(slot->bytes + slot->byte_count, bytes, size_t(length));
    slot->byte_count += length;
    slot->bytes[slot->byte_count] = 0;
    cx->injection_count += 1;
}

void shift_offsets(MethodContext* mc, int32_t from, int32_t growth) {
    uint32_t* map = mc->offset_map;
    for (int32_t o = from; o <= mc->code_length; ++o) map[o] += uint32_t(growth);
}

namespace {

// Where the offsets behind one planned instruction move: every offset_map
// entry from `from` to the end grows by `growth` bytes.
struct PlannedGrowth {
    int32_t from;
    int32_t growth;
};

// Plans the tracker calls around the instruction at the input position and
// moves the input position behind it, without touching offset_map.
PlannedGrowth plan_instruction(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    int32_t position = cx->input_position;
    int32_t p = position - mc->code_start;
    uint32_t opcode = read_u1(cx);

    // Most instructions receive nothing and only need stepping over.
    if (opcode <= last_opcode && plain_instructions[opcode]) {
        int32_t length = opcode_lengths[opcode];
        if (length > mc->code_length - p) {
            mark_malformed(cx);
            return {p, 0};
        }
        cx->input_position = position + length;
        return {p + length, 0};
    }

    if (opcode == op_wide) {
        uint32_t modified = read_u1(cx);
        if (cx->malformed) return {p, 0};
        verify_wide_opcode(cx, modified);
        int32_t length = modified == op_iinc ? 6 : 4;
        if (length > mc->code_length - p) {
            mark_malformed(cx);
            return {p, 0};
        }
        cx->input_position = position + length;
        return {p + length, 0};
    }

    uint8_t sequence[injection_slot_size];
    int32_t return_length = 0;
    if (is_return(opcode) && !mc->skip_call_return) {
        return_length = build_injection(mc, sequence, injection_slot_size, cx->return_tracker_index);
        if (return_length > 0) {
            add_injection(mc, p, sequence, return_length);
            mark_offset(mc, p);
        }
    }

    int32_t length;
    if (is_switch(opcode)) {
        length = switch_length(cx, position, p);
        mc->has_switch = 1;
    } else
        length = opcode_length(cx, opcode);
    if (cx->malformed || length > mc->code_length - p) {
        // A truncated last instruction would address slots past the code.
        mark_malformed(cx);
        return {p, 0};
    }
    cx->input_position = position + length;
    int32_t next = p + length;
    if (relocates(opcode)) mark_offset(mc, p);

    // A return-tracker sequence stands in front of its return, so a branch to
    // the return runs it: only the offsets behind the return move. A
    // newarray-tracker sequence stands in front of the next instruction, but
    // a branch to that instruction must skip it: that offset moves as well.
    int32_t growth = return_length;
    if (creates_array(opcode)) {
        // Code that ends with an array creation runs off its own end, and
        // its tracker would have no instruction to stand in front of.
        if (next == mc->code_length) {
            mark_malformed(cx);
            return {p, 0};
        }
        int32_t array_length =
            build_injection(mc, sequence, injection_slot_size, cx->newarray_tracker_index);
        if (array_length > 0) {
            add_injection(mc, next, sequence, array_length);
            mark_offset(mc, next);
        }
        growth += array_length;
    }
    return {next, growth};
}

// What the injection pass does at each opcode, so that the common
// instructions take one table lookup.
enum class PlanStep : uint8_t {
    step_over,    // fixed length, nothing to plan
    return_site,  // a return: the return tracker goes in front of it
    array_site,   // an array creation: the newarray tracker goes behind it
    relocated,    // a branch of fixed length, marked for widening and emission
    general,      // a switch, wide, or no instruction at all: plan_instruction
};

struct PlanEntry {
    uint8_t length;  // the whole instruction; 0 for the general steps
    PlanStep step;
};

constexpr std::array<PlanEntry, 256> make_plan_table() {
    std::array<PlanEntry, 256> table{};
    for (uint32_t op = 0; op < table.size(); ++op) {
        PlanStep step = PlanStep::general;
        if (op > last_opcode || op == op_wide || is_switch(op))
            step = PlanStep::general;
        else if (is_return(op))
            step = PlanStep::return_site;
        else if (creates_array(op))
            step = PlanStep::array_site;
        else if (relocates(op))
            step = PlanStep::relocated;
        else
            step = PlanStep::step_over;
        table[op] = {step == PlanStep::general ? uint8_t(0) : opcode_lengths[op], step};
    }
    return table;
}
constexpr std::array<PlanEntry, 256> plan_table = make_plan_table();

// A tracker sequence built once per method, at its first use (building it
// raises new_max_stack, which must not happen for a tracker never inserted).
struct TrackerSequence {
    uint8_t bytes[injection_slot_size];
    int32_t length = -1;  // not built yet

    int32_t build(MethodContext* mc, uint16_t tracker_index) {
        if (length < 0) length = build_injection(mc, bytes, injection_slot_size, tracker_index);
        return length;
    }
};

// The lengths of the instructions that the injection pass only steps over;
// 0 for every opcode that needs planning or the general path.
constexpr std::array<uint8_t, 256> make_plain_lengths() {
    std::array<uint8_t, 256> lengths{};
    for (uint32_t op = 0; op < lengths.size(); ++op)
        lengths[op] = plan_table[op].step == PlanStep::step_over ? plan_table[op].length : 0;
    return lengths;
}
constexpr std::array<uint8_t, 256> plain_lengths = make_plain_lengths();

// Finds, for every offset o of the code, where the next instruction lies
// that is not only stepped over, if instructions start at o: o itself when
// the instruction at o needs planning, cannot be read here or runs past the
// code; else the same for the instruction behind it. The scan runs from the
// end of the code to its start, so each entry takes the entry of the offset
// behind its instruction, which is already there; the chains of offsets that
// are no instruction boundary come out as well, but nobody follows them.
// Unlike a walk from the start, which must wait for each instruction's length
// before it can read the next opcode, the scan reads every byte independently,
// so the processor overlaps many of them.
void find_next_planned(const uint8_t* code, int32_t readable, int32_t code_length, uint32_t* next_planned) {
    next_planned[code_length] = uint32_t(code_length);
    for (int32_t o = code_length - 1; o >= readable; --o) next_planned[o] = uint32_t(o);
    for (int32_t o = readable - 1; o >= 0; --o) {
        int32_t length = plain_lengths[code[o]];
        int32_t next = o + length;
        next_planned[o] = length == 0 || next > code_length ? uint32_t(o) : next_planned[next];
    }
}

// The injection pass over the whole code, starting with the growth of the
// entry sequence. Each instruction's growth applies to every offset behind
// it; instead of shifting the tail of offset_map once per injection, the
// pass carries the growth so far and writes each entry once, as o plus the
// growth in front of it.
//
// The instructions that are only stepped over are not visited one by one:
// find_next_planned first leaves in offset_map, for every offset, where the
// next instruction that needs planning lies, and the pass goes from one of
// those to the next. The map entries it writes all lie in front of the ones
// it still reads, so offset_map can hold both. The common instructions are
// read straight from the code, which the Code attribute driver has found to
// lie inside the input (the pass still stops at the input's end on its
// own); everything else, and every instruction that would run past the end
// of the code, goes through plan_instruction, which also makes every
// refusal.
void plan_injections(MethodContext* mc, uint32_t carried) {
    ClassContext* cx = mc->class_context;
    if (cx->malformed) return;
    const int32_t code_length = mc->code_length;
    int64_t in_input = int64_t(cx->input_length) - mc->code_start;
    const int32_t readable = int32_t(in_input < 0 ? 0 : in_input < code_length ? in_input : code_length);
    const uint8_t* code = cx->input + mc->code_start;
    uint32_t* map = mc->offset_map;
    find_next_planned(code, readable, code_length, map);

    int32_t filled = 0;  // entries below this one are written
    auto grow = [&](int32_t from, int32_t growth) {
        for (; filled < from; ++filled) map[filled] = uint32_t(filled) + carried;
        carried += uint32_t(growth);
    };
    TrackerSequence return_sequence, array_sequence;

    int32_t p = int32_t(map[0]);
    while (p < code_length) {
        int32_t next = p;
        bool planned = false;
        if (p < readable) {
            PlanEntry entry = plan_table[code[p]];
            next = p + entry.length;
            if (entry.length > 0 && next <= code_length) {
                planned = true;
                switch (entry.step) {
                    case PlanStep::step_over:
                        break;
                    case PlanStep::relocated:
                        mark_offset(mc, p);
                        break;
                    case PlanStep::return_site:
                        if (!mc->skip_call_return) {
                            int32_t length = return_sequence.build(mc, cx->return_tracker_index);
                            if (length > 0) {
                                add_injection(mc, p, return_sequence.bytes, length);
                                mark_offset(mc, p);
                                grow(next, length);
                            }
                        }
                        break;
                    case PlanStep::array_site:
                        if (next == code_length) {
                            planned = false;  // refused by plan_instruction
                            break;
                        }
                        if (int32_t length = array_sequence.build(mc, cx->newarray_tracker_index); length > 0) {
                            add_injection(mc, next, array_sequence.bytes, length);
                            mark_offset(mc, next);
                            grow(next, length);
                        }
                        break;
                    case PlanStep::general:
                        planned = false;
                        break;
                }
            }
        }
        if (!planned) {
            cx->input_position = mc->code_start + p;
            PlannedGrowth growth = plan_instruction(mc);
            if (cx->malformed) return;
            if (growth.growth != 0) grow(growth.from, growth.growth);
            next = cx->input_position - mc->code_start;
        }
        p = next < code_length ? int32_t(map[next]) : next;
    }
    grow(code_length + 1, 0);
    cx->input_position = mc->code_start + p;
}

}  // namespace

void plan_injections_at(MethodContext* mc) {
    PlannedGrowth planned = plan_instruction(mc);
    if (planned.growth > 0) shift_offsets(mc, planned.from, planned.growth);
}

void rewrite_method_code(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    cx->input_position = mc->code_start;
    uint8_t entry[injection_slot_size];
    int32_t entry_length = 0;
    if (mc->is_object_init)
        entry_length += build_injection(mc, entry, injection_slot_size, cx->obj_init_tracker_index);
    if (!mc->skip_call_return)
        entry_length += build_injection(mc, entry + entry_length, injection_slot_size - entry_length,
                                        cx->call_tracker_index);
    if (entry_length > 0) {
        add_injection(mc, 0, entry, entry_length);
        mark_offset(mc, 0);
    }

    plan_injections(mc, uint32_t(entry_length));
    if (cx->malformed) return;

    // Without a switch only a branch can change size, and none can while the
    // whole new code fits in a 16-bit distance: a widening pass would then
    // change nothing (the emission repeats its checks of the branch targets).
    if (mc->has_switch || mc->offset_map[mc->code_length] > largest_short_distance) {
        widen_code(mc);
        if (cx->malformed) return;
    }
    emit_code(mc);
}

}  // namespace vlx
