// A class file taken apart far enough for the structured mutator: the bytes
// in front of the methods and behind them stay as they are, and every Code
// attribute is split into its fields, so that its contents can change while
// every length around them is written anew.
#ifndef VELLOX_FUZZ_CLASS_MODEL_H
#define VELLOX_FUZZ_CLASS_MODEL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

struct Attribute {
    uint16_t name_index = 0;
    Bytes body;
};

struct ExceptionEntry {
    uint16_t start_pc, end_pc, handler_pc, catch_type;
};

struct CodeAttribute {
    uint16_t max_stack = 0;
    uint16_t max_locals = 0;
    Bytes code;
    std::vector<ExceptionEntry> exceptions;
    std::vector<Attribute> attributes;
};

struct MethodEntry {
    uint16_t access_flags = 0;
    uint16_t name_index = 0;
    uint16_t descriptor_index = 0;
    // One of these per attribute, in order: a parsed Code attribute or any
    // other attribute as it was.
    struct Item {
        Attribute raw;
        std::optional<CodeAttribute> code;
    };
    std::vector<Item> attributes;
};

struct ClassModel {
    Bytes head;                      // magic .. fields, as in the input
    std::vector<std::string> utf8;   // text of each Utf8 pool entry by index, else empty
    std::vector<MethodEntry> methods;
    Bytes tail;                      // the class attributes, as in the input
    size_t pool_end = 0;             // where the constant pool ends in head

    // The pool index of a Utf8 entry with this text, appending one to the
    // pool when there is none; 0 when the pool is full.
    uint16_t ensure_utf8(const std::string& text);

    // The pool index of a Utf8 entry with this text, or 0.
    uint16_t utf8_index(const std::string& text) const;
    std::string utf8_text(uint16_t index) const;
};

// Takes a class file apart; nothing when it is not a class file that the
// model understands (every length consistent, known pool tags).
std::optional<ClassModel> parse_class(const uint8_t* data, size_t size);

// Writes the class file again, every length computed from the contents.
Bytes write_class(const ClassModel& model);

// Big-endian helpers on byte vectors.
uint32_t get_u2(const Bytes& bytes, size_t at);
uint32_t get_u4(const Bytes& bytes, size_t at);
void put_u2(Bytes& bytes, size_t at, uint32_t value);
void put_u4(Bytes& bytes, size_t at, uint32_t value);
void append_u2(Bytes& bytes, uint32_t value);
void append_u4(Bytes& bytes, uint32_t value);

}  // namespace fuzz

#endif  // VELLOX_FUZZ_CLASS_MODEL_H
