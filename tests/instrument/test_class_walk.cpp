// The class walk: which methods are rewritten, what the method-list callback
// receives, that everything else is copied byte for byte, and that a method
// beyond the class file format's limits after the rewrite keeps its input.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "class_builder.h"
#include "class_reader.h"
#include "vellox_call.h"

namespace vlxtest {
namespace {

constexpr uint32_t class_number = 3;

// What the walk did to a method's Code attribute.
enum class Outcome {
    copied,       // left as in the input, byte for byte
    tracked,      // call tracker at entry, return tracker in front of every return
    object_init,  // object-init tracker at entry, nothing in front of returns
};

// The encodings of small numbers, as a compiler would push them.
Bytes push_small_number(uint32_t number) {
    if (number <= 5) return {uint8_t(op::iconst_0 + number)};
    if (number <= 127) return {op::bipush, uint8_t(number)};
    return {op::sipush, uint8_t(number >> 8), uint8_t(number)};
}

Bytes invoke_static(uint16_t index) { return {op::invokestatic, uint8_t(index >> 8), uint8_t(index)}; }

Bytes tracker_call(uint32_t method_number, uint16_t tracker) {
    Bytes out = push_small_number(class_number);
    append_bytes(out, push_small_number(method_number));
    append_bytes(out, invoke_static(tracker));
    return out;
}

bool is_return(uint8_t opcode) { return opcode >= op::ireturn && opcode <= op::return_; }

// The tracked form of code made of one-byte instructions only.
Bytes tracked_code(const Bytes& code, uint32_t method_number, const ParsedClass& out) {
    Bytes expected = tracker_call(method_number, out.methodref_named("onCall"));
    for (uint8_t opcode : code) {
        if (is_return(opcode)) append_bytes(expected, tracker_call(method_number, out.methodref_named("onReturn")));
        expected.push_back(opcode);
    }
    return expected;
}

// The tracked form of code made of the instructions of `instruction_length`,
// with the newarray tracker behind every array creation.
int32_t instruction_length(uint8_t opcode) {
    switch (opcode) {
        case op::bipush:
        case op::newarray:
            return 2;
        case op::sipush:
            return 3;
        default:
            return 1;
    }
}

Bytes tracked_code_with_arrays(const Bytes& code, uint32_t method_number, const ParsedClass& out) {
    Bytes expected = tracker_call(method_number, out.methodref_named("onCall"));
    for (size_t p = 0; p < code.size(); p += size_t(instruction_length(code[p]))) {
        if (is_return(code[p])) append_bytes(expected, tracker_call(method_number, out.methodref_named("onReturn")));
        expected.insert(expected.end(), code.begin() + ptrdiff_t(p),
                        code.begin() + ptrdiff_t(p) + instruction_length(code[p]));
        if (code[p] == op::newarray) {
            expected.push_back(op::dup);
            append_bytes(expected, invoke_static(out.methodref_named("onNewArray")));
        }
    }
    return expected;
}

Bytes object_init_code(const Bytes& code, const ParsedClass& out) {
    Bytes expected{op::aload_0};
    append_bytes(expected, invoke_static(out.methodref_named("onObjectInit")));
    append_bytes(expected, code);
    return expected;
}

void expect_outcome(const ParsedClass& in, const ParsedClass& out, size_t method_number,
                    Outcome outcome) {
    const ParsedMember& before = in.methods[method_number];
    const ParsedMember& after = out.methods[method_number];
    ASSERT_TRUE(before.code && after.code);
    switch (outcome) {
        case Outcome::copied:
            EXPECT_EQ(after.code_attribute, before.code_attribute);
            break;
        case Outcome::tracked:
            EXPECT_EQ(after.code->code, tracked_code(before.code->code, uint32_t(method_number), out));
            EXPECT_EQ(after.code->max_stack, before.code->max_stack + 2);
            EXPECT_EQ(after.code->max_locals, before.code->max_locals);
            break;
        case Outcome::object_init:
            EXPECT_EQ(after.code->code, object_init_code(before.code->code, out));
            EXPECT_EQ(after.code->max_stack, before.code->max_stack + 1);
            break;
    }
}

Code code_of_length(int32_t length) {
    Bytecode code;
    code.repeat(op::nop, length - 1).op(op::return_);
    return make_code(code, 1, 1);
}

const char* const thread = "java/lang/Thread";
const char* const object = "java/lang/Object";

struct SelectionCase {
    const char* what;
    int32_t system_class;
    const char* caller_name;  // the class_name argument, or null
    const char* this_name;    // the class's own name
    const char* method;
    const char* descriptor;
    int32_t code_length;
    Outcome outcome;
};

const SelectionCase selection_cases[] = {
    // Left alone in every class, whatever system_class says.
    {"currentThread0, system 0", 0, nullptr, "demo/Sel", "currentThread0", "()V", 2, Outcome::copied},
    {"currentThread0, system 1", 1, nullptr, "demo/Sel", "currentThread0", "()V", 2, Outcome::copied},
    {"getJavaLangAccess, system 0", 0, nullptr, "demo/Sel", "getJavaLangAccess", "()V", 2, Outcome::copied},
    {"getJavaLangAccess, system 1", 1, nullptr, "demo/Sel", "getJavaLangAccess", "()V", 2, Outcome::copied},
    {"currentThread0 in Thread, system 1", 1, thread, thread, "currentThread0", "()V", 1, Outcome::copied},
    // An empty finalizer (a lone return) is no finalizer to the virtual
    // machine, and stays so in every class; one with a body is rewritten.
    {"finalize of one byte, system 0", 0, nullptr, "demo/Sel", "finalize", "()V", 1, Outcome::copied},
    {"finalize of two bytes, system 0", 0, nullptr, "demo/Sel", "finalize", "()V", 2, Outcome::tracked},
    {"finalizer of one byte, system 0", 0, nullptr, "demo/Sel", "finalizer", "()V", 1, Outcome::tracked},
    // Outside the system classes everything else is rewritten.
    {"<clinit>, system 0", 0, nullptr, "demo/Sel", "<clinit>", "()V", 1, Outcome::tracked},
    {"<init> of one byte, system 0", 0, nullptr, "demo/Sel", "<init>", "()V", 1, Outcome::tracked},
    {"currentThread in Thread, system 0", 0, thread, thread, "currentThread", "()V", 2, Outcome::tracked},
    // One-byte constructors and finalizers of system classes are left alone.
    {"<init> of one byte, system 1", 1, nullptr, "demo/Sel", "<init>", "()V", 1, Outcome::copied},
    {"<init>(I)V of one byte, system 1", 1, nullptr, "demo/Sel", "<init>", "(I)V", 1, Outcome::copied},
    {"<init> of two bytes, system 1", 1, nullptr, "demo/Sel", "<init>", "()V", 2, Outcome::tracked},
    {"finalize of one byte, system 1", 1, nullptr, "demo/Sel", "finalize", "()V", 1, Outcome::copied},
    {"finalize of two bytes, system 1", 1, nullptr, "demo/Sel", "finalize", "()V", 2, Outcome::tracked},
    {"finalizer of one byte, system 1", 1, nullptr, "demo/Sel", "finalizer", "()V", 1, Outcome::tracked},
    // Static initialisers of system classes are never rewritten.
    {"<clinit> of one byte, system 1", 1, nullptr, "demo/Sel", "<clinit>", "()V", 1, Outcome::copied},
    {"<clinit> of two bytes, system 1", 1, nullptr, "demo/Sel", "<clinit>", "()V", 2, Outcome::copied},
    // currentThread only in the Thread class the caller names as such.
    {"currentThread, caller names Thread", 1, thread, thread, "currentThread", "()V", 2, Outcome::copied},
    {"currentThread, Thread not named by the caller", 1, nullptr, thread, "currentThread", "()V", 2,
     Outcome::tracked},
    {"currentThread, caller names a longer name", 1, "java/lang/ThreadGroup", "java/lang/ThreadGroup",
     "currentThread", "()V", 2, Outcome::tracked},
    {"currentThread in another class", 1, "demo/Sel", "demo/Sel", "currentThread", "()V", 2, Outcome::tracked},
    {"currentThreads in Thread", 1, thread, thread, "currentThreads", "()V", 2, Outcome::tracked},
    {"ordinary method, system 1", 1, nullptr, "demo/Sel", "run", "()V", 1, Outcome::tracked},
    // The root class's no-argument constructor: object-init tracker only,
    // skip_method not asked.
    {"Object <init>()V, system 0", 0, nullptr, object, "<init>", "()V", 2, Outcome::object_init},
    {"Object <init>()V of one byte, system 1", 1, nullptr, object, "<init>", "()V", 1, Outcome::object_init},
    {"Object <init>()V, caller names Object", 1, object, object, "<init>", "()V", 2, Outcome::object_init},
    {"Object <init>(I)V of one byte, system 1", 1, nullptr, object, "<init>", "(I)V", 1, Outcome::copied},
    {"Object <init>(I)V, system 0", 0, nullptr, object, "<init>", "(I)V", 1, Outcome::tracked},
    {"Object hashCode, system 1", 1, nullptr, object, "hashCode", "()V", 1, Outcome::tracked},
    {"Object <clinit>, system 1", 1, nullptr, object, "<clinit>", "()V", 2, Outcome::copied},
};

// Method 0 is always rewritten, so that a class hands back an image even
// when the method under test (method 1) is left alone.
Bytes selection_class(const SelectionCase& c) {
    bool root = std::string(c.this_name) == object;
    ClassBuilder b(c.this_name, root ? "" : object);
    b.add_method(acc_public | acc_static, "anchor", "()V", code_of_length(1));
    Code code = code_of_length(c.code_length);
    code.attributes.push_back(b.line_number_table({{0, 10}}));
    b.add_method(acc_public, c.method, c.descriptor, code);
    return b.build();
}

TEST(MethodSelection, EveryRuleOfBothTables) {
    for (const SelectionCase& c : selection_cases) {
        SCOPED_TRACE(c.what);
        Bytes image = selection_class(c);
        RewriteResult result = rewrite(image, RewriteRequest{class_number, c.caller_name, c.system_class, {}});
        ASSERT_FALSE(result.fatal.raised) << result.fatal.message;
        ASSERT_TRUE(result.handed_back);
        auto in = parse_class(image);
        auto out = parse_class(result.image);
        ASSERT_TRUE(in && out);
        expect_outcome(*in, *out, 0, Outcome::tracked);
        expect_outcome(*in, *out, 1, c.outcome);
    }
}

TEST(MethodSelection, ObjectConstructorWithoutTrackerKeepsItsCode) {
    // Rewritten without call and return trackers, and with no object-init
    // tracker named nothing is injected: max_stack stays as it was.
    ClassBuilder b(object, "");
    Code init = code_of_length(3);
    init.max_stack = 7;
    init.attributes.push_back(b.line_number_table({{0, 1}, {2, 2}}));
    b.add_method(acc_public, "<init>", "()V", init);
    b.add_method(acc_public, "toString", "()V", code_of_length(1));
    Bytes image = b.build();
    TrackerNames trackers;
    trackers.obj_init_name = nullptr;
    RewriteResult result = rewrite(image, RewriteRequest{class_number, nullptr, 0, trackers});
    ASSERT_TRUE(result.handed_back);
    auto in = parse_class(image);
    auto out = parse_class(result.image);
    ASSERT_TRUE(in && out);
    expect_outcome(*in, *out, 0, Outcome::copied);
    EXPECT_EQ(out->methods[0].code->max_stack, 7);
    expect_outcome(*in, *out, 1, Outcome::tracked);

    // Without the other method nothing is injected anywhere in the class.
    ClassBuilder alone(object, "");
    alone.add_method(acc_public, "<init>", "()V", init);
    RewriteResult nothing = rewrite(alone.build(), RewriteRequest{class_number, nullptr, 0, trackers});
    EXPECT_FALSE(nothing.handed_back);
    EXPECT_EQ(nothing.reported_length, 0);
}

TEST(MethodListCallback, ListsEveryMethodOnceInFileOrder) {
    ClassBuilder b("demo/Listed");
    b.access_flags(acc_public | acc_super | acc_abstract);
    b.add_method(acc_public | acc_abstract, "area", "()D");
    b.add_method(acc_public | acc_native, "peek", "(I)I");
    b.add_method(acc_public | acc_static, "run", "()V", code_of_length(1));
    b.add_method(acc_public | acc_static, "run", "(I)V", code_of_length(2));
    RewriteResult result = rewrite(b.build(), RewriteRequest{0x80000001u, nullptr, 0, {}});
    ASSERT_TRUE(result.handed_back);
    ASSERT_EQ(result.method_lists.size(), 1u);
    const MethodList& list = result.method_lists[0];
    EXPECT_EQ(list.class_number, 0x80000001u);
    EXPECT_EQ(list.count, 4u);
    EXPECT_EQ(list.names, (std::vector<std::string>{"area", "peek", "run", "run"}));
    EXPECT_EQ(list.descriptors, (std::vector<std::string>{"()D", "(I)I", "()V", "(I)V"}));
}

TEST(MethodListCallback, ClassWithoutMethodsGetsCountZeroAndNullArrays) {
    ClassBuilder b("demo/Empty");
    b.add_field(acc_private, "value", "I");
    RewriteResult result = rewrite(b.build());
    EXPECT_FALSE(result.handed_back);
    EXPECT_EQ(result.reported_length, 0);
    ASSERT_EQ(result.method_lists.size(), 1u);
    EXPECT_EQ(result.method_lists[0].count, 0u);
    EXPECT_TRUE(result.method_lists[0].names_null);
    EXPECT_TRUE(result.method_lists[0].descriptors_null);
    EXPECT_EQ(result.method_lists[0].class_number, class_number);
}

TEST(MethodListCallback, ClassWithoutTrackersIsListedButNotRewritten) {
    ClassBuilder b("demo/Quiet");
    b.add_method(acc_public | acc_static, "run", "()V", code_of_length(1));
    Bytecode make_array;
    make_array.op(op::iconst_1).op(op::newarray).u1(10).op(op::pop).op(op::return_);
    b.add_method(acc_public | acc_static, "make", "()V", make_code(make_array, 1));
    RewriteResult result = rewrite(b.build(), RewriteRequest{class_number, nullptr, 0, TrackerNames::class_only()});
    EXPECT_FALSE(result.fatal.raised);
    EXPECT_FALSE(result.handed_back);
    EXPECT_EQ(result.reported_length, 0);
    ASSERT_EQ(result.method_lists.size(), 1u);
    EXPECT_EQ(result.method_lists[0].names, (std::vector<std::string>{"run", "make"}));
}

TEST(MethodListCallback, InterfacesAreNeitherListedNorRewritten) {
    ClassBuilder b("demo/Shape");
    b.access_flags(acc_public | acc_interface | acc_abstract);
    b.add_method(acc_public | acc_abstract, "area", "()D");
    b.add_method(acc_public, "describe", "()V", code_of_length(2));
    b.add_method(acc_public | acc_static, "<clinit>", "()V", code_of_length(1));
    RewriteResult result = rewrite(b.build());
    EXPECT_FALSE(result.fatal.raised);
    EXPECT_FALSE(result.handed_back);
    EXPECT_EQ(result.reported_length, 0);
    EXPECT_TRUE(result.method_lists.empty());
}

// Everything but the pool's appended entries and the rewritten Code
// attributes comes out as it went in.
TEST(ClassWalk, CopiesEverythingElseByteForByte) {
    ClassBuilder b("demo/Full");
    b.version(61, 0);
    b.add_interface("java/lang/Runnable");
    b.add_interface("java/io/Serializable");
    uint16_t seven = b.integer(7);
    Member& field = b.add_field(acc_private | acc_static | acc_final, "SEVEN", "I");
    field.attributes.push_back(b.attribute("ConstantValue", {uint8_t(seven >> 8), uint8_t(seven)}));
    field.attributes.push_back(b.attribute("VelloxFieldNote", {1, 2, 3}));
    b.add_field(acc_private, "plain", "J");

    Code skipped = code_of_length(3);
    skipped.exception_table.push_back({0, 2, 2, 0});
    skipped.attributes.push_back(b.line_number_table({{0, 5}, {1, 6}}));
    skipped.attributes.push_back(b.attribute("VelloxCodeNote", {0, 1, 0, 2}));
    Member& initializer = b.add_method(acc_static, "<clinit>", "()V", skipped);
    // Attributes before and after the Code attribute of a method.
    initializer.attributes.insert(initializer.attributes.begin(), b.attribute("Synthetic", {}));

    Member& run = b.add_method(acc_public, "run", "()V", code_of_length(2));
    run.attributes.push_back(b.attribute("Exceptions", {0, 1, 0, uint8_t(b.class_ref("java/lang/Exception"))}));
    b.add_method(acc_public | acc_abstract | acc_native, "peek", "()V");
    b.add_class_attribute(b.attribute("SourceFile", {0, uint8_t(b.utf8("Full.java"))}));
    b.add_class_attribute(b.attribute("VelloxClassNote", Bytes(300, 0x5a)));
    Bytes image = b.build();

    RewriteResult result = rewrite(image, RewriteRequest{class_number, nullptr, 1, {}});
    ASSERT_TRUE(result.handed_back);
    auto in = parse_class(image);
    auto out = parse_class(result.image);
    ASSERT_TRUE(in && out);

    // The image up to the end of the input's pool is the input's, but for the count.
    size_t pool_end = 8 + b.pool_bytes().size();
    EXPECT_TRUE(std::equal(image.begin() + 10, image.begin() + pool_end, result.image.begin() + 10));
    EXPECT_EQ(out->minor_version, in->minor_version);
    EXPECT_EQ(out->major_version, 61);
    EXPECT_EQ(out->access_flags, in->access_flags);
    EXPECT_EQ(out->this_class, in->this_class);
    EXPECT_EQ(out->super_class, in->super_class);
    EXPECT_EQ(out->interfaces, in->interfaces);
    ASSERT_EQ(out->fields.size(), 2u);
    for (size_t i = 0; i < in->fields.size(); ++i) {
        EXPECT_EQ(out->fields[i].name, in->fields[i].name);
        EXPECT_EQ(out->fields[i].access_flags, in->fields[i].access_flags);
        ASSERT_EQ(out->fields[i].attributes.size(), in->fields[i].attributes.size());
        for (size_t a = 0; a < in->fields[i].attributes.size(); ++a)
            EXPECT_EQ(out->fields[i].attributes[a].raw, in->fields[i].attributes[a].raw);
    }
    ASSERT_EQ(out->methods.size(), 3u);
    for (size_t m = 0; m < 3; ++m) {
        SCOPED_TRACE(in->methods[m].name);
        EXPECT_EQ(out->methods[m].access_flags, in->methods[m].access_flags);
        ASSERT_EQ(out->methods[m].attributes.size(), in->methods[m].attributes.size());
        for (size_t a = 0; a < in->methods[m].attributes.size(); ++a) {
            if (in->methods[m].attributes[a].name != "Code" || m == 0) {
                EXPECT_EQ(out->methods[m].attributes[a].raw, in->methods[m].attributes[a].raw);
            }
        }
    }
    expect_outcome(*in, *out, 1, Outcome::tracked);
    ASSERT_EQ(out->attributes.size(), 2u);
    EXPECT_EQ(out->attributes[0].raw, in->attributes[0].raw);
    EXPECT_EQ(out->attributes[1].raw, in->attributes[1].raw);
}

// Methods rewritten one after the other share nothing: a long method full
// of injections, then a short one, then a long one laid out differently.
TEST(ClassWalk, EachMethodIsRewrittenOnItsOwn) {
    Bytecode busy;
    for (int i = 0; i < 40; ++i) busy.op(op::iconst_1).op(op::newarray).u1(10).op(op::pop);
    busy.op(op::iconst_0).op(op::ireturn);
    Bytecode short_code;
    short_code.op(op::return_);
    Bytecode quiet;
    quiet.op(op::sipush).u2(300).op(op::pop).repeat(op::nop, 150).op(op::bipush).u1(7).op(op::ireturn);
    const struct {
        const char* name;
        const Bytecode& code;
        uint16_t max_stack;
        uint16_t new_max_stack;
    } methods[] = {{"busy", busy, 1, 3}, {"short", short_code, 4, 6}, {"quiet", quiet, 1, 3},
                   {"tiny", short_code, 0, 2}};

    ClassBuilder b("demo/Sequence");
    for (const auto& method : methods)
        b.add_method(acc_public | acc_static, method.name, "()I",
                     make_code(method.code, method.max_stack, 0));
    Bytes image = b.build();
    RewriteResult result = rewrite(image);
    ASSERT_TRUE(result.handed_back);
    auto in = parse_class(image);
    auto out = parse_class(result.image);
    ASSERT_TRUE(in && out);
    for (size_t m = 0; m < std::size(methods); ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(out->methods[m].code->code,
                  tracked_code_with_arrays(methods[m].code, uint32_t(m), *out));
        EXPECT_EQ(out->methods[m].code->max_stack, methods[m].new_max_stack);
    }
}

// The per-method state of a call lives in one block with room for the sites
// of most methods; a method with more sites moves them to a larger block of
// their own, which the later methods of the call keep using. Here the first
// method has 101 sites (more than the block holds), a long one with few
// sites follows, then one with 71 and the first again. Under the sanitizers
// a lost or doubly freed block shows as well.
TEST(ClassWalk, MethodStateSurvivesGrowingBehindManyInjections) {
    Bytecode many_returns;
    many_returns.repeat(op::ireturn, 100);  // 100 return trackers and the entry
    Bytecode long_code;
    long_code.op(op::iconst_1).op(op::newarray).u1(10).op(op::pop).repeat(op::nop, 600);
    long_code.op(op::iconst_0).op(op::ireturn);
    Bytecode arrays;
    for (int i = 0; i < 70; ++i) arrays.op(op::iconst_1).op(op::newarray).u1(10).op(op::pop);
    arrays.op(op::iconst_0).op(op::ireturn);
    const Bytecode* methods[] = {&many_returns, &long_code, &arrays, &many_returns};
    const char* names[] = {"returns", "long", "arrays", "returns_again"};

    ClassBuilder b("demo/Growing");
    for (size_t m = 0; m < std::size(methods); ++m)
        b.add_method(acc_public | acc_static, names[m], "()I", make_code(*methods[m], 1, 0));
    Bytes image = b.build();
    RewriteResult result = rewrite(image);
    ASSERT_TRUE(result.handed_back);
    auto out = parse_class(result.image);
    ASSERT_TRUE(out);
    for (size_t m = 0; m < std::size(methods); ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(out->methods[m].code->code, tracked_code_with_arrays(methods[m]->bytes(), uint32_t(m), *out));
    }
}

TEST(ClassWalk, UnknownAttributesOfARewrittenCodeAttributeAreCopied) {
    ClassBuilder b("demo/Notes");
    Code code = code_of_length(2);
    code.attributes.push_back(b.attribute("VelloxOffsets", {0, 1, 0, 0, 0, 1}));
    code.attributes.push_back(b.line_number_table({{0, 10}, {1, 11}}));
    code.attributes.push_back(b.attribute("VelloxEmpty", {}));
    b.add_method(acc_public | acc_static, "run", "()V", code);
    Bytes image = b.build();
    RewriteResult result = rewrite(image);
    ASSERT_TRUE(result.handed_back);
    auto in = parse_class(image);
    auto out = parse_class(result.image);
    ASSERT_TRUE(in && out);
    expect_outcome(*in, *out, 0, Outcome::tracked);
    const ParsedCode& before = *in->methods[0].code;
    const ParsedCode& after = *out->methods[0].code;
    ASSERT_EQ(after.attributes.size(), 3u);
    EXPECT_EQ(after.attributes[0].raw, before.attributes[0].raw);
    EXPECT_EQ(after.attributes[2].raw, before.attributes[2].raw);
    // The LineNumberTable beside them did follow the code: the nop at 1 now
    // stands behind the 5-byte call tracker, and the return tracker in front
    // of the return is where a jump to the return arrives.
    Bytes lines;
    for (uint32_t value : {2u, 0u, 10u, 6u, 11u}) append_u2(lines, value);
    EXPECT_EQ(after.attributes[1].body, lines);
}

// The format caps code_length and max_stack at 65535. A method that would
// outgrow either keeps its input Code attribute; the others are rewritten.
TEST(ClassWalk, MethodBeyondTheFormatLimitsKeepsItsInputCode) {
    // The tracked form of n nops and a return is 5 + n + 5 + 1 bytes and
    // needs max_stack + 2.
    const struct {
        const char* what;
        int32_t code_length;
        uint16_t max_stack;
        bool kept;
    } cases[] = {
        {"code grows to 65535 bytes", 65525, 0, false},
        {"code would grow to 65536 bytes", 65526, 0, true},
        {"code of 65535 bytes", 65535, 0, true},
        {"max_stack grows to 65535", 2, 65533, false},
        {"max_stack would grow to 65536", 2, 65534, true},
        {"max_stack 65535", 2, 65535, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClassBuilder b("demo/Limits");
        b.add_method(acc_public | acc_static, "first", "()V", code_of_length(1));
        Code big = code_of_length(c.code_length);
        big.max_stack = c.max_stack;
        big.exception_table.push_back({0, 1, 1, 0});
        big.attributes.push_back(b.line_number_table({{0, 1}, {1, 2}}));
        big.attributes.push_back(b.attribute("StackMapTable", {0, 1, 1}));  // same_frame at 1
        // An instanceof annotation at offset 1, which a rewrite would move:
        // a method that keeps its input code keeps it as it stands.
        big.attributes.push_back(b.attribute("RuntimeVisibleTypeAnnotations", {0, 1, 0x43, 0, 1, 0, 0, 1, 0, 0}));
        b.add_method(acc_public | acc_static, "big", "()V", big);
        b.add_method(acc_public | acc_static, "last", "()V", code_of_length(2));
        Bytes image = b.build();

        RewriteResult result = rewrite(image);
        ASSERT_FALSE(result.fatal.raised) << result.fatal.message;
        ASSERT_TRUE(result.handed_back);
        auto in = parse_class(image);
        auto out = parse_class(result.image);
        ASSERT_TRUE(in && out);
        expect_outcome(*in, *out, 0, Outcome::tracked);
        if (c.kept) {
            expect_outcome(*in, *out, 1, Outcome::copied);
        } else {
            EXPECT_EQ(out->methods[1].code->code.size(), size_t(c.code_length) + 10);
            EXPECT_EQ(out->methods[1].code->max_stack, c.max_stack + 2);
        }
        expect_outcome(*in, *out, 2, Outcome::tracked);
    }
}

TEST(ClassWalk, ClassWhoseOnlyRewriteIsUndoneHandsBackNothing) {
    ClassBuilder b("demo/Limits");
    Code big = code_of_length(2);
    big.max_stack = 65535;
    b.add_method(acc_public | acc_static, "big", "()V", big);
    RewriteResult result = rewrite(b.build());
    EXPECT_FALSE(result.fatal.raised) << result.fatal.message;
    EXPECT_FALSE(result.handed_back);
    EXPECT_EQ(result.reported_length, 0);
    EXPECT_EQ(result.method_lists.size(), 1u);
}

}  // namespace
}  // namespace vlxtest
