// The class walk: one pass over the class file from its first byte to its
// last, copying everything and rewriting the Code attributes of the selected
// methods.
#include <string.h>

#include <string>

#include "byte_cursor.h"
#include "vellox_internal.h"

namespace vlx {

namespace {

constexpr uint32_t class_file_magic = 0xCAFEBABE;
constexpr uint32_t access_interface = 0x0200;

// A Code attribute holds at least max_stack, max_locals, code_length,
// exception_table_length and attributes_count.
constexpr uint32_t code_attribute_fixed_bytes = 12;
// The fields in front of the code: max_stack, max_locals, code_length.
constexpr uint32_t code_header_bytes = 8;
// The class file format's limit for code_length and max_stack.
constexpr uint32_t largest_u2 = 0xffff;

// Most names differ from the expected one in their length or first byte,
// which are tested before the call; expected is never empty.
inline bool name_is(PoolText name, const char* expected) {
    size_t length = strlen(expected);
    return name.bytes && size_t(name.length) == length && name.bytes[0] == expected[0] &&
           memcmp(name.bytes + 1, expected + 1, length - 1) == 0;
}

// Passes over one attribute that is not rewritten: name index, length and
// body stay owed to the output (see settle_owed_input).
void pass_attribute(ClassContext* cx) {
    skip_input(cx, 2);
    skip_input(cx, read_u4(cx));
}

void pass_attributes(ClassContext* cx) {
    uint32_t count = read_u2(cx);
    for (uint32_t i = 0; i < count && !cx->input.malformed; ++i) pass_attribute(cx);
}

// A member's name or descriptor index, marking the class broken when it
// names no Utf8 entry.
uint16_t member_index(ClassContext* cx, uint32_t index) {
    if (!pool_text(cx, index).bytes) mark_malformed(cx);
    return uint16_t(index);
}

// Hands the method list to the callback: the names and descriptors as
// NUL-terminated copies, made only here, in the room the sites took while
// the methods were rewritten.
void report_method_list(ClassContext* cx) {
    uint32_t count = cx->walk.method_count;
    if (count == 0) {
        cx->call.method_list_callback(cx->call.class_number, nullptr, nullptr, 0);
        return;
    }
    const uint16_t* members = cx->scratch.members;
    int64_t texts = 0;
    for (uint32_t i = 0; i < 2 * count; ++i) texts += pool_text(cx, members[i]).length + 1;
    int64_t arrays = 2 * int64_t(count) * int64_t(sizeof(const char*));
    uint8_t* room = reserve_behind_members(cx, arrays + texts);
    members = cx->scratch.members;  // the block may have moved
    auto* list = reinterpret_cast<const char**>(room);
    char* text = reinterpret_cast<char*>(room + arrays);
    for (uint32_t i = 0; i < 2 * count; ++i) {
        PoolText source = pool_text(cx, members[i]);
        // Names first, then descriptors, each in the order of the methods.
        list[(i & 1) * count + i / 2] = text;
        if (source.length > 0) memcpy(text, source.bytes, size_t(source.length));
        text[source.length] = '\0';
        text += source.length + 1;
    }
    cx->call.method_list_callback(cx->call.class_number, list, list + count, count);
}

// The attributes of a Code attribute that hold code offsets, by name.
enum class CodeAttribute : uint8_t {
    other,
    line_numbers,
    local_variables,
    stack_map_table,
    stack_map,
    type_annotations,
};

struct CodeAttributeName {
    const char* name;
    int32_t length;
    CodeAttribute kind;
};

constexpr CodeAttributeName code_attribute_names[] = {
    {"LineNumberTable", 15, CodeAttribute::line_numbers},
    {"LocalVariableTable", 18, CodeAttribute::local_variables},
    {"LocalVariableTypeTable", 22, CodeAttribute::local_variables},
    {"StackMapTable", 13, CodeAttribute::stack_map_table},
    {"StackMap", 8, CodeAttribute::stack_map},
    {"RuntimeVisibleTypeAnnotations", 29, CodeAttribute::type_annotations},
    {"RuntimeInvisibleTypeAnnotations", 31, CodeAttribute::type_annotations},
};

constexpr bool lengths_match_names() {
    for (const auto& entry : code_attribute_names)
        if (std::char_traits<char>::length(entry.name) != size_t(entry.length)) return false;
    return true;
}
static_assert(lengths_match_names());

// The kind of the attribute whose name is the pool's entry at index: the
// names mostly differ in length, so the bytes are compared with a name of
// the same length only, where they stand.
CodeAttribute code_attribute_kind(ClassContext* cx, uint32_t index) {
    PoolText name = pool_text(cx, index);
    if (!name.bytes) return CodeAttribute::other;
    for (const auto& entry : code_attribute_names)
        if (name.length == entry.length && memcmp(name.bytes, entry.name, size_t(entry.length)) == 0)
            return entry.kind;
    return CodeAttribute::other;
}

// Walks the attributes of a rewritten Code attribute, carrying the ones that
// hold code offsets over to the new code. Returns true when the method has
// stack maps.
bool rewrite_code_attributes(MethodContext* mc) {
    ClassContext* cx = mc->class_context;
    bool has_stack_map = false;
    uint32_t count = copy_u2(cx);
    for (uint32_t i = 0; i < count && !cx->input.malformed; ++i) {
        switch (code_attribute_kind(cx, copy_u2(cx))) {
            case CodeAttribute::line_numbers:
                rewrite_line_number_table(mc);
                break;
            case CodeAttribute::local_variables:
                rewrite_local_variable_table(mc);
                break;
            case CodeAttribute::stack_map_table:
                rewrite_stack_map_table(mc);
                has_stack_map = true;
                break;
            case CodeAttribute::stack_map:
                rewrite_stack_map(mc);
                has_stack_map = true;
                break;
            case CodeAttribute::type_annotations:
                rewrite_type_annotations(mc);
                break;
            case CodeAttribute::other:
                copy_bytes(cx, copy_u4(cx));
                break;
        }
    }
    return has_stack_map;
}

}  // namespace

int32_t rewrite_class(ClassContext* cx, int32_t system_class, const char* tclass_name,
                      const char* tclass_sig, const char* call_name, const char* call_sig,
                      const char* return_name, const char* return_sig,
                      const char* obj_init_name, const char* obj_init_sig,
                      const char* newarray_name, const char* newarray_sig, uint8_t* output,
                      int32_t output_capacity) {
    cx->call.system_class = system_class;
    cx->call.tclass_name = tclass_name;
    cx->call.tclass_sig = tclass_sig;
    cx->call.call_name = call_name;
    cx->call.call_sig = call_sig;
    cx->call.return_name = return_name;
    cx->call.return_sig = return_sig;
    cx->call.obj_init_name = obj_init_name;
    cx->call.obj_init_sig = obj_init_sig;
    cx->call.newarray_name = newarray_name;
    cx->call.newarray_sig = newarray_sig;
    cx->output.bytes = output;
    cx->output.capacity = output_capacity;
    cx->walk.injection_count = 0;

    // The walk passes over what it leaves unchanged: those bytes are owed to
    // the output and written as one block in front of the next thing that
    // changes (the pool's count, a rewritten Code attribute) and at the end.
    if (read_u4(cx) != class_file_magic || cx->input.malformed) return 0;
    skip_input(cx, 4);  // minor_version, major_version
    settle_owed_input(cx);
    read_constant_pool(cx);
    owe_input_from(cx, cx->input.position);
    cx->walk.access_flags = read_u2(cx);
    if (cx->input.malformed || (cx->walk.access_flags & access_interface)) return 0;

    // this_class must name a Class entry with a Utf8 name even when the
    // caller gives the name: a class without one is broken, and handing it
    // back rewritten would only move the virtual machine's complaint.
    uint32_t this_class = read_u2(cx);
    cx->walk.this_class_index = uint16_t(this_class);
    uint32_t class_name = pool_class_name(cx, this_class);
    if (class_name == 0 || !pool_text(cx, class_name).bytes) {
        mark_malformed(cx);
        return 0;
    }
    if (read_u2(cx) == 0) cx->walk.is_object_class = 1;  // only java/lang/Object has no superclass

    skip_input(cx, int64_t(read_u2(cx)) * 2);  // interfaces
    uint32_t field_count = read_u2(cx);
    for (uint32_t i = 0; i < field_count && !cx->input.malformed; ++i) {
        skip_input(cx, 6);  // access_flags, name_index, descriptor_index
        pass_attributes(cx);
    }
    if (cx->input.malformed) return 0;

    rewrite_methods(cx);
    if (cx->input.malformed || cx->walk.injection_count == 0) return 0;

    pass_attributes(cx);
    // Bytes behind the last attribute make the class file broken; the new
    // image would leave them out, and the virtual machine would then accept
    // a class that it refuses as it stands.
    if (cx->input.position != cx->input.length) mark_malformed(cx);
    if (cx->input.malformed) return 0;
    settle_owed_input(cx);
    if (cx->input.malformed) return 0;  // the output could not grow
    return cx->output.position;
}

void rewrite_methods(ClassContext* cx) {
    cx->walk.method_count = read_u2(cx);
    if (cx->input.malformed) return;
    // The names' and descriptors' indexes share the scratch block with the
    // sites of the Code attributes.
    open_method_members(cx);
    for (uint32_t i = 0; i < cx->walk.method_count && !cx->input.malformed; ++i) {
        uint32_t access_flags = read_u2(cx);
        // Looked up anew for each method: one with many sites may move the block.
        cx->scratch.members[2 * i] = member_index(cx, read_u2(cx));
        cx->scratch.members[2 * i + 1] = member_index(cx, read_u2(cx));
        cx->scratch.member_count = int32_t(i + 1);
        uint32_t attribute_count = read_u2(cx);
        for (uint32_t a = 0; a < attribute_count && !cx->input.malformed; ++a) {
            uint16_t name = uint16_t(read_u2(cx));
            if (pool_text_equals(cx, name, "Code"))
                rewrite_code_attribute(cx, i, access_flags);
            else
                skip_input(cx, read_u4(cx));
        }
    }
    // A broken class is handed back as nothing; its method list would be
    // incomplete, so the caller does not see it.
    if (cx->input.malformed) return;
    if (cx->call.method_list_callback) report_method_list(cx);
}

bool skip_method(ClassContext* cx, PoolText name, int32_t code_length, int32_t system_class) {
    if (name_is(name, "currentThread0") || name_is(name, "getJavaLangAccess")) return true;
    // The virtual machine treats a class whose finalize() is a lone return
    // as having no finalizer at all and never queues its objects; rewritten,
    // the method would no longer be empty, and every object would be queued,
    // finalized and counted. So it is left alone in every class.
    if (code_length == 1 && name_is(name, "finalize")) return true;
    if (system_class == 0) return false;
    if (code_length == 1 && name_is(name, "<init>")) return true;
    if (name_is(name, "<clinit>")) return true;
    if (cx->walk.is_thread_class && name_is(name, "currentThread")) return true;
    return false;
}

void rewrite_code_attribute(ClassContext* cx, uint32_t method_number, uint32_t access_flags) {
    int32_t attribute_input = cx->input.position;
    uint32_t attribute_length = read_u4(cx);
    int64_t attribute_end = int64_t(cx->input.position) + attribute_length;
    if (cx->input.malformed || attribute_end > cx->input.length ||
        attribute_length < code_attribute_fixed_bytes) {
        mark_malformed(cx);
        return;
    }
    uint32_t max_stack = read_u2(cx);
    skip_input(cx, 2);  // max_locals never changes
    uint32_t code_length = read_u4(cx);
    if (code_length > attribute_length - code_attribute_fixed_bytes) {
        mark_malformed(cx);
        return;
    }

    PoolText name = pool_text(cx, cx->scratch.members[2 * method_number]);
    PoolText descriptor = pool_text(cx, cx->scratch.members[2 * method_number + 1]);
    bool object_init = cx->walk.is_object_class && name_is(name, "<init>") && name_is(descriptor, "()V");
    // Code that is empty or beyond the format's limit is left for the virtual
    // machine to refuse.
    if ((!object_init && skip_method(cx, name, int32_t(code_length), cx->call.system_class)) ||
        code_length == 0 || code_length > largest_u2) {
        skip_input(cx, attribute_length - code_header_bytes);
        return;
    }

    // What the walk passed over goes out, this attribute's header with it,
    // whose lengths and max_stack are patched once the new code is written.
    settle_owed_input(cx);
    int32_t new_code_start = cx->output.position;
    int32_t length_position = new_code_start - code_header_bytes - 4;
    int32_t max_stack_position = new_code_start - code_header_bytes;
    int32_t code_length_position = new_code_start - 4;

    int32_t injections_before = cx->walk.injection_count;
    MethodContext* mc = new_method_context(cx, method_number, int32_t(code_length));
    mc->is_object_init = object_init;
    mc->skip_call_return = object_init;
    mc->access_flags = access_flags;
    mc->code_start = cx->input.position;
    mc->max_stack = max_stack;
    mc->new_max_stack = max_stack;

    rewrite_method_code(mc);
    mc->new_code_length = cx->output.position - new_code_start;
    patch_u4(cx, code_length_position, uint32_t(mc->new_code_length));
    patch_u2(cx, max_stack_position, mc->new_max_stack);
    rewrite_exception_table(mc);
    bool has_stack_map = rewrite_code_attributes(mc);
    if (cx->input.position != attribute_end) mark_malformed(cx);
    patch_u4(cx, length_position, uint32_t(cx->output.position - length_position - 4));

    // A method the virtual machine would refuse after the rewrite keeps its
    // input code: code or max_stack past the format's limits, a conditional
    // branch inverted over a goto_w, which makes the instruction behind it a
    // branch target that has no stack map frame (where no trampoline could
    // serve it), or a trampoline's frame that could not be written.
    bool keep_input = uint32_t(mc->new_code_length) > largest_u2 ||
                      mc->new_max_stack > largest_u2 ||
                      (has_stack_map && mc->conditional_widened) || mc->frames_unwritable;
    release_method_context(mc);
    // The walk goes on from the attribute's end, which the input position
    // has reached unless the class is broken; a method that keeps its input
    // code owes the whole attribute to the output again.
    owe_input_from(cx, cx->input.position);
    if (keep_input && !cx->input.malformed) {
        cx->output.position = length_position;
        cx->walk.injection_count = injections_before;
        owe_input_from(cx, attribute_input);
    }
}

}  // namespace vlx
