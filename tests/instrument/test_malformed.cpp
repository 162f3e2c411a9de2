// Structurally broken class files are handed back as nothing, so that the
// virtual machine's own loader reports them: never a read outside the image,
// never a fatal error, nothing left allocated.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "class_builder.h"
#include "class_reader.h"
#include "sample_classes.h"
#include "vellox.h"
#include "vellox_call.h"

namespace vlxtest {
namespace {

// vellox_classname's answer, the returned block freed; "(null)" for none.
std::string class_name_of(const Bytes& image) {
    // Stays as it is if the library returns null, so that "no name" can be compared as a text like
    // any other answer.
    std::string name = "(null)";
    FatalReport report = catch_fatal([&] {
        char* found = vellox_classname(image.data(), int32_t(image.size()), trap_fatal);
        if (found) {
            // The text is copied before its block is released.
            name = found;
            free(found);
        }
    });
    // A fatal error becomes a text of its own. It equals no expected name, so a plain comparison
    // in the caller fails and shows the message.
    return report.raised ? "fatal: " + report.message : name;
}

// Every prefix of a compiled class file sits in a block of its own exact
// size, so that the sanitizer sees any read past its end.
TEST(Truncation, EveryPrefixOfACompiledClassGivesNothing) {
    // The requests differ in class number and in system_class. 40000 is above 32767, the largest
    // value sipush can push, so the two numbers cannot both be loaded by that instruction.
    const RewriteRequest requests[] = {
        RewriteRequest{3, nullptr, 0, {}},
        RewriteRequest{40000, nullptr, 1, {}},
    };
    for (const SampleClass& sample : sample_classes()) {
        SCOPED_TRACE(sample.path);
        Bytes image = load_sample_class(sample.path);
        // An empty image would let the prefix loops run zero times and the test pass without
        // checking anything.
        ASSERT_FALSE(image.empty());
        auto parsed = parse_class(image);
        // The independent reader supplies the two facts used below: whether the class is an
        // interface and where its this_class field ends.
        ASSERT_TRUE(parsed);
        for (const RewriteRequest& request : requests) {
            // The whole file is rewritten (an interface is not): its
            // prefixes are refused for being cut.
            RewriteResult whole = rewrite(image, request);
            ASSERT_FALSE(whole.fatal.raised) << whole.fatal.message;
            // Expects true for a class and false for an interface. For a class this makes the
            // prefix loop meaningful: the same bytes are accepted once they are complete.
            ASSERT_EQ(whole.handed_back, (parsed->access_flags & acc_interface) == 0);
            // Starts with the empty prefix and stops one byte short of the whole file, which was
            // handled above.
            for (size_t length = 0; length < image.size(); ++length) {
                Bytes prefix(image.begin(), image.begin() + ptrdiff_t(length));
                RewriteResult cut = rewrite(prefix, request);
                // Assertions that end the test at the first bad prefix; otherwise one mistake
                // could print a message for each of the remaining lengths. The length is printed
                // because the trace names only the sample.
                ASSERT_FALSE(cut.fatal.raised) << length << ": " << cut.fatal.message;
                ASSERT_FALSE(cut.handed_back) << length;
                ASSERT_EQ(cut.reported_length, 0) << length;
            }
        }
        // The name needs nothing behind this_class.
        for (size_t length = 0; length < image.size(); ++length) {
            Bytes prefix(image.begin(), image.begin() + ptrdiff_t(length));
            // The change comes at one exact length. If this_class ended at offset 200, the prefix
            // of 199 bytes would have no name and the one of 200 bytes would have it.
            std::string expected = length < parsed->this_class_end ? "(null)" : sample.internal_name;
            ASSERT_EQ(class_name_of(prefix), expected) << length;
        }
    }
}

Code code(const Bytecode& bytecode) { return make_code(bytecode, 2, 2); }

// A class that is rewritten as it stands; each case breaks one thing in it.
ClassBuilder sound_class() {
    ClassBuilder b("demo/Broken");
    Member& field = b.add_field(acc_private | acc_static, "count", "I");
    // Not an attribute the class file format defines, so its two bytes can only be stepped over by
    // their length.
    field.attributes.push_back(b.attribute("VelloxFieldNote", {1, 2}));
    // Gives the class an intact method to rewrite even in the cases that add no method of their
    // own.
    b.add_method(acc_public | acc_static, "anchor", "()V", code(Bytecode().op(op::return_)));
    return b;
}

// The returned member lets a case go on to spoil the method's name or descriptor index after it
// has been added.
Member& add_broken(ClassBuilder& b, const Code& broken) {
    return b.add_method(acc_public | acc_static, "broken", "()V", broken);
}

// A method with a Code attribute whose own attribute_length is `length`.
void add_code_with_length(ClassBuilder& b, uint32_t length) {
    Attribute attribute = b.code_attribute(code(Bytecode().op(op::return_)));
    // Only the length written in front changes; the body keeps its real 13 bytes: 2 for max_stack,
    // 2 for max_locals, 4 for code_length, 1 of code, 2 for the exception count and 2 for the
    // attribute count. So 0, 8 and 11 are too short, and 14 claims one byte that belongs to
    // whatever follows.
    attribute.declared_length = length;
    b.add_method(acc_public | acc_static, "broken", "()V").attributes.push_back(attribute);
}

// A one-instruction method whose code carries one more attribute.
void add_code_with_attribute(ClassBuilder& b, const Attribute& attribute) {
    // Both instructions are one byte long, so the code has offsets 0 and 1 and ends at 2. The
    // attribute cases below rely on this: a greater offset lies outside.
    Code broken = code(Bytecode().op(op::nop).op(op::return_));
    broken.attributes.push_back(attribute);
    add_broken(b, broken);
}

// Writes each value as two bytes, for attribute bodies and pool entries put together by hand. The
// wide parameter type lets pool indexes and literals stand in one list.
Bytes u2s(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t value : values) append_u2(out, value);
    return out;
}

// A named change to the builder of sound_class(), applied before the image is built.
struct BrokenCase {
    const char* what;
    void (*spoil)(ClassBuilder&);
};

// Each case leaves the rest of the class intact, so a refusal can come only from the one thing it
// breaks. Many numbers are chosen so that arithmetic in 32 bits would wrap round to a
// harmless-looking value.
const BrokenCase broken_cases[] = {
    // Counts that lead past the end of the file.
    {"interfaces_count", [](ClassBuilder& b) { b.declared.interfaces = 1000; }},
    {"fields_count", [](ClassBuilder& b) { b.declared.fields = 40; }},
    {"methods_count", [](ClassBuilder& b) { b.declared.methods = 40; }},
    {"class attributes_count", [](ClassBuilder& b) { b.declared.attributes = 3; }},
    {"field attributes_count", [](ClassBuilder& b) {
         // Nine attributes are announced and none is written, so a reader takes the bytes after
         // the field for attributes.
         b.add_field(acc_private, "more", "J").declared_attribute_count = 9;
     }},
    {"field attribute_length", [](ClassBuilder& b) {
         Attribute note = b.attribute("VelloxFieldNote", {1});
         // Added to an offset in 32 bits this wraps and points backwards: 100 + 0xfffffff0 becomes
         // 84, which a simple test against the end of the file would accept.
         note.declared_length = 0xfffffff0u;
         b.add_field(acc_private, "more", "J").attributes.push_back(note);
     }},
    {"method attribute_length", [](ClassBuilder& b) {
         Attribute note = b.attribute("Deprecated", {});
         // The largest signed 32-bit value, so adding it to any offset above 0 overflows a signed
         // sum.
         note.declared_length = 0x7fffffffu;
         b.add_method(acc_public | acc_abstract, "more", "()V").attributes.push_back(note);
     }},
    {"class attribute_length", [](ClassBuilder& b) {
         Attribute note = b.attribute("SourceFile", {0, 1});
         // The body has two bytes. Class attributes close the file, so the third byte is the first
         // one past its end.
         note.declared_length = 3;
         b.add_class_attribute(note);
     }},
    // Pool indexes that lead to no entry of the kind needed.
    {"this_class 0", [](ClassBuilder& b) { b.this_class_index(0); }},
    {"this_class past the pool", [](ClassBuilder& b) { b.this_class_index(60000); }},
    {"this_class names a Utf8", [](ClassBuilder& b) { b.this_class_index(b.utf8("demo/Broken")); }},
    {"this_class's Class names an Integer", [](ClassBuilder& b) {
         // The entry has the right tag, so a check of this_class alone passes. The break lies one
         // step further, where the name should be a Utf8.
         b.this_class_index(b.raw_entry(tag_class, u2s({b.integer(1)})));
     }},
    {"method name_index names an Integer", [](ClassBuilder& b) {
         add_broken(b, code(Bytecode().op(op::return_))).name_index = b.integer(5);
     }},
    {"method name_index 0", [](ClassBuilder& b) {
         add_broken(b, code(Bytecode().op(op::return_))).name_index = 0;
     }},
    {"method descriptor_index past the pool", [](ClassBuilder& b) {
         add_broken(b, code(Bytecode().op(op::return_))).descriptor_index = 65535;
     }},
    {"abstract method's descriptor_index names a Class", [](ClassBuilder& b) {
         // The method has no code to rewrite, yet its descriptor must still be checked.
         b.add_method(acc_public | acc_abstract, "more", "()V").descriptor_index = b.class_ref("demo/X");
     }},
    // Code attributes that contradict themselves.
    {"Code attribute_length 0", [](ClassBuilder& b) { add_code_with_length(b, 0); }},
    {"Code attribute_length 8", [](ClassBuilder& b) { add_code_with_length(b, 8); }},
    {"Code attribute_length 11", [](ClassBuilder& b) { add_code_with_length(b, 11); }},
    {"Code attribute_length one too long", [](ClassBuilder& b) { add_code_with_length(b, 14); }},
    {"Code attribute_length past the file", [](ClassBuilder& b) { add_code_with_length(b, 0x10000); }},
    {"code_length past the attribute", [](ClassBuilder& b) {
         Code broken = code(Bytecode().op(op::return_));
         // Only one byte of code is there, and the whole attribute is 13 bytes long, so 30 bytes
         // of code run out of it.
         broken.declared_code_length = 30;
         add_broken(b, broken);
     }},
    {"code_length 0xffffffff", [](ClassBuilder& b) {
         Code broken = code(Bytecode().op(op::return_));
         // As a signed number this is -1, and adding the 8 bytes in front of the code wraps to 7
         // in 32 bits.
         broken.declared_code_length = 0xffffffffu;
         add_broken(b, broken);
     }},
    // Instructions that run past code_length.
    {"sipush cut short", [](ClassBuilder& b) { add_broken(b, code(Bytecode().op(op::return_).op(op::sipush).u1(1))); }},
    // The array tracker would go behind the last instruction, past the code.
    {"newarray cut short", [](ClassBuilder& b) { add_broken(b, code(Bytecode().op(op::iconst_1).op(op::newarray))); }},
    // Code that ends with an array creation falls off its end; its tracker
    // would stand behind the last instruction.
    {"code ending with newarray", [](ClassBuilder& b) {
         // The instruction itself is complete here, unlike in the case before. What is wrong is
         // that nothing follows it.
         add_broken(b, code(Bytecode().op(op::iconst_1).op(op::newarray).u1(10)));
     }},
    {"code ending with anewarray", [](ClassBuilder& b) {
         add_broken(b, code(Bytecode().op(op::iconst_1).op(op::anewarray).u2(1)));
     }},
    {"wide iinc cut short", [](ClassBuilder& b) {
         // A wide iinc takes six bytes: two opcodes, a two-byte index and a two-byte constant.
         // Only five are there.
         add_broken(b, code(Bytecode().op(op::wide).op(op::iinc).u2(1).u1(0)));
     }},
    {"wide iload cut short", [](ClassBuilder& b) { add_broken(b, code(Bytecode().op(op::wide).op(op::iload).u1(0))); }},
    {"tableswitch table past the code", [](ClassBuilder& b) {
         Bytecode bytecode;
         // Bounds 0 to 3 call for four targets, but two are written. The switch stands at offset
         // 1, its operands begin at 4 after padding, and the targets at 16: the code ends at 24
         // where the table would need 32.
         bytecode.op(op::iconst_0).tableswitch(20, 0, 3, {20, 20});
         add_broken(b, code(bytecode));
     }},
    {"lookupswitch pairs past the code", [](ClassBuilder& b) {
         Bytecode bytecode;
         // Two pairs are declared and one is written. The pairs begin at offset 12, so the code
         // ends at 20 where 28 would be needed.
         bytecode.op(op::iconst_0).lookupswitch(12, {{1, 12}}, 2);
         add_broken(b, code(bytecode));
     }},
    {"lookupswitch with the most pairs", [](ClassBuilder& b) {
         Bytecode bytecode;
         // At 8 bytes a pair, INT32_MAX pairs come to -8 in 32-bit arithmetic, so the size must be
         // tested before or without such a multiplication.
         bytecode.op(op::iconst_0).lookupswitch(12, {}, INT32_MAX).op(op::return_);
         add_broken(b, code(bytecode));
     }},
    // Switch bounds that give no length.
    {"tableswitch high < low - 1", [](ClassBuilder& b) {
         Bytecode bytecode;
         // The number of targets is high - low + 1, here 3 - 5 + 1 = -1.
         bytecode.op(op::iconst_0).tableswitch(16, 5, 3, {}).op(op::return_);
         add_broken(b, code(bytecode));
     }},
    {"tableswitch low INT32_MAX high INT32_MIN", [](ClassBuilder& b) {
         Bytecode bytecode;
         // Computed in 32 bits, high - low + 1 wraps to 2, a count that looks quite ordinary. Only
         // comparing the bounds themselves or using a wider type shows that they are reversed.
         bytecode.op(op::iconst_0).tableswitch(16, INT32_MAX, INT32_MIN, {}).op(op::return_);
         add_broken(b, code(bytecode));
     }},
    {"lookupswitch npairs -1", [](ClassBuilder& b) {
         Bytecode bytecode;
         bytecode.op(op::iconst_0).lookupswitch(12, {}, -1).op(op::return_);
         add_broken(b, code(bytecode));
     }},
    // Code offsets outside the code.
    {"goto past the end", [](ClassBuilder& b) {
         add_broken(b, code(Bytecode().branch(op::goto_, 100).op(op::return_)));
     }},
    {"goto before the start", [](ClassBuilder& b) {
         // The goto stands at offset 1 behind the nop, so -2 leads to offset -1.
         add_broken(b, code(Bytecode().op(op::nop).branch(op::goto_, -2).op(op::return_)));
     }},
    {"ifeq past the end", [](ClassBuilder& b) {
         // The ifeq stands at offset 1, so its target is 7, while the code is only five bytes
         // long.
         add_broken(b, code(Bytecode().op(op::iconst_0).branch(op::ifeq, 6).op(op::return_)));
     }},
    {"goto_w far away", [](ClassBuilder& b) {
         add_broken(b, code(Bytecode().op(op::goto_w).u4(0x40000000).op(op::return_)));
     }},
    {"tableswitch target past the end", [](ClassBuilder& b) {
         Bytecode bytecode;
         // The code is 21 bytes long, with the return at offset 20, so 200 lies far behind its
         // end.
         bytecode.op(op::iconst_0).tableswitch(20, 0, 0, {200}).op(op::return_);
         add_broken(b, code(bytecode));
     }},
    {"lookupswitch default before the start", [](ClassBuilder& b) {
         Bytecode bytecode;
         bytecode.op(op::iconst_0).lookupswitch(-5, {}).op(op::return_);
         add_broken(b, code(bytecode));
     }},
    {"exception range past the end", [](ClassBuilder& b) {
         Code broken = code(Bytecode().op(op::nop).op(op::return_));
         // The range would end at 9 in a code of two bytes; its start and its handler are valid.
         broken.exception_table.push_back({0, 9, 1, 0});
         add_broken(b, broken);
     }},
    {"exception handler past the end", [](ClassBuilder& b) {
         Code broken = code(Bytecode().op(op::nop).op(op::return_));
         broken.exception_table.push_back({0, 1, 300, 0});
         add_broken(b, broken);
     }},
    {"exception table past the attribute", [](ClassBuilder& b) {
         Code broken = code(Bytecode().op(op::nop).op(op::return_));
         broken.exception_table.assign(200, ExceptionEntry{0, 1, 1, 0});
         Attribute attribute = b.code_attribute(broken);
         // The table's count still says 200, which would need 1600 bytes, but the body now stops
         // right behind that count: 2 + 2 + 4 + 2 + 2 = 12.
         attribute.body.resize(12);  // the fields, the code and the table's count only
         b.add_method(acc_public | acc_static, "broken", "()V").attributes.push_back(attribute);
     }},
    // The code's own attributes.
    {"LineNumberTable start_pc past the end", [](ClassBuilder& b) {
         add_code_with_attribute(b, b.line_number_table({{0, 1}, {40, 2}}));
     }},
    {"LineNumberTable shorter than its entries", [](ClassBuilder& b) {
         Attribute lines = b.line_number_table({{0, 1}, {1, 2}});
         // Changes the low byte of the entry count from 2 to 3 while the data for two entries
         // stays, so the third would be read from behind the attribute.
         lines.body[1] = 3;
         add_code_with_attribute(b, lines);
     }},
    {"LineNumberTable longer than its entries", [](ClassBuilder& b) {
         Attribute lines = b.line_number_table({{0, 1}});
         // One entry needs 2 + 4 = 6 bytes and the body now has 7. A table must fill its attribute
         // exactly, so a surplus is refused as well.
         lines.body.push_back(0);
         add_code_with_attribute(b, lines);
     }},
    {"LocalVariableTable range past the end", [](ClassBuilder& b) {
         // One entry starting at 0 with a length of 50, in a code of two bytes. Name, descriptor
         // and slot are in order.
         add_code_with_attribute(b, b.attribute("LocalVariableTable", u2s({1, 0, 50, b.utf8("x"), b.utf8("I"), 0})));
     }},
    {"StackMapTable frame past the end", [](ClassBuilder& b) {
         // Two frames of one byte each. The first stands at offset 1, which is valid; the second
         // adds 60 + 1 to that and lands at 62.
         add_code_with_attribute(b, b.attribute("StackMapTable", {0, 2, 1, 60}));
     }},
    {"StackMapTable frames past the attribute", [](ClassBuilder& b) {
         // Nine frames are announced, but only one byte of frame data follows.
         add_code_with_attribute(b, b.attribute("StackMapTable", {0, 9, 1}));
     }},
    {"code attribute past the Code attribute", [](ClassBuilder& b) {
         Attribute note = b.attribute("VelloxCodeNote", {1});
         note.declared_length = 5000;
         add_code_with_attribute(b, note);
     }},
};

// The control for the table: if the unbroken class were refused too, each case below would pass
// without testing its break.
TEST(BrokenClass, SoundClassIsRewritten) {
    RewriteResult result = rewrite(sound_class().build());
    ASSERT_FALSE(result.fatal.raised) << result.fatal.message;
    EXPECT_TRUE(result.handed_back);
}

// Runs each case for both values of system_class and once more with a class name given by the
// caller. Each time the answer must be no image and no fatal error.
TEST(BrokenClass, EachBreakHandsBackNothing) {
    for (const BrokenCase& c : broken_cases) {
        SCOPED_TRACE(c.what);
        // A new builder for each case, so that the breaks do not add up.
        ClassBuilder b = sound_class();
        c.spoil(b);
        Bytes image = b.build();
        for (int32_t system_class : {0, 1}) {
            RewriteResult result = rewrite(image, RewriteRequest{3, nullptr, system_class, {}});
            // Ends the test on a fatal error, while the expectations below only record a failure
            // and let the remaining cases run.
            ASSERT_FALSE(result.fatal.raised) << result.fatal.message;
            EXPECT_FALSE(result.handed_back) << "system_class " << system_class;
            EXPECT_EQ(result.reported_length, 0);
        }
        // A caller-given name does not stand in for a broken this_class.
        RewriteResult named = rewrite(image, RewriteRequest{3, "demo/Broken", 0, {}});
        ASSERT_FALSE(named.fatal.raised) << named.fatal.message;
        EXPECT_FALSE(named.handed_back);
    }
}

}  // namespace
}  // namespace vlxtest
