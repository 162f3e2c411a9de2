// Records and operations shared by the source files of the vellox library.
// Plain records and free functions: every operation takes the ClassContext
// (or, below the Code attribute driver, the MethodContext) first.
#ifndef VELLOX_INTERNAL_H
#define VELLOX_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "opcodes.h"
#include "vellox.h"

namespace vlx {

// Constant-pool tags that the library reads itself.
enum PoolTag : uint8_t {
    tag_utf8 = 1,
    tag_integer = 3,
    tag_float = 4,
    tag_long = 5,
    tag_double = 6,
    tag_class = 7,
    tag_string = 8,
    tag_fieldref = 9,
    tag_methodref = 10,
    tag_interface_methodref = 11,
    tag_name_and_type = 12,
    tag_method_handle = 15,
    tag_method_type = 16,
    tag_dynamic = 17,
    tag_invoke_dynamic = 18,
    tag_module = 19,
    tag_package = 20,
};

// An entry appended to the constant pool for the trackers.
struct AppendedEntry {
    const char* text;  // Utf8 only: the caller's text (tracker names live through the call); null otherwise
    uint32_t index1;   // first operand (Utf8: the length; Integer: the high 16 bits; ...)
    uint32_t index2;   // second operand, 0 when the tag has none
    uint16_t length;   // Utf8 only: bytes of text
    uint8_t tag;       // 0 for the second slot of a Long or Double
};

// The most entries appended to one pool: an Integer, the tracker class's
// Utf8 and Class, four entries for each of four trackers.
inline constexpr int32_t most_appended_entries = 19;

// A Utf8 text of the pool where it stands (in the input, or the caller's
// text of an appended entry): length bytes, no NUL behind them. bytes is
// null when the index names no Utf8 entry.
struct PoolText {
    const char* bytes;
    int32_t length;
};

struct ClassContext;
struct MethodContext;
struct CodeSite;

// The arguments of one call of either export, as the caller gave them.
struct CallArguments {
    uint32_t class_number;
    const char* class_name;  // borrowed: the caller's text, or null
    int32_t system_class;
    // The tracker class and the trackers; a tracker not named is null.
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
    FatalHandler fatal_handler;
    MethodListCallback method_list_callback;
};

// The read cursor over the caller's class file.
struct InputCursor {
    const uint8_t* bytes;  // borrowed from the caller, only read
    int32_t length;
    int32_t position;
    // Set as soon as the input is found structurally broken (a read past its
    // end, a count or index that leads outside its table). The walk then
    // stops at the next check and the export hands back nothing, so that the
    // virtual machine's own loader reports the broken class.
    uint8_t malformed;
};

// The write cursor over the new class file.
struct OutputCursor {
    uint8_t* bytes;    // null while only parsing: every write is dropped
    int32_t capacity;  // grows when a rewritten class outgrows it; 0 while bytes is null
    int32_t position;
    int32_t owed_from;  // input position from which the bytes passed over are owed (settle_owed_input)
};

// The constant-pool table: where each of the input's entries stands, then
// the appended ones. Nothing of an input entry is copied: its tag and
// operands are read where they stand, held against the input's end once,
// when the pool is read.
struct ConstantPool {
    uint32_t* positions;   // by index below input_count: the input position of the entry's tag;
                           // 0 for slot 0 and the second slot of a Long or Double (in the scratch block)
    uint16_t input_count;  // the input's constant_pool_count
    uint16_t count;        // next free pool index: the new constant_pool_count
    AppendedEntry appended[most_appended_entries];  // by index - input_count
};

// The pool indexes of the appended entries that the tracker sequences use;
// 0 for a tracker the caller did not name.
struct TrackerEntries {
    uint16_t class_index;         // the tracker class's Class entry
    uint16_t obj_init_index;      // the Methodrefs of the trackers
    uint16_t newarray_index;
    uint16_t call_index;
    uint16_t return_index;
    uint16_t class_number_index;  // the Integer of a class number above sipush's reach
};

// What the class walk has found of the class and done to it so far.
struct ClassWalk {
    uint32_t access_flags;  // the class's u2 access_flags
    uint32_t method_count;
    int32_t injection_count;
    uint8_t is_object_class;
    uint8_t is_thread_class;
    uint16_t this_class_index;  // the class's this_class
    MethodContext* current_method;
};

// Entries of a method's stop table behind its code_length + 1 offsets (see
// scan_stops in injection.cpp).
inline constexpr int32_t stop_table_margin = 5;

// The call's one scratch block, reused across methods and grown (moved) when
// a part outgrows it: the pool's positions, then a name and a descriptor
// index per method, then the stop table and the sites of the method being
// rewritten; once the methods are done, the method list handed to the
// callback takes the room behind the methods' indexes (see scratch_block.cpp).
struct ScratchBlock {
    uint8_t* bytes;
    int32_t capacity;
    int32_t members_at;      // byte offset of the methods' indexes, behind the positions
    int32_t room_at;         // byte offset of the room behind the methods' indexes
    int32_t sites_at;        // byte offset of the sites, behind the method's stop table
    uint16_t* members;       // name_index, descriptor_index of method i at 2 i and 2 i + 1
    int32_t member_count;    // methods that have their indexes recorded
    uint32_t* stops;         // the stop table of the method being rewritten, at room_at
    CodeSite* sites;
    int32_t site_capacity;   // sites the room behind sites_at holds
    // What the methods that need trampolines keep of their code's stack
    // maps and exception ranges (see trampolines.cpp), or null: a block of
    // its own, on that rare path, kept from one such method to the next.
    struct TrampolinePlan* trampoline_plan;
    // The state of the settling of sizes (see widening.cpp), or null: kept
    // from one method that needs it to the next.
    struct WideningState* widening;
};


// What a site of a method's code is.
enum SiteKind : uint8_t {
    site_entry,         // the sequence in front of the first instruction (always site 0)
    site_return,        // a return; its tracker sequence stands in front of it
    site_array,         // an array creation; its tracker sequence stands behind it
    site_short_branch,  // a branch with a 16-bit offset, which may have to widen
    site_long_branch,   // goto_w or jsr_w: relocated, never resized
    site_switch,        // tableswitch or lookupswitch: relocated and re-padded
    site_trampoline,    // a goto_w to a far target, standing at its offset in front of the instruction there
    site_via_trampoline,  // a conditional branch that reaches its target through a trampoline
    site_end,           // the sentinel behind the last site
};

// One instruction of a method's code that receives bytes, carries a code
// offset or can change length, in input order. Every input offset o maps to
// o plus the shift of the last site whose end is at most o: a site's bytes
// and growth move only what lies behind it. So a return, whose end is one
// byte behind it, keeps its own offset on the first byte of its tracker
// sequence; an array creation moves the instruction behind it past its
// tracker sequence; the entry, whose end is 0, moves every offset.
struct CodeSite {
    int32_t offset;       // input offset of the opcode; 0 for the entry
    int32_t end;          // input offset behind the instruction; 0 for the entry
    uint32_t shift;       // what this site and all in front of it add to the offsets behind it
    int32_t target;       // a short branch's or a trampoline's input target; -1 for every other site
    // A short branch's or a trampoline's: the last site whose end is at most
    // target. A branch through a trampoline's: its trampoline's site.
    int32_t target_site;
    uint8_t kind;         // SiteKind
    int8_t growth;        // change of the instruction's own length: 0, 2, 5, or -3 to 3 for a switch
    uint8_t injected;     // bytes of tracker sequence the site receives
    uint8_t opcode;       // the instruction's opcode; 0 for the entry and the sentinel
};

// The longest tracker sequence: a class-number push of 3 bytes, a
// method-number push of 3 and invokestatic.
inline constexpr int32_t longest_sequence = 9;

// A tracker sequence, built once per method when first needed.
struct TrackerSequence {
    uint8_t bytes[2 * longest_sequence + 1];  // the entry holds up to two; a zero byte behind
    int32_t length;                           // -1 until built
};

// Per-method rewriting state.
struct MethodContext {
    ClassContext* class_context;
    uint32_t method_index;
    uint16_t name_index;        // the method's name and descriptor in the pool; 0 when not known
    uint16_t descriptor_index;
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
    // In such a method that happens only where no trampoline can serve the
    // branch (trampolines.cpp).
    uint8_t conditional_widened;
    // Trampolines: 0 while none was looked for, 1 when the method can have
    // them (the plan of the scratch block is its own), 2 when it cannot.
    uint8_t trampoline_state;
    int32_t trampoline_count;
    // Set when a frame that a trampoline needs cannot be written (an Object
    // type whose Class entry the pool lacks): the method keeps its input code.
    uint8_t frames_unwritable;
    // Set by the injection pass when the code holds a tableswitch or
    // lookupswitch, whose padding may change wherever it moves.
    uint8_t has_switch;
    // The sites of the rewrite in input order: sites[0] is the entry (also
    // when it receives nothing), sites[site_count] the sentinel, whose end
    // lies behind every offset. Together they are the offset map (see
    // mapped_offset).
    CodeSite* sites;
    int32_t site_count;
    int32_t site_capacity;  // sites the block holds, the sentinel included
    int32_t lookup_site;    // where the last lookup ended; the next starts there
    TrackerSequence entry_sequence;
    TrackerSequence return_sequence;
    TrackerSequence array_sequence;
};

// The links in front of every block that the wrappers allocate, by which
// the context finds the blocks of its call that are still live.
struct alignas(alignof(max_align_t)) BlockHeader {
    BlockHeader* older;
    BlockHeader* newer;
};

// What a call holds of the C runtime heap: every block allocated through
// the wrappers and not released yet, and the one block that the call hands
// to its caller, who releases it with free (so it is a plain block of the C
// runtime, without the links). A fatal error releases both.
struct CallBlocks {
    BlockHeader* newest;  // the live blocks, newest first, linked both ways
    void* result;         // the block to hand back (see allocate_result), or null
};

// All state of one call of either export. Zeroed as a whole before use.
struct ClassContext {
    CallBlocks blocks;
    CallArguments call;
    InputCursor input;
    OutputCursor output;
    ConstantPool pool;
    TrackerEntries trackers;
    ClassWalk walk;
    ScratchBlock scratch;
    MethodContext method;  // the record of the method being rewritten, one after another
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

// The wrappers record every block in the context's blocks, so that a fatal
// error finds and releases whatever the call still holds. reallocate and
// release take the call's result block as well.
void* allocate(ClassContext* cx, int32_t size);
void* allocate_zeroed(ClassContext* cx, int32_t size);
void* reallocate(ClassContext* cx, void* block, int32_t size);
void release(ClassContext* cx, void* block);
// The block that the call hands to its caller (the new image, the class
// name): a plain C runtime block, recorded as the context's result until
// hand_back_result gives it up. One at a time.
void* allocate_result(ClassContext* cx, int32_t size);
// The result block, which the context no longer holds: the caller's now.
void* hand_back_result(ClassContext* cx);
// Releases every block that the context holds, the result included, and
// forgets them. The fatal path's release; nothing else needs it.
void release_call_blocks(ClassContext* cx);
// A copy of the text with a NUL behind it, as the call's result block.
char* duplicate_text(ClassContext* cx, const char* text, int32_t length);
void release_class_context(ClassContext* cx);

// The whole of the export vellox on a context the caller has zeroed, which
// it leaves released.
void run_vellox(ClassContext* cx, uint32_t class_number, const char* class_name,
                const uint8_t* file_image, int32_t file_len, int32_t system_class,
                const char* tclass_name, const char* tclass_sig, const char* call_name,
                const char* call_sig, const char* return_name, const char* return_sig,
                const char* obj_init_name, const char* obj_init_sig, const char* newarray_name,
                const char* newarray_sig, uint8_t** pnew_file_image, int32_t* pnew_file_len,
                FatalHandler fatal_handler, MethodListCallback method_list_callback);

// Marks the input as structurally broken (see InputCursor::malformed).
inline void mark_malformed(ClassContext* cx) { cx->input.malformed = 1; }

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
// The Utf8 text at index, or no text when index names no Utf8 entry.
// Inline: the attribute names of every method are looked up.
inline PoolText pool_text(const ClassContext* cx, uint32_t index) {
    const ConstantPool& pool = cx->pool;
    if (index < pool.input_count) {
        uint32_t position = pool.positions[index];
        const uint8_t* at = cx->input.bytes + position;
        // read_constant_pool held every text against the input's end.
        if (position == 0 || at[0] != tag_utf8) return PoolText{nullptr, 0};
        return PoolText{reinterpret_cast<const char*>(at + 3), int32_t((uint32_t(at[1]) << 8) | at[2])};
    }
    if (index < pool.count) {
        const AppendedEntry& entry = pool.appended[index - pool.input_count];
        if (entry.tag == tag_utf8) return PoolText{entry.text, entry.length};
    }
    return PoolText{nullptr, 0};
}
// True when the text is the given one, byte for byte. Inline, so that
// against a literal the length is known and the comparison is a few loads.
inline bool text_is(PoolText text, const char* expected) {
    size_t length = strlen(expected);
    return text.bytes && size_t(text.length) == length && memcmp(text.bytes, expected, length) == 0;
}
// 1 when the entry at index is a Utf8 entry whose text equals the given text, else 0.
inline int pool_text_equals(ClassContext* cx, uint16_t index, const char* text) {
    return text_is(pool_text(cx, index), text) ? 1 : 0;
}
// The tag of the entry at index; 0 for an empty slot or an index outside the table.
uint32_t pool_tag(const ClassContext* cx, uint32_t index);
// The name_index of the Class entry at index, or 0 when index names no Class entry.
uint32_t pool_class_name(const ClassContext* cx, uint32_t index);

// ---- class walk (class_walk.cpp) ----

int32_t rewrite_class(ClassContext* cx, int32_t system_class, const char* tclass_name,
                      const char* tclass_sig, const char* call_name, const char* call_sig,
                      const char* return_name, const char* return_sig,
                      const char* obj_init_name, const char* obj_init_sig,
                      const char* newarray_name, const char* newarray_sig, uint8_t* output,
                      int32_t output_capacity);
void rewrite_methods(ClassContext* cx);
void rewrite_code_attribute(ClassContext* cx, uint32_t method_number, uint32_t access_flags);
bool skip_method(ClassContext* cx, PoolText name, int32_t code_length, int32_t system_class);

// ---- instruction lengths (instruction_length.cpp) ----

// opcode_length: instruction_length.h
// Length of the switch whose opcode is at input position `position` and code
// offset p. Returns 0 (and marks the input malformed) for a switch whose
// bounds give no sensible length (high < low - 1, npairs < 0, or a length that
// does not fit in the code).
int32_t switch_length(ClassContext* cx, int32_t position, int32_t p);
void verify_wide_opcode(ClassContext* cx, uint32_t opcode);

// ---- the scratch block (scratch_block.cpp) ----

// Room for the positions of a pool of count entries at the block's start.
void open_pool_positions(ClassContext* cx, uint32_t count);
// Room for the name and descriptor indexes of walk.method_count methods.
void open_method_members(ClassContext* cx);
// Room for the stop table of a method of code_length bytes and for its
// first sites behind it.
void open_method_room(ClassContext* cx, int32_t code_length);
// Room for at least `capacity` sites behind the methods' indexes.
void reserve_sites(ClassContext* cx, int32_t capacity);
// Room for `size` bytes behind the methods' indexes, once no method is
// being rewritten any more; returns where it starts.
uint8_t* reserve_behind_members(ClassContext* cx, int64_t size);

// ---- injection planning (injection.cpp) ----

// The record of a method to rewrite, with the entry site alone: every
// offset maps to itself until the injection pass has run.
MethodContext* new_method_context(ClassContext* cx, uint32_t method_number, int32_t code_length);
// Releases the record; it and the sites stay with the ClassContext for the
// next method and are freed by release_class_context.
void release_method_context(MethodContext* mc);
int32_t build_injection(MethodContext* mc, uint8_t* area, int32_t room, uint16_t tracker_index);
// The entry sequence and the injection pass: records every site of the code
// in input order, with the tracker sequences and the shifts they cause.
void plan_injections(MethodContext* mc);
// plan_injections, widen_code when a branch or switch may change size, then
// emit_code.
void rewrite_method_code(MethodContext* mc);

// ---- widening and emission (emission.cpp) ----

// Growth of a branch whose 16-bit offset no longer reaches: goto and jsr
// become goto_w and jsr_w (5 bytes instead of 3); a conditional branch is
// inverted to jump over a goto_w to the target (8 bytes instead of 3).
inline constexpr int8_t unconditional_growth = 2;
inline constexpr int8_t conditional_growth = 5;
// A trampoline: goto_w and its 32-bit offset.
inline constexpr int32_t trampoline_length = 5;

// goto and jsr: the branches that widen to their 32-bit forms.
inline bool is_unconditional(uint32_t opcode) { return opcode == op_goto || opcode == op_jsr; }
// Padding in front of a switch's default whose opcode stands at offset p.
inline int32_t switch_padding(int64_t p) { return int32_t(3 - (p & 3)); }

// The new offset of site k's opcode: the shift of the site in front of it.
inline uint32_t new_site_offset(const CodeSite* sites, int32_t k) {
    return uint32_t(sites[k].offset) + sites[k - 1].shift;
}

// Settles the size of every branch and switch site (widening.cpp).
void widen_code(MethodContext* mc);
// Writes the whole new code: the sites in their final form, the stretches
// between them as one block each.
void emit_code(MethodContext* mc);

// ---- settling the sizes (widening.cpp) ----

// Settles every size of a method without switches: the short branches that
// no longer reach widen, or go through trampolines once a conditional one
// needs them and the method can have them.
void settle_sizes(MethodContext* mc);
// Settles every size with trampolines for the conditional branches (the
// method's plan is built), and gives the trampolines their sites.
void settle_with_trampolines(MethodContext* mc);
// The same for a method with switches, changing the lowest site that needs
// a change each time, as the widening passes in order do.
void widen_in_order(MethodContext* mc);
void release_widening_state(ClassContext* cx);
// The indexes 0 .. count - 1 of the given trampoline sites, ordered by
// their targets (in code order among the same target); valid until the
// next method's settling.
const int32_t* order_by_target(MethodContext* mc, const int32_t* trampolines, int32_t count);

// ---- trampolines (trampolines.cpp) ----

// The trampoline site k of a branch through one (site_via_trampoline).
int32_t trampoline_of(const MethodContext* mc, int32_t k);
void release_trampoline_plan(ClassContext* cx);
// An array of items of item_size bytes with room for `count`: the given one
// (null for none) when it has that room, else one grown to at least twice
// its capacity, which is updated.
void* reserve_items(ClassContext* cx, void* items, int32_t* capacity, int32_t count, int32_t item_size);
// The same for an array of T, whose pointer is updated in place.
template <typename T>
void reserve(ClassContext* cx, T*& items, int32_t* capacity, int32_t count) {
    items = static_cast<T*>(reserve_items(cx, items, capacity, count, int32_t(sizeof(T))));
}

// ---- stack map frames (stack_map_frames.cpp) ----

// A verification type as the frames hold it: an Object's Class entry (0
// for a type of the descriptor whose name has none: then `name` holds it),
// an Uninitialized's input offset of its new, nothing for the others.
struct VerificationType {
    const char* name;
    uint32_t value;
    uint16_t name_length;
    uint8_t tag;
};

// The locals and the operand stack at one code offset, as entries of the
// frames (a long or double is one entry).
struct FrameState {
    VerificationType* types;  // the locals, then the stack
    int32_t local_count;
    int32_t stack_count;
    int32_t capacity;
};

// A StackMapTable's frames as they go by, expanded from the method's
// implicit first frame.
struct FrameWalk {
    const uint8_t* at;   // the next frame
    const uint8_t* end;  // the end of the attribute
    uint32_t remaining;  // frames not read yet
    int32_t offset;      // the input offset of the frame just read; -1 before the first
    FrameState state;    // the state it describes
};

// Starts a walk over the frames of the attribute body that begins at `at`
// (number_of_entries) and ends at `end`, with the implicit first frame.
void start_frame_walk(MethodContext* mc, FrameWalk* walk, const uint8_t* at, const uint8_t* end);
// Reads the next frame. False at the end or when the table is broken (a
// reserved frame type, a count or a type that runs past the end).
bool next_frame(MethodContext* mc, FrameWalk* walk);
void copy_frame_state(ClassContext* cx, FrameState* to, const FrameState* from);
void release_frame_state(ClassContext* cx, FrameState* state);
// True when the state holds uninitialized objects (or uninitializedThis).
bool holds_uninitialized(const FrameState* state);
// The StackMapTable of a method with trampolines: input at attribute_length.
void rewrite_stack_map_table_with_trampolines(MethodContext* mc);

// ---- the offset map (vellox_internal.h) ----

// The index of the last site in [from, to) whose end is at most o, given
// that sites[from] has one.
inline int32_t find_site(const CodeSite* sites, int32_t from, int32_t to, int32_t o) {
    while (to - from > 1) {
        int32_t middle = from + (to - from) / 2;
        if (sites[middle].end <= o)
            from = middle;
        else
            to = middle;
    }
    return from;
}

// The index of the last site whose end is at most o (0 <= o <= code_length),
// searched outwards from site k: branch targets mostly lie near the branch.
inline int32_t find_site_near(const MethodContext* mc, int32_t k, int32_t o) {
    const CodeSite* sites = mc->sites;
    int32_t step = 1;
    if (sites[k].end <= o) {
        int32_t low = k;
        for (;;) {
            int32_t high = low + step;
            if (high >= mc->site_count) return find_site(sites, low, mc->site_count, o);
            if (sites[high].end > o) return find_site(sites, low, high, o);
            low = high;
            step *= 2;
        }
    }
    int32_t high = k;
    for (;;) {
        int32_t low = high - step;
        if (low <= 0) return find_site(sites, 0, high, o);
        if (sites[low].end <= o) return find_site(sites, low, high, o);
        high = low;
        step *= 2;
    }
}

// What the sites add to input offset o (0 <= o <= code_length): the shift of
// the last site whose end is at most o. Most lookups come in increasing
// order, so each starts at the site where the one before ended (*cursor)
// and mostly steps a site or two; an offset behind the last site (the end of
// the code, often) takes its shift at once; the others search.
inline uint32_t offset_shift_from(const MethodContext* mc, int32_t* cursor, int32_t o) {
    const CodeSite* sites = mc->sites;
    int32_t k = *cursor;
    if (sites[k].end > o) {
        k = find_site(sites, 0, k, o);  // the entry's end, 0, is at most every o
    } else if (sites[k + 1].end <= o) {  // the sentinel's never is
        k += 1;
        if (sites[k + 1].end <= o) {
            int32_t last = mc->site_count - 1;
            k = sites[last].end <= o ? last : find_site(sites, k + 1, last, o);
        }
    }
    *cursor = k;
    return sites[k].shift;
}

inline uint32_t offset_shift(MethodContext* mc, int32_t o) { return offset_shift_from(mc, &mc->lookup_site, o); }

// ---- code offset tables (offset_tables.cpp) ----

void rewrite_exception_table(MethodContext* mc);
void rewrite_line_number_table(MethodContext* mc);
void rewrite_local_variable_table(MethodContext* mc);
void rewrite_stack_map_table(MethodContext* mc);
// The offset_delta of a frame of the given type, the input on it (behind
// the type); and the frame written in its own form, its types copied.
uint32_t read_frame_delta(MethodContext* mc, uint32_t type);
void rewrite_frame_in_its_form(MethodContext* mc, uint32_t type, uint32_t new_delta);
void rewrite_stack_map(MethodContext* mc);
void copy_verification_types(MethodContext* mc, int32_t count);
uint32_t read_offset(MethodContext* mc);
void write_offset(MethodContext* mc, uint32_t value);

// ---- type annotations of code (type_annotations.cpp) ----

// Carries a RuntimeVisibleTypeAnnotations or RuntimeInvisibleTypeAnnotations
// attribute of the Code attribute over to the new code; input at its
// attribute_length.
void rewrite_type_annotations(MethodContext* mc);

// The offset map: the new offset at which control that the input code sends
// to input offset o arrives; at code_length, the new code length. 0, with
// the input marked malformed, for an offset outside 0 .. code_length.
inline uint32_t mapped_offset(MethodContext* mc, int64_t offset) {
    if (offset < 0 || offset > mc->code_length) {
        mark_malformed(mc->class_context);
        return 0;
    }
    return uint32_t(offset) + offset_shift(mc, int32_t(offset));
}

}  // namespace vlx

#endif  // VELLOX_INTERNAL_H
