// A builder of Java class files for tests: a case states its constant pool
// entries, members and attributes in a few lines, and the builder lays out
// the bytes. Every count and length is computed from what was added, unless
// a case sets a "declared" value to make the file lie about itself.
//
//   ClassBuilder b("demo/Sample");
//   Code code = make_code(Bytecode().op(op::iconst_0).op(op::ireturn), 1, 0);
//   code.attributes.push_back(b.line_number_table({{0, 7}}));
//   b.add_method(acc_public | acc_static, "zero", "()I", code);
//   Bytes image = b.build();
//
// Link vlxtest_support to use it; class_reader.h reads such files back.
#ifndef VLXTEST_CLASS_BUILDER_H
#define VLXTEST_CLASS_BUILDER_H

#include <stdint.h>

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlxtest {

using Bytes = std::vector<uint8_t>;

// Big-endian appends, as in the class file format.
void append_u1(Bytes& out, uint32_t value);
void append_u2(Bytes& out, uint32_t value);
void append_u4(Bytes& out, uint32_t value);
void append_bytes(Bytes& out, const Bytes& bytes);
Bytes text_bytes(std::string_view text);

// Constant-pool tags, including the ones the library does not accept.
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

// Access flags of classes and members.
enum AccessFlag : uint16_t {
    acc_public = 0x0001,
    acc_private = 0x0002,
    acc_static = 0x0008,
    acc_final = 0x0010,
    acc_super = 0x0020,
    acc_native = 0x0100,
    acc_interface = 0x0200,
    acc_abstract = 0x0400,
};

// The opcodes that test code is written with.
namespace op {
inline constexpr uint8_t nop = 0x00;
inline constexpr uint8_t aconst_null = 0x01;
inline constexpr uint8_t iconst_0 = 0x03;
inline constexpr uint8_t iconst_1 = 0x04;
inline constexpr uint8_t iconst_5 = 0x08;
inline constexpr uint8_t bipush = 0x10;
inline constexpr uint8_t sipush = 0x11;
inline constexpr uint8_t ldc = 0x12;
inline constexpr uint8_t ldc_w = 0x13;
inline constexpr uint8_t iload = 0x15;
inline constexpr uint8_t iload_0 = 0x1a;
inline constexpr uint8_t aload_0 = 0x2a;
inline constexpr uint8_t istore_0 = 0x3b;
inline constexpr uint8_t pop = 0x57;
inline constexpr uint8_t dup = 0x59;
inline constexpr uint8_t iinc = 0x84;
inline constexpr uint8_t ifeq = 0x99;
inline constexpr uint8_t goto_ = 0xa7;
inline constexpr uint8_t tableswitch = 0xaa;
inline constexpr uint8_t lookupswitch = 0xab;
inline constexpr uint8_t ireturn = 0xac;
inline constexpr uint8_t areturn = 0xb0;
inline constexpr uint8_t return_ = 0xb1;
inline constexpr uint8_t invokespecial = 0xb7;
inline constexpr uint8_t invokestatic = 0xb8;
inline constexpr uint8_t newarray = 0xbc;
inline constexpr uint8_t anewarray = 0xbd;
inline constexpr uint8_t athrow = 0xbf;
inline constexpr uint8_t wide = 0xc4;
inline constexpr uint8_t goto_w = 0xc8;
inline constexpr uint8_t first_unassigned = 0xcb;
}  // namespace op

// Assembles method code. Switch padding follows the offset at which the
// switch is placed, so switches come out aligned as the format wants.
class Bytecode {
public:
    Bytecode& op(uint8_t opcode);
    Bytecode& u1(uint32_t value);
    Bytecode& u2(uint32_t value);
    Bytecode& u4(uint32_t value);
    // `count` times the same one-byte instruction.
    Bytecode& repeat(uint8_t opcode, int32_t count);
    // A branch with a 16-bit offset relative to the branch's own opcode.
    Bytecode& branch(uint8_t opcode, int16_t offset);
    Bytecode& tableswitch(int32_t default_offset, int32_t low, int32_t high,
                          const std::vector<int32_t>& offsets);
    // npairs is written as declared_npairs when given, else the number of pairs.
    Bytecode& lookupswitch(int32_t default_offset,
                           const std::vector<std::pair<int32_t, int32_t>>& pairs,
                           std::optional<int32_t> declared_npairs = std::nullopt);
    int32_t size() const { return int32_t(bytes_.size()); }
    const Bytes& bytes() const { return bytes_; }
    operator const Bytes&() const { return bytes_; }

private:
    Bytes bytes_;
};

// One attribute: its name's pool index and its body. A declared length, when
// set, is written in place of the body's real length.
struct Attribute {
    uint16_t name_index = 0;
    Bytes body;
    std::optional<uint32_t> declared_length;
};

struct ExceptionEntry {
    uint16_t start_pc, end_pc, handler_pc, catch_type;
};

struct LineNumber {
    uint16_t start_pc, line_number;
};

// The contents of a Code attribute.
struct Code {
    uint16_t max_stack = 2;
    uint16_t max_locals = 1;
    Bytes code;
    std::vector<ExceptionEntry> exception_table;
    std::vector<Attribute> attributes;
    std::optional<uint32_t> declared_code_length;
};

// Code with no exception table and no attributes yet.
Code make_code(const Bytes& code, uint16_t max_stack = 2, uint16_t max_locals = 1);

// A field or a method.
struct Member {
    uint16_t access_flags = 0;
    uint16_t name_index = 0;
    uint16_t descriptor_index = 0;
    std::vector<Attribute> attributes;
    std::optional<uint16_t> declared_attribute_count;
};

// Counts that a malformed case may state differently from what follows.
struct DeclaredCounts {
    std::optional<uint16_t> pool, interfaces, fields, methods, attributes;
};

class ClassBuilder {
public:
    // A class with the given internal name and superclass ("" for none, as
    // java/lang/Object has), public and ACC_SUPER, class file version 52.0.
    explicit ClassBuilder(std::string_view name = "Sample",
                          std::string_view super_name = "java/lang/Object");

    // ---- constant pool; each returns the new entry's index ----
    // Utf8 and Class entries are shared: asking twice for the same text gives
    // the same index, as in class files written by a compiler.
    uint16_t utf8(std::string_view text);
    uint16_t integer(int32_t value);
    uint16_t long_value(int64_t value);
    uint16_t double_value(double value);
    uint16_t class_ref(std::string_view internal_name);
    uint16_t string(std::string_view text);
    uint16_t name_and_type(std::string_view name, std::string_view descriptor);
    uint16_t methodref(std::string_view owner, std::string_view name, std::string_view descriptor);
    // Any tag with the given operand bytes, taking `slots` pool indexes.
    uint16_t raw_entry(uint8_t tag, const Bytes& operands, int slots = 1);
    // The next free pool index, which is the constant_pool_count.
    uint16_t pool_count() const { return next_index_; }

    // ---- class header ----
    ClassBuilder& version(uint16_t major, uint16_t minor = 0);
    ClassBuilder& access_flags(uint16_t flags);
    ClassBuilder& this_class_index(uint16_t index);
    ClassBuilder& super_class_index(uint16_t index);
    ClassBuilder& add_interface(std::string_view internal_name);

    // ---- members; the references stay valid while more are added ----
    Member& add_field(uint16_t access, std::string_view name, std::string_view descriptor);
    Member& add_method(uint16_t access, std::string_view name, std::string_view descriptor);
    // A method with a Code attribute, which becomes its first attribute.
    Member& add_method(uint16_t access, std::string_view name, std::string_view descriptor,
                       const Code& code);
    ClassBuilder& add_class_attribute(const Attribute& attribute);

    // ---- attributes ----
    Attribute attribute(std::string_view name, Bytes body);
    Attribute code_attribute(const Code& code);
    Attribute line_number_table(const std::vector<LineNumber>& lines);

    // Counts to write instead of the real ones.
    DeclaredCounts declared;

    // The constant_pool_count and the pool's entries, as they follow the version.
    Bytes pool_bytes() const;
    // The whole class file.
    Bytes build() const;

    std::deque<Member>& methods() { return methods_; }

private:
    Bytes pool_;
    uint16_t next_index_ = 1;
    std::vector<std::pair<std::string, uint16_t>> utf8_indexes_;
    std::vector<std::pair<std::string, uint16_t>> class_indexes_;
    uint16_t major_ = 52;
    uint16_t minor_ = 0;
    uint16_t access_flags_ = acc_public | acc_super;
    uint16_t this_class_ = 0;
    uint16_t super_class_ = 0;
    std::vector<uint16_t> interfaces_;
    std::deque<Member> fields_;
    std::deque<Member> methods_;
    std::vector<Attribute> attributes_;
};

// Serialises one attribute (name index, length, body).
void append_attribute(Bytes& out, const Attribute& attribute);

}  // namespace vlxtest

#endif  // VLXTEST_CLASS_BUILDER_H
