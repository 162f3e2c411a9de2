// Type annotations inside a Code attribute: every code offset they hold is
// carried over to the rewritten code, so that each annotation names the same
// instruction or range as before; an attribute that cannot be read that way
// is copied as it stands, and so are the type annotations outside code.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "class_builder.h"
#include "class_reader.h"
#include "vellox_call.h"

namespace vlxtest {
namespace {

constexpr uint8_t op_checkcast = 0xc0;
constexpr uint8_t op_instanceof = 0xc1;
constexpr uint8_t op_astore_0 = 0x4b;
constexpr uint8_t op_aload_0 = 0x2a;
constexpr uint8_t t_int = 10;

// target_type values.
constexpr uint8_t local_variable = 0x40;
constexpr uint8_t resource_variable = 0x41;
constexpr uint8_t exception_parameter = 0x42;
constexpr uint8_t instanceof_target = 0x43;
constexpr uint8_t new_target = 0x44;
constexpr uint8_t method_reference = 0x46;
constexpr uint8_t cast = 0x47;
constexpr uint8_t call_type_argument = 0x48;

Bytes operator+(Bytes left, const Bytes& right) {
    append_bytes(left, right);
    return left;
}
Bytes u2(uint32_t value) {
    Bytes out;
    append_u2(out, value);
    return out;
}

// One type annotation: its target_type and target_info, a type_path, a
// type_index and the element-value pairs as raw bytes behind their count.
struct TypeAnnotation {
    Bytes target;  // target_type, then target_info
    Bytes path = {0};
    uint16_t type_index = 7;
    Bytes pairs = u2(0);

