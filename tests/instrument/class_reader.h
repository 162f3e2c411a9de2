// An independent class-file reader for tests: parses a whole class file into
// its tables, keeping the raw bytes of every member and attribute so that a
// test can compare input and output piece by piece. It shares no code with
// the library under test.
#ifndef VLXTEST_CLASS_READER_H
#define VLXTEST_CLASS_READER_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "class_builder.h"

namespace vlxtest {

struct PoolSlot {
    uint8_t tag = 0;      // 0 for slot 0 and the second slot of a Long or Double
    std::string text;     // Utf8 only
    uint32_t first = 0;   // first u2 operand, or the high u4 of a 4- or 8-byte value
    uint32_t second = 0;  // second u2 operand, or the low u4
};

struct ParsedAttribute {
    std::string name;
    Bytes body;
    Bytes raw;  // name index, length and body, as in the file
};

struct ParsedCode {
    uint16_t max_stack = 0;
    uint16_t max_locals = 0;
    Bytes code;
    std::vector<ExceptionEntry> exception_table;
    std::vector<ParsedAttribute> attributes;
};

struct ParsedMember {
    uint16_t access_flags = 0;
    std::string name;
    std::string descriptor;
    std::vector<ParsedAttribute> attributes;
    std::optional<ParsedCode> code;  // the Code attribute, parsed
    Bytes code_attribute;            // its raw bytes, empty when there is none
};

struct ParsedClass {
    uint16_t minor_version = 0;
    uint16_t major_version = 0;
    std::vector<PoolSlot> pool;  // indexed by pool index; size is constant_pool_count
    uint16_t access_flags = 0;
    uint16_t this_class = 0;
    uint16_t super_class = 0;
    std::vector<uint16_t> interfaces;
    std::vector<ParsedMember> fields;
    std::vector<ParsedMember> methods;
    std::vector<ParsedAttribute> attributes;
    size_t this_class_end = 0;  // file offset just behind this_class

    std::string class_name() const;
    // The method with that name (and descriptor, when given), or null.
    const ParsedMember* method(std::string_view name, std::string_view descriptor = {}) const;
    // Pool index of the Methodref whose NameAndType names `name`, or 0.
    uint16_t methodref_named(std::string_view name) const;
};

// Parses a class file that must be well formed and end exactly at `length`;
// nothing on any structural fault.
std::optional<ParsedClass> parse_class(const uint8_t* bytes, size_t length);
inline std::optional<ParsedClass> parse_class(const Bytes& bytes) {
    return parse_class(bytes.data(), bytes.size());
}

// Parses a constant_pool_count and the entries behind it; `end` receives the
// offset behind the last entry.
std::optional<std::vector<PoolSlot>> parse_pool(const uint8_t* bytes, size_t length,
                                                size_t* end = nullptr);

// Parses a Code attribute's body.
std::optional<ParsedCode> parse_code(const Bytes& body, const std::vector<PoolSlot>& pool);

}  // namespace vlxtest

#endif  // VLXTEST_CLASS_READER_H
