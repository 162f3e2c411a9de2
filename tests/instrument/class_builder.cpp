/*
 * Assembles method code and whole class files as byte vectors. Adding a name, reference or member
 * appends the constant-pool entries it needs at once and keeps only their indexes; build() later
 * writes header, pool, members and attributes in file order. Attributes are turned into bytes when
 * they are made, and their name indexes refer to the pool of the builder that made them, so they
 * belong in that builder's class. Declared values replace only the count or length field written,
 * not the data behind it.
 */
#include "class_builder.h"

#include <string.h>

namespace vlxtest {

// Keeps the low eight bits and drops the rest, which the wider appends rely on: append_u2 of
// 0x1234 passes 0x12 and then 0x1234, and writes 12 34.
void append_u1(Bytes& out, uint32_t value) { out.push_back(uint8_t(value)); }

void append_u2(Bytes& out, uint32_t value) {
    append_u1(out, value >> 8);
    append_u1(out, value);
}

void append_u4(Bytes& out, uint32_t value) {
    append_u2(out, value >> 16);
    append_u2(out, value);
}

void append_bytes(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---- Bytecode ----

Bytecode& Bytecode::op(uint8_t opcode) { return u1(opcode); }

Bytecode& Bytecode::u1(uint32_t value) {
    append_u1(bytes_, value);
    return *this;
}

Bytecode& Bytecode::u2(uint32_t value) {
    append_u2(bytes_, value);
    return *this;
}

Bytecode& Bytecode::u4(uint32_t value) {
    append_u4(bytes_, value);
    return *this;
}

// The count must not be negative, because the conversion to size_t would turn it into an enormous
// length.
Bytecode& Bytecode::repeat(uint8_t opcode, int32_t count) {
    bytes_.insert(bytes_.end(), size_t(count), opcode);
    return *this;
}

// A backward offset is written in two's complement: -3 becomes 0xFFFD and goes out as FF FD.
Bytecode& Bytecode::branch(uint8_t opcode, int16_t offset) { return op(opcode).u2(uint16_t(offset)); }

namespace {

// Zero bytes behind a switch opcode up to the next multiple of four.
void pad_switch(Bytes& bytes) {
    while (bytes.size() % 4 != 0) bytes.push_back(0);
}

}  // namespace

Bytecode& Bytecode::tableswitch(int32_t default_offset, int32_t low, int32_t high,
                                const std::vector<int32_t>& offsets) {
    // The opcode has to go in before the padding, which is measured from the byte behind it. An
    // opcode at offset 0 gets three zero bytes and its operands start at 4; one at offset 3 gets
    // none. This matches the format only if this object's first byte is the first byte of the
    // method's code.
    op(op::tableswitch);
    pad_switch(bytes_);
    u4(uint32_t(default_offset)).u4(uint32_t(low)).u4(uint32_t(high));
    // The number of offsets is not compared with low and high; a well-formed switch needs high -
    // low + 1 of them.
    for (int32_t offset : offsets) u4(uint32_t(offset));
    return *this;
}

Bytecode& Bytecode::lookupswitch(int32_t default_offset,
                                 const std::vector<std::pair<int32_t, int32_t>>& pairs,
                                 std::optional<int32_t> declared_npairs) {
    op(op::lookupswitch);
    pad_switch(bytes_);
    u4(uint32_t(default_offset));
    u4(uint32_t(declared_npairs.value_or(int32_t(pairs.size()))));
    // Pairs go out in the order given. The format wants them sorted by match value, so a case that
    // means to be valid must pass them sorted.
    for (const auto& [match, offset] : pairs) u4(uint32_t(match)).u4(uint32_t(offset));
    return *this;
}

Code make_code(const Bytes& code, uint16_t max_stack, uint16_t max_locals) {
    Code made;
    made.max_stack = max_stack;
    made.max_locals = max_locals;
    made.code = code;
    return made;
}

// ---- ClassBuilder ----

ClassBuilder::ClassBuilder(std::string_view name, std::string_view super_name) {
    // In a fresh pool the name takes index 1 and its Class entry index 2; a different superclass
    // then takes 3 and 4.
    this_class_ = class_ref(name);
    // Index 0 is how the format says that a class has no superclass.
    super_class_ = super_name.empty() ? 0 : class_ref(super_name);
}

// Every pool entry is added here, so the index count and the bytes advance together. Operands are
// taken as they are, and an entry added directly is not entered in the lists that utf8() and
// class_ref() search.
uint16_t ClassBuilder::raw_entry(uint8_t tag, const Bytes& operands, int slots) {
    uint16_t index = next_index_;
    append_u1(pool_, tag);
    append_bytes(pool_, operands);
    next_index_ = uint16_t(next_index_ + slots);
    return index;
}

// The text's bytes are stored unchanged, with no conversion to the modified UTF-8 of class files,
// which differs for NUL and for characters beyond U+FFFF.
uint16_t ClassBuilder::utf8(std::string_view text) {
    for (const auto& [known, index] : utf8_indexes_)
        if (known == text) return index;
    Bytes operands;
    append_u2(operands, uint32_t(text.size()));
    append_bytes(operands, text_bytes(text));
    uint16_t index = raw_entry(tag_utf8, operands);
    utf8_indexes_.emplace_back(std::string(text), index);
    return index;
}

uint16_t ClassBuilder::integer(int32_t value) {
    Bytes operands;
    append_u4(operands, uint32_t(value));
    return raw_entry(tag_integer, operands);
}

// High word first. The format gives a long two indexes, so after a long at index 5 the next entry
// gets 7.
uint16_t ClassBuilder::long_value(int64_t value) {
    Bytes operands;
    append_u4(operands, uint32_t(uint64_t(value) >> 32));
    append_u4(operands, uint32_t(value));
    return raw_entry(tag_long, operands, 2);
}

uint16_t ClassBuilder::double_value(double value) {
    uint64_t bits;
    // Copies the bit pattern; a cast would convert the number instead.
    memcpy(&bits, &value, sizeof bits);
    Bytes operands;
    append_u4(operands, uint32_t(bits >> 32));
    append_u4(operands, uint32_t(bits));
    return raw_entry(tag_double, operands, 2);
}

// The nested utf8() call may add an entry of its own, so the index of the Class entry is known
// only once raw_entry returns.
uint16_t ClassBuilder::class_ref(std::string_view internal_name) {
    for (const auto& [known, index] : class_indexes_)
        if (known == internal_name) return index;
    Bytes operands;
    append_u2(operands, utf8(internal_name));
    uint16_t index = raw_entry(tag_class, operands);
    class_indexes_.emplace_back(std::string(internal_name), index);
    return index;
}

// Adds a new String entry on each call, though equal texts share their Utf8 entry.
uint16_t ClassBuilder::string(std::string_view text) {
    Bytes operands;
    append_u2(operands, utf8(text));
    return raw_entry(tag_string, operands);
}

uint16_t ClassBuilder::name_and_type(std::string_view name, std::string_view descriptor) {
    Bytes operands;
    append_u2(operands, utf8(name));
    append_u2(operands, utf8(descriptor));
    return raw_entry(tag_name_and_type, operands);
}

// The entries referred to are added first and so get lower indexes. With the next index at 5 and
// nothing to share, the owner takes 5 and 6, name and descriptor 7 and 8, the NameAndType 9 and
// the Methodref 10.
uint16_t ClassBuilder::methodref(std::string_view owner, std::string_view name,
                                 std::string_view descriptor) {
    Bytes operands;
    append_u2(operands, class_ref(owner));
    append_u2(operands, name_and_type(name, descriptor));
    return raw_entry(tag_methodref, operands);
}

ClassBuilder& ClassBuilder::version(uint16_t major, uint16_t minor) {
    major_ = major;
    minor_ = minor;
    return *this;
}

ClassBuilder& ClassBuilder::access_flags(uint16_t flags) {
    access_flags_ = flags;
    return *this;
}

// The index is written without a check, so a case can point it at a wrong or absent entry.
ClassBuilder& ClassBuilder::this_class_index(uint16_t index) {
    this_class_ = index;
    return *this;
}

ClassBuilder& ClassBuilder::super_class_index(uint16_t index) {
    super_class_ = index;
    return *this;
}

ClassBuilder& ClassBuilder::add_interface(std::string_view internal_name) {
    interfaces_.push_back(class_ref(internal_name));
    return *this;
}

Member& ClassBuilder::add_field(uint16_t access, std::string_view name, std::string_view descriptor) {
    // A deque keeps references to its elements valid when more are appended; a vector could move
    // them. Braces fix the evaluation order, so the name enters the pool before the descriptor.
    return fields_.emplace_back(Member{access, utf8(name), utf8(descriptor), {}, std::nullopt});
}

Member& ClassBuilder::add_method(uint16_t access, std::string_view name,
                                 std::string_view descriptor) {
    return methods_.emplace_back(Member{access, utf8(name), utf8(descriptor), {}, std::nullopt});
}

Member& ClassBuilder::add_method(uint16_t access, std::string_view name,
                                 std::string_view descriptor, const Code& code) {
    Member& method = add_method(access, name, descriptor);
    // The code is serialised now, so later changes to the caller's Code object do not reach this
    // method.
    method.attributes.push_back(code_attribute(code));
    return method;
}

ClassBuilder& ClassBuilder::add_class_attribute(const Attribute& attribute) {
    attributes_.push_back(attribute);
    return *this;
}

Attribute ClassBuilder::attribute(std::string_view name, Bytes body) {
    return Attribute{utf8(name), std::move(body), std::nullopt};
}

void append_attribute(Bytes& out, const Attribute& attribute) {
    append_u2(out, attribute.name_index);
    append_u4(out, attribute.declared_length.value_or(uint32_t(attribute.body.size())));
    append_bytes(out, attribute.body);
}

namespace {

void append_attributes(Bytes& out, const std::vector<Attribute>& attributes,
                       std::optional<uint16_t> declared_count) {
    append_u2(out, declared_count.value_or(uint16_t(attributes.size())));
    for (const Attribute& attribute : attributes) append_attribute(out, attribute);
}

void append_members(Bytes& out, const std::deque<Member>& members,
                    std::optional<uint16_t> declared_count) {
    append_u2(out, declared_count.value_or(uint16_t(members.size())));
    for (const Member& member : members) {
        append_u2(out, member.access_flags);
        append_u2(out, member.name_index);
        append_u2(out, member.descriptor_index);
        append_attributes(out, member.attributes, member.declared_attribute_count);
    }
}

}  // namespace

// The nested attributes must already carry name indexes from this builder. Two bytes of code
// without exceptions or attributes give a body of 14 bytes: 2 + 2 + 4 + 2 + 2 + 2.
Attribute ClassBuilder::code_attribute(const Code& code) {
    Bytes body;
    append_u2(body, code.max_stack);
    append_u2(body, code.max_locals);
    append_u4(body, code.declared_code_length.value_or(uint32_t(code.code.size())));
    append_bytes(body, code.code);
    append_u2(body, uint32_t(code.exception_table.size()));
    for (const ExceptionEntry& entry : code.exception_table) {
        append_u2(body, entry.start_pc);
        append_u2(body, entry.end_pc);
        append_u2(body, entry.handler_pc);
        append_u2(body, entry.catch_type);
    }
    append_attributes(body, code.attributes, std::nullopt);
    return attribute("Code", std::move(body));
}

Attribute ClassBuilder::line_number_table(const std::vector<LineNumber>& lines) {
    Bytes body;
    append_u2(body, uint32_t(lines.size()));
    for (const LineNumber& line : lines) {
        append_u2(body, line.start_pc);
        append_u2(body, line.line_number);
    }
    return attribute("LineNumberTable", std::move(body));
}

Bytes ClassBuilder::pool_bytes() const {
    Bytes out;
    // The count is one more than the highest index in use, as index 0 stands for no entry: four
    // single-slot entries give 5.
    append_u2(out, declared.pool.value_or(next_index_));
    append_bytes(out, pool_);
    return out;
}

// Adds nothing to the pool, so it can be called repeatedly, with further additions in between. The
// minor version comes before the major one in the file.
Bytes ClassBuilder::build() const {
    Bytes out;
    append_u4(out, 0xCAFEBABE);
    append_u2(out, minor_);
    append_u2(out, major_);
    append_bytes(out, pool_bytes());
    append_u2(out, access_flags_);
    append_u2(out, this_class_);
    append_u2(out, super_class_);
    append_u2(out, declared.interfaces.value_or(uint16_t(interfaces_.size())));
    for (uint16_t index : interfaces_) append_u2(out, index);
    append_members(out, fields_, declared.fields);
    append_members(out, methods_, declared.methods);
    append_attributes(out, attributes_, declared.attributes);
    return out;
}

}  // namespace vlxtest
