// Records and operations shared by the source files of the vellox library.
// Plain records and free functions: every operation takes the ClassContext
// (or, below the Code attribute driver, the MethodContext) first.
#ifndef VELLOX_INTERNAL_H
#define VELLOX_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "vellox.h"

namespace vlx {

// One slot of the constant-pool table, indexed directly by pool index.
struct PoolEntry {
    char* text;       // Utf8 only: owned copy of the bytes plus a NUL; null otherwise
    uint16_t length;  // Utf8 only: bytes of text without the NUL; 0 otherwise
    uint32_t index1;  // first operand (Utf8: the length; Integer/Float: high 16 bits; ...)
    uint32_t index2;  // second operand, 0 when the tag has none
    int32_t tag;      // the constant-pool tag as the class file's u1; 0 for an empty slot
};

struct MethodContext;

// All state of one call of either export. Zeroed as a whole before use.
struct ClassContext {
    uint32_t class_number;
    char* class_name;          // owned copy, or null
    const uint8_t* input;      // borrowed from the caller, only read
    uint8_t* output;           // null while only parsing: every write is dropped
    int32_t input_length;
    int32_t output_capacity;   // grows when a rewritten class outgrows it
    int32_t input_position;
    int32_t output_position;
    PoolEntry* pool;
    uint16_t pool_capacity;
    uint16_t pool_count;       // next free pool index: the new constant_pool_count
    int32_t system_class;
    uint32_t access_flags;     // the class's u2 access_flags
    const char* tclass_name;
    const char* tclass_sig;
    const char* call_name;
    const char* call_sig;
    const char* return_name;
    const char* return_sig;
    const char* obj_init_name;
    const char* obj_init_sig;
    const char* newarray_name;
    const char* newarray_sig;
    uint16_t tracker_class_index;
    uint16_t obj_init_tracker_index;
    uint16_t newarray_tracker_index;
    uint16_t call_tracker_index;
    uint16_t return_tracker_index;
    uint16_t class_number_index;
    int32_t injection_count;
    uint8_t is_object_class;
    uint8_t is_thread_class;
    FatalHandler fatal_handler;
    MethodListCallback method_list_callback;
    uint32_t method_count;
    const char** method_names;        // array in the method scratch block, texts borrowed from the pool
    const char** method_descriptors;  // likewise, behind method_names
    MethodContext* current_method;
    // One block holds the texts of all Utf8 entries, sized before the pool is
    // read so that it never grows, and allocated together with the table
    // (it lies behind the table's slots and is released with it); texts that
    // do not fit (only possible when entries are added without reading a pool
    // first, or for an input too large for the block) get blocks of their own.
    char* pool_texts;
    int32_t pool_texts_capacity;
    int32_t pool_texts_used;
    int32_t separate_pool_texts;  // texts that got blocks of their own
    // The per-method record, arrays and injection slots, kept from one
    // rewritten method to the next within a call so that a class with many
    // methods does not allocate them anew for each (see new_method_context).
    // One scratch block holds the arrays of method_names and
    // method_descriptors, the record, the first block of slot buffers and
    // the arrays (see open_method_scratch).
    struct MethodContext* method_record;
    uint8_t* method_arrays;
    int32_t method_arrays_entries;
    int32_t method_arrays_cleared;  // leading entries of the slots and growth bytes that are zero
    struct SlotBlock* slot_blocks;
    struct SlotBlock* slot_block_in_use;  // the block that hands out the next buffer, or null
    // Set as soon as the input is found structurally broken (a read past its
    // end, a count or index that leads outside its table). The walk then
    // stops at the next check and the export hands back nothing, so that the
    // virtual machine's own loader reports the broken class.
    uint8_t malformed;
};

// The bytes inserted in front of the instruction at one input offset.
struct InjectionSlot {
    uint8_t* bytes;      // 37 owned bytes once the first injection arrives, else null
    int32_t byte_count;  // injected bytes held (a trailing zero byte not counted)
};

inline constexpr int32_t injection_slot_size = 37;

inline constexpr int32_t slot_buffers_per_block = 64;

// A block of injection slot buffers; blocks are chained and handed out in
// order, and all of them are taken back when a method is released, which
// also empties the slots that held them again.
struct SlotBlock {
    SlotBlock* next;
    int32_t used;  // slot buffers handed out from this block
    int32_t slot_offsets[slot_buffers_per_block];  // the input offset whose slot holds each buffer
    uint8_t buffers[slot_buffers_per_block][injection_slot_size];
};

// One branch or switch as the widening passes track it (see widen_code):
// where it stands and ends in the input, where its target lies, and the new
// offsets of both under the growths applied so far, which are exactly the
// offset_map entries of those offsets at that moment.
struct WideningSite {
    int32_t offset;       // input offset of the opcode
    int32_t end;          // input offset behind the instruction
    int32_t target;       // a branch's input target; -1 for a switch
    uint32_t new_offset;  // offset_map[offset]
    uint32_t new_target;  // offset_map[target], for a branch
    uint8_t kind;         // see emission.cpp
};

// Per-method rewriting state. The three arrays have code_length + 1 entries,
// indexed by input code offset; the last entry stands for the end of the code.
struct MethodContext {
    ClassContext* class_context;
    uint32_t method_index;
    const char* method_name;
    const char* method_descriptor;
    uint32_t* offset_map;       // new offset at which control sent to input offset o arrives
    InjectionSlot* injections;
    int8_t* widening;           // growth applied to the instruction at an offset: 0, 2, 5 or -3..3
    int32_t code_length;
    int32_t new_code_length;
    int32_t code_start;         // input position of the first code byte
    uint32_t max_stack;
    uint32_t new_max_stack;
    uint8_t is_object_init;
    uint8_t skip_call_return;
    uint32_t access_flags;
    // Set when a conditional branch had to be inverted over a goto_w: the
    // instruction behind the goto_w then becomes a branch target without a
    // stack map frame, so a method with stack maps must keep its input code.
    uint8_t conditional_widened;
    // Set by the injection pass when the code holds a tableswitch or
    // lookupswitch, whose padding may change wherever it moves.
    uint8_t has_switch;
    // Input offsets, in increasing order, of the instructions that the
    // widening and emission passes must look at: those that carry a code
    // offset or padding, and those that receive injected bytes. Recorded by
    // the injection pass; the code between them is copied as it stands.
    int32_t* marked_offsets;
    int32_t marked_count;
    // Room for one WideningSite per branch or switch the code can hold (an
    // instruction of at least 3 bytes each), used by widen_code.
    WideningSite* widening_sites;
    // The offsets [widened_begin, widened_end) of widening that apply_widening
    // may have set; the release clears them, so that the array is all zero
    // again for the next method.
    int32_t widened_begin;
    int32_t widened_end;
};

// ---- errors and memory (vellox.cpp) ----

[[noreturn]] void fatal_error(ClassContext* cx, const char* message, const char* file, int line);

#if defined(__FILE_NAME__)
#define VLX_SOURCE_FILE __FILE_NAME__
#else
#define VLX_SOURCE_FILE __FILE__
#endif
// Reports a fatal condition with the location of the check that failed.
#define VLX_FATAL(cx, message) ::vlx::fatal_error((cx), (message), VLX_SOURCE_FILE, __LINE__)

void* allocate(ClassContext* cx, int32_t size);
void* allocate_zeroed(ClassContext* cx, int32_t size);
void* reallocate(ClassContext* cx, void* block, int32_t size);
void release(ClassContext* cx, void* block);
char* duplicate_text(ClassContext* cx, const char* text, int32_t length);
void release_class_context(ClassContext* cx);

// Marks the input as structurally broken (see ClassContext::malformed).
inline void mark_malformed(ClassContext* cx) { cx->malformed = 1; }

// ---- output growth (vellox.cpp) ----

// Makes room for n more output bytes. Returns false (and marks the class as
// not rewritable) when the output would exceed what 32 bits can address.
bool grow_output(ClassContext* cx, int32_t n);

// ---- constant pool (constant_pool.cpp) ----

void read_constant_pool(ClassContext* cx);
uint16_t add_pool_entry(ClassContext* cx, int32_t tag, uint32_t index1, uint32_t index2,
                        const char* text, int32_t length);
uint16_t add_method_ref(ClassContext* cx, uint16_t class_index, const char* name,
                        const char* descriptor);
// 1 when the entry's text equals the given text, else 0. Inline, so that
// against a literal the length is known and the comparison is a few loads.
inline int pool_text_equals(ClassContext* cx, uint16_t index, const char* text) {
    if (index >= cx->pool_count) return 0;
    const PoolEntry* entry = &cx->pool[index];
    size_t length = strlen(text);
    if (entry->length != length) return 0;
    if (length == 0) return 1;
    return entry->text && memcmp(entry->text, text, length) == 0 ? 1 : 0;
}
// Stores a NUL-terminated copy of length bytes for a Utf8 entry.
char* store_pool_text(ClassContext* cx, const char* bytes, int32_t length);
// True when the text lies in the block of pool texts rather than a block of its own.
inline bool is_in_pool_texts(const ClassContext* cx, const char* text) {
    return cx->pool_texts && text >= cx->pool_texts &&
           text < cx->pool_texts + cx->pool_texts_capacity;
}
// The Utf8 entry at index, or null when index names no Utf8 entry of the table.
const PoolEntry* pool_utf8_entry(ClassContext* cx, uint32_t index);

// ---- class walk (class_walk.cpp) ----

int32_t rewrite_class(ClassContext* cx, int32_t system_class, const char* tclass_name,
                      const char* tclass_sig, const char* call_name, const char* call_sig,
                      const char* return_name, const char* return_sig,
                      const char* obj_init_name, const char* obj_init_sig,
                      const char* newarray_name, const char* newarray_sig, uint8_t* output,
                      int32_t output_capacity);
void rewrite_methods(ClassContext* cx);
void rewrite_code_attribute(ClassContext* cx, uint32_t method_number, uint32_t access_flags);
bool skip_method(ClassContext* cx, const char* name, int32_t code_length, int32_t system_class);

// ---- instruction lengths (instruction_length.cpp) ----

// opcode_length: instruction_length.h
// Length of the switch whose opcode is at input position `position` and code
// offset p. Returns 0 (and marks the input malformed) for a switch whose
// bounds give no sensible length (high < low - 1, npairs < 0, or a length that
// does not fit in the code).
int32_t switch_length(ClassContext* cx, int32_t position, int32_t p);
void verify_wide_opcode(ClassContext* cx, uint32_t opcode);

// ---- injection planning (injection.cpp) ----

// Sets up the context's scratch block for the methods of a class of
// method_count methods: method_names and method_descriptors (all null), and
// room for the per-method state of the first methods.
void open_method_scratch(ClassContext* cx);
MethodContext* new_method_context(ClassContext* cx, uint32_t method_number, int32_t code_length);
// As new_method_context, but offset_map is left unwritten: for the Code
// attribute driver, whose rewrite_method_code writes every entry of it before
// anything reads one (the injection pass writes each once).
MethodContext* open_method_context(ClassContext* cx, uint32_t method_number, int32_t code_length);
// Releases the record; its arrays and slot buffers stay with the ClassContext
// for the next method and are freed by release_class_context.
void release_method_context(MethodContext* mc);
int32_t build_injection(MethodContext* mc, uint8_t* area, int32_t room, uint16_t tracker_index);
void add_injection(MethodContext* mc, int32_t offset, const uint8_t* bytes, int32_t length);
void plan_injections_at(MethodContext* mc);
void rewrite_method_code(MethodContext* mc);
// Adds `growth` to offset_map[from] .. offset_map[code_length].
void shift_offsets(MethodContext* mc, int32_t from, int32_t growth);

// ---- widening and emission (emission.cpp) ----

int check_widening(MethodContext* mc);
void apply_widening(MethodContext* mc, int32_t p, int32_t growth);
void emit_instruction(MethodContext* mc);
// The widening passes over the marked instructions, until one whole pass
// changes nothing; a pass starts again from the first after every change.
void widen_code(MethodContext* mc);
// Writes the whole new code: the marked instructions through
// emit_instruction, the stretches between them as one block each.
void emit_code(MethodContext* mc);

// ---- code offset tables (offset_tables.cpp) ----

void rewrite_exception_table(MethodContext* mc);
void rewrite_line_number_table(MethodContext* mc);
void rewrite_local_variable_table(MethodContext* mc);
void rewrite_stack_map_table(MethodContext* mc);
void rewrite_stack_map(MethodContext* mc);
void copy_verification_types(MethodContext* mc, int32_t count);
uint32_t read_offset(MethodContext* mc);
void write_offset(MethodContext* mc, uint32_t value);

// ---- type annotations of code (type_annotations.cpp) ----

// Carries a RuntimeVisibleTypeAnnotations or RuntimeInvisibleTypeAnnotations
// attribute of the Code attribute over to the new code; input at its
// attribute_length.
void rewrite_type_annotations(MethodContext* mc);

// offset_map[offset], or 0 with the input marked malformed when the offset
// lies outside 0 .. code_length.
inline uint32_t mapped_offset(MethodContext* mc, int64_t offset) {
    if (offset < 0 || offset > mc->code_length) {
        mark_malformed(mc->class_context);
        return 0;
    }
    return mc->offset_map[offset];
}

}  // namespace vlx

#endif  // VELLOX_INTERNAL_H