    Bytes bytes() const { return target + path + u2(type_index) + pairs; }
};

Bytes annotations_body(const std::vector<TypeAnnotation>& annotations) {
    Bytes body = u2(uint32_t(annotations.size()));
    for (const TypeAnnotation& annotation : annotations) append_bytes(body, annotation.bytes());
    return body;
}

Bytes offset_target(uint8_t type, uint16_t offset) { return Bytes{type} + u2(offset); }
Bytes type_argument_target(uint8_t type, uint16_t offset, uint8_t index) {
    return offset_target(type, offset) + Bytes{index};
}
struct Range {
    uint16_t start, length, index;
};
Bytes variable_target(uint8_t type, const std::vector<Range>& ranges) {
    Bytes out = Bytes{type} + u2(uint32_t(ranges.size()));
    for (const Range& r : ranges) out = out + u2(r.start) + u2(r.length) + u2(r.index);
    return out;
}

// Element values nested three levels deep: an array of an annotation (whose
// one pair is an enum constant), a class and an empty array; then a string.
Bytes nested_pairs() {
    Bytes inner_annotation = Bytes{'@'} + u2(9) + u2(1) + u2(10) + Bytes{'e'} + u2(11) + u2(12);
    Bytes array = Bytes{'['} + u2(3) + inner_annotation + Bytes{'c'} + u2(13) + Bytes{'['} + u2(0);
    return u2(2) + u2(14) + array + u2(15) + Bytes{'s'} + u2(16);
}

// Code in which the three trackers and a switch move the annotated
// instructions by different amounts:
//   0 aconst_null; 1 checkcast; 4 astore_0; 5 iconst_1; 6 newarray int;
//   8 pop (the newarray tracker's 4 bytes go in front); 9 iconst_0;
//   10 tableswitch (padding 1, 18 bytes; behind the 5-byte entry sequence
//   and the newarray tracker it lands at 19 and loses its padding);
//   28 aload_0; 29 instanceof; 32 pop; 33 aload_0; 34 areturn (its return
//   tracker's 5 bytes go in front). code_length 35.
Bytes annotated_code() {
    Bytecode code;
    code.op(op::aconst_null).op(op_checkcast).u2(2).op(op_astore_0);
    code.op(op::iconst_1).op(op::newarray).u1(t_int).op(op::pop).op(op::iconst_0);
    code.tableswitch(18, 0, 0, {18});
    code.op(op_aload_0).op(op_instanceof).u2(2).op(op::pop).op(op_aload_0).op(op::areturn);
    return code.bytes();
}

// Where each input offset lands: the entry sequence (5 bytes) moves all of
// them, the newarray tracker everything from 8 on, the switch's lost padding
// everything behind it, and the return tracker the end of the code; the
// return itself stands behind its tracker, at 47.
constexpr uint16_t new_offset_of(uint16_t o) {
    if (o < 8) return uint16_t(o + 5);
    if (o <= 10) return uint16_t(o + 9);
    if (o <= 34) return uint16_t(o + 8);
    return uint16_t(o + 13);
}
constexpr uint16_t new_areturn = 47;

// The annotations of the fixture and how they must come out.
std::vector<TypeAnnotation> input_annotations() {
    return {
        {offset_target(cast, 1) + Bytes{0}},
        {offset_target(instanceof_target, 29)},
        {type_argument_target(call_type_argument, 29, 1), {1, 3, 0}},
        {offset_target(cast, 34) + Bytes{0}},  // a cast that javac left on the areturn
        {offset_target(new_target, 35)},       // the end of the code is inside it
        {variable_target(local_variable, {{0, 35, 0}, {5, 23, 0}, {9, 1, 0}})},
        {variable_target(resource_variable, {{33, 2, 0}})},
        {Bytes{exception_parameter} + u2(2)},
        {offset_target(method_reference, 28), {2, 0, 0, 3, 1}, 8, nested_pairs()},
    };
}

std::vector<TypeAnnotation> expected_annotations() {
    std::vector<TypeAnnotation> out = input_annotations();
    out[0].target = offset_target(cast, new_offset_of(1)) + Bytes{0};
    out[1].target = offset_target(instanceof_target, new_offset_of(29));
    out[2].target = type_argument_target(call_type_argument, new_offset_of(29), 1);
    out[3].target = offset_target(cast, new_areturn) + Bytes{0};
    out[4].target = offset_target(new_target, new_offset_of(35));
    // A range from 0 keeps its start; the others end where their end lands.
    out[5].target = variable_target(local_variable, {{0, new_offset_of(35), 0},
                                                     {new_offset_of(5), uint16_t(new_offset_of(28) - new_offset_of(5)), 0},
                                                     {new_offset_of(9), uint16_t(new_offset_of(10) - new_offset_of(9)), 0}});
    out[6].target = variable_target(resource_variable, {{new_offset_of(33), uint16_t(new_offset_of(35) - new_offset_of(33)), 0}});
    out[8].target = offset_target(method_reference, new_offset_of(28));
    return out;
}

// A class whose static method "run" has the annotated code and, inside its
// Code attribute, a type-annotation attribute with the given body.
struct AnnotatedClass {
    ClassBuilder builder{"demo/Annotated"};
    Bytes image;
};

AnnotatedClass annotated_class(const char* attribute_name, const Bytes& body,
                               const Bytes& method_level_body = {}) {
    AnnotatedClass c;
    Code code = make_code(annotated_code(), 2, 1);
    code.attributes.push_back(c.builder.attribute(attribute_name, body));
    Member& run = c.builder.add_method(acc_public | acc_static, "run", "()Ljava/lang/Object;", code);
    if (!method_level_body.empty()) run.attributes.push_back(c.builder.attribute(attribute_name, method_level_body));
    c.image = c.builder.build();
    return c;
}

const char* const attribute_names[] = {"RuntimeVisibleTypeAnnotations", "RuntimeInvisibleTypeAnnotations"};

const ParsedAttribute* find_attribute(const std::vector<ParsedAttribute>& attributes, const std::string& name) {
    for (const ParsedAttribute& attribute : attributes)
        if (attribute.name == name) return &attribute;
    return nullptr;
}

// The rewritten run method, after checking that the class came back whole.
struct Rewritten {
    ParsedClass input, output;
    const ParsedMember* method = nullptr;
};

void rewrite_annotated(const AnnotatedClass& c, Rewritten* out) {
    RewriteResult result = rewrite(c.image);
    ASSERT_FALSE(result.fatal.raised) << result.fatal.message;
    ASSERT_TRUE(result.handed_back);
    auto input = parse_class(c.image);
    auto output = parse_class(result.image);
    ASSERT_TRUE(input && output);
    out->input = *input;
    out->output = *output;
    out->method = out->output.method("run");
    ASSERT_NE(out->method, nullptr);
    ASSERT_TRUE(out->method->code);
}

TEST(TypeAnnotations, EveryCodeOffsetFollowsItsInstruction) {
    for (const char* name : attribute_names) {
        SCOPED_TRACE(name);
        Rewritten r;
        rewrite_annotated(annotated_class(name, annotations_body(input_annotations())), &r);
        if (HasFatalFailure()) return;
        const ParsedAttribute* attribute = find_attribute(r.method->code->attributes, name);
        ASSERT_NE(attribute, nullptr);
        EXPECT_EQ(attribute->body, annotations_body(expected_annotations()));

        // The mapped offsets hold the input's instructions in the new code.
        const Bytes& old_code = r.input.method("run")->code->code;
        const Bytes& new_code = r.method->code->code;
        ASSERT_EQ(new_code.size(), new_offset_of(35));
        for (uint16_t o : {1, 4, 8, 10, 28, 29, 33}) {
            SCOPED_TRACE(o);
            EXPECT_EQ(new_code[new_offset_of(o)], old_code[o]);
        }
        EXPECT_EQ(new_code[new_areturn], op::areturn);
        EXPECT_EQ(new_code[new_offset_of(34)], op::iconst_0 + 3);  // the return tracker's first push
    }
}

// A second attribute of the other kind is rewritten too, and the type
// annotations of the method itself, which hold no code offsets, stay as
// they are even where their bytes would read as offsets.
TEST(TypeAnnotations, MethodLevelAnnotationsStayAsTheyAre) {
    Bytes body = annotations_body(input_annotations());
    Rewritten r;
    rewrite_annotated(annotated_class(attribute_names[0], body, body), &r);
    if (HasFatalFailure()) return;
    const ParsedAttribute* method_level = find_attribute(r.method->attributes, attribute_names[0]);
    ASSERT_NE(method_level, nullptr);
    EXPECT_EQ(method_level->body, body);
    EXPECT_EQ(find_attribute(r.method->code->attributes, attribute_names[0])->body,
              annotations_body(expected_annotations()));
}

// What cannot be read as type annotations of code is copied as it stands,
// and the method is rewritten all the same.
TEST(TypeAnnotations, AnAttributeThatCannotBeReadIsCopiedAsItStands) {
    const TypeAnnotation good{offset_target(cast, 1) + Bytes{0}};
    const Bytes good_bytes = good.bytes();
    const struct {
        const char* what;
        Bytes body;
    } cases[] = {
        {"a target of a field", annotations_body({good, {Bytes{0x13}}})},
        {"a target_type past the last of code", annotations_body({good, {offset_target(0x4c, 1)}})},
        {"an offset past the code", annotations_body({good, {offset_target(instanceof_target, 36)}})},
        {"a range that ends past the code", annotations_body({good, {variable_target(local_variable, {{30, 6, 0}})}})},
        {"a range that starts past the code", annotations_body({good, {variable_target(local_variable, {{36, 0, 0}})}})},
        {"an unknown element-value tag", annotations_body({good, {offset_target(cast, 1) + Bytes{0}, {0}, 7, u2(1) + u2(3) + Bytes{'x'} + u2(1)}})},
        {"more annotations than the attribute holds", u2(2) + good_bytes},
        {"an element value cut off", annotations_body({good, {offset_target(cast, 1) + Bytes{0}, {0}, 7, u2(1) + u2(3) + Bytes{'['} + u2(2) + Bytes{'s'} + u2(1)}})},
        {"a type path cut off", u2(1) + offset_target(cast, 1) + Bytes{0, 5, 0}},
        {"bytes left over behind the last annotation", annotations_body({good}) + Bytes{0}},
        {"no count at all", Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rewritten r;
        rewrite_annotated(annotated_class(attribute_names[0], c.body), &r);
        if (HasFatalFailure()) return;
        const ParsedAttribute* attribute = find_attribute(r.method->code->attributes, attribute_names[0]);
        ASSERT_NE(attribute, nullptr);
        EXPECT_EQ(attribute->body, c.body);
        EXPECT_EQ(r.method->code->code.size(), new_offset_of(35));
    }
}

// Element values nested far deeper than any recursion could go, each level
// an array of two values so that every level stays open while the one below
// it is walked; the offsets behind them are still found and relocated.
TEST(TypeAnnotations, DeepNestingIsWalkedWithoutRecursion) {
    constexpr int depth = 60000;
    Bytes value;
    for (int level = 0; level < depth; ++level) append_bytes(value, Bytes{'['} + u2(2));
    append_bytes(value, Bytes{'s'} + u2(1));
    for (int level = 0; level < depth; ++level) append_bytes(value, Bytes{'s'} + u2(1));
    TypeAnnotation deep{offset_target(cast, 1) + Bytes{0}, {0}, 7, u2(1) + u2(3) + value};
    TypeAnnotation after{offset_target(instanceof_target, 29)};
    Rewritten r;
    rewrite_annotated(annotated_class(attribute_names[1], annotations_body({deep, after})), &r);
    if (HasFatalFailure()) return;
    deep.target = offset_target(cast, new_offset_of(1)) + Bytes{0};
    after.target = offset_target(instanceof_target, new_offset_of(29));
    EXPECT_EQ(find_attribute(r.method->code->attributes, attribute_names[1])->body,
              annotations_body({deep, after}));
}

}  // namespace
}  // namespace vlxtest
