/*
 * Parses class files, or just a constant pool or a Code body, into plain structures and answers
 * simple lookups on them. A Reader passes over the bytes once, and the pool is read before the
 * members because names are resolved through it on the spot. Two failure signals travel along: the
 * Reader's failed flag for input that is too short, and ok for a bad name index or Code body.
 * Loops stop on them, and the entry points turn them into an empty optional.
 */
#include "class_reader.h"

namespace vlxtest {

namespace {

// A bounded reader over one byte range; after the first read past the end
// every read gives 0 and `failed` stays set.
struct Reader {
    const uint8_t* bytes;
    size_t length;
    size_t position = 0;
    bool failed = false;

    // Position never passes length, so the subtraction cannot wrap. Once failed is set, even a
    // request for zero bytes is refused.
    bool has(size_t n) {
        if (!failed && n <= length - position) return true;
        failed = true;
        return false;
    }
    uint32_t u1() { return has(1) ? bytes[position++] : 0; }
    uint32_t u2() {
        // The high byte is read in a statement of its own, because the operands of | have no fixed
        // evaluation order and both calls move the position.
        uint32_t high = u1();
        return (high << 8) | u1();
    }
    uint32_t u4() {
        uint32_t high = u2();
        return (high << 16) | u2();
    }
    Bytes take(size_t n) {
        // The check precedes the copy, so an absurd length field causes no allocation.
        if (!has(n)) return {};
        Bytes out(bytes + position, bytes + position + n);
        position += n;
        return out;
    }
};

// Clears ok on failure but never sets it, so one flag can collect the result of many calls.
std::string utf8_at(const std::vector<PoolSlot>& pool, uint32_t index, bool& ok) {
    if (index == 0 || index >= pool.size() || pool[index].tag != tag_utf8) {
        ok = false;
        return {};
    }
    return pool[index].text;
}

bool read_pool(Reader& in, std::vector<PoolSlot>& pool) {
    uint32_t count = in.u2();
    // Slots that no entry fills, index 0 and the second index of a long or double, keep their
    // default value.
    pool.assign(count, PoolSlot{});
    for (uint32_t i = 1; i < count && !in.failed; ++i) {
        PoolSlot& slot = pool[i];
        slot.tag = uint8_t(in.u1());
        switch (slot.tag) {
            case tag_utf8: {
                Bytes text = in.take(in.u2());
                slot.text.assign(text.begin(), text.end());
                break;
            }
            case tag_integer:
            case tag_float:
                slot.first = in.u4();
                break;
            case tag_long:
            case tag_double:
                slot.first = in.u4();
                slot.second = in.u4();
                // Skips the second index that a long or double occupies. With a count of 3, a long
                // at 1 covers 1 and 2 and is accepted; with a count of 2 it would run past the
                // pool and is rejected.
                ++i;
                if (i >= count) return false;
                break;
            case tag_class:
            case tag_string:
            case tag_method_type:
            case tag_module:
            case tag_package:
                slot.first = in.u2();
                break;
            case tag_method_handle:
                slot.first = in.u1();
                slot.second = in.u2();
                break;
            case tag_fieldref:
            case tag_methodref:
            case tag_interface_methodref:
            case tag_name_and_type:
            case tag_dynamic:
            case tag_invoke_dynamic:
                slot.first = in.u2();
                slot.second = in.u2();
                break;
            // An unknown tag gives no operand length, so the start of the next entry cannot be
            // found. A tag read past the end is 0 and lands here too.
            default:
                return false;
        }
    }
    return !in.failed;
}

std::vector<ParsedAttribute> read_attributes(Reader& in, const std::vector<PoolSlot>& pool,
                                             bool& ok) {
    std::vector<ParsedAttribute> attributes;
    uint32_t count = in.u2();
    for (uint32_t i = 0; i < count && !in.failed && ok; ++i) {
        // Marks the name index, so raw holds the six header bytes as well as the body: a body of 4
        // bytes gives 10.
        size_t start = in.position;
        ParsedAttribute attribute;
        attribute.name = utf8_at(pool, in.u2(), ok);
        attribute.body = in.take(in.u4());
        if (!in.failed) attribute.raw.assign(in.bytes + start, in.bytes + in.position);
        attributes.push_back(std::move(attribute));
    }
    return attributes;
}

std::vector<ParsedMember> read_members(Reader& in, const std::vector<PoolSlot>& pool, bool& ok) {
    std::vector<ParsedMember> members;
    uint32_t count = in.u2();
    for (uint32_t i = 0; i < count && !in.failed && ok; ++i) {
        ParsedMember member;
        member.access_flags = uint16_t(in.u2());
        member.name = utf8_at(pool, in.u2(), ok);
        member.descriptor = utf8_at(pool, in.u2(), ok);
        member.attributes = read_attributes(in, pool, ok);
        for (const ParsedAttribute& attribute : member.attributes) {
            if (attribute.name != "Code") continue;
            // Only attributes named Code are parsed further. If a member has several, the last one
            // parsed is kept.
            member.code = parse_code(attribute.body, pool);
            if (!member.code) ok = false;
            member.code_attribute = attribute.raw;
        }
        members.push_back(std::move(member));
    }
    return members;
}

}  // namespace

// Expects the constant_pool_count at the first byte. Bytes behind the pool are allowed; *end
// receives the offset just past it, and is left untouched on failure.
std::optional<std::vector<PoolSlot>> parse_pool(const uint8_t* bytes, size_t length,
                                                size_t* end) {
    Reader in{bytes, length};
    std::vector<PoolSlot> pool;
    if (!read_pool(in, pool)) return std::nullopt;
    if (end) *end = in.position;
    return pool;
}

std::optional<ParsedCode> parse_code(const Bytes& body, const std::vector<PoolSlot>& pool) {
    Reader in{body.data(), body.size()};
    ParsedCode code;
    code.max_stack = uint16_t(in.u2());
    code.max_locals = uint16_t(in.u2());
    code.code = in.take(in.u4());
    uint32_t exceptions = in.u2();
    for (uint32_t i = 0; i < exceptions && !in.failed; ++i) {
        ExceptionEntry entry;
        entry.start_pc = uint16_t(in.u2());
        entry.end_pc = uint16_t(in.u2());
        entry.handler_pc = uint16_t(in.u2());
        entry.catch_type = uint16_t(in.u2());
        code.exception_table.push_back(entry);
    }
    bool ok = true;
    code.attributes = read_attributes(in, pool, ok);
    // The body must be used up exactly, so leftover bytes are rejected as well as missing ones.
    if (!ok || in.failed || in.position != body.size()) return std::nullopt;
    return code;
}

std::optional<ParsedClass> parse_class(const uint8_t* bytes, size_t length) {
    Reader in{bytes, length};
    ParsedClass parsed;
    if (in.u4() != 0xCAFEBABE) return std::nullopt;
    parsed.minor_version = uint16_t(in.u2());
    parsed.major_version = uint16_t(in.u2());
    if (!read_pool(in, parsed.pool)) return std::nullopt;
    parsed.access_flags = uint16_t(in.u2());
    parsed.this_class = uint16_t(in.u2());
    // The offset just behind the this_class field, counted from the start of the file.
    parsed.this_class_end = in.position;
    parsed.super_class = uint16_t(in.u2());
    uint32_t interfaces = in.u2();
    for (uint32_t i = 0; i < interfaces && !in.failed; ++i) parsed.interfaces.push_back(uint16_t(in.u2()));
    bool ok = true;
    parsed.fields = read_members(in, parsed.pool, ok);
    parsed.methods = read_members(in, parsed.pool, ok);
    parsed.attributes = read_attributes(in, parsed.pool, ok);
    if (!ok || in.failed || in.position != length) return std::nullopt;
    // class_name() indexes the pool with this_class unchecked and relies on this test.
    if (parsed.this_class >= parsed.pool.size() || parsed.pool[parsed.this_class].tag != tag_class)
        return std::nullopt;
    return parsed;
}

std::string ParsedClass::class_name() const {
    bool ok = true;
    // A name index that does not lead to a Utf8 entry yields an empty string, as ok is not passed
    // on.
    return utf8_at(pool, pool[this_class].first, ok);
}

// An empty descriptor matches any, giving the first method of that name. The pointer refers into
// methods and is valid only while that vector is unchanged.
const ParsedMember* ParsedClass::method(std::string_view name, std::string_view descriptor) const {
    for (const ParsedMember& member : methods)
        if (member.name == name && (descriptor.empty() || member.descriptor == descriptor))
            return &member;
    return nullptr;
}

uint16_t ParsedClass::methodref_named(std::string_view name) const {
    for (size_t i = 1; i < pool.size(); ++i) {
        if (pool[i].tag != tag_methodref) continue;
        uint32_t name_and_type = pool[i].second;
        // The pool reader stores operands without checking them, so the index has to be tested
        // before it is followed.
        if (name_and_type >= pool.size() || pool[name_and_type].tag != tag_name_and_type) continue;
        bool ok = true;
        if (utf8_at(pool, pool[name_and_type].first, ok) == name && ok) return uint16_t(i);
    }
    // No entry can have index 0, so it serves as "not found". The owner class plays no part in the
    // search.
    return 0;
}

}  // namespace vlxtest
