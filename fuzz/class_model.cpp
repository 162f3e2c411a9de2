// Reading and writing the fuzz mutator's model of a class file.
#include "class_model.h"

namespace fuzz {

// Big-endian, as class files are: 0x12 0x34 reads as 0x1234. Nothing is checked here, so the
// caller must know that at + 1 lies inside bytes.
uint32_t get_u2(const Bytes& bytes, size_t at) { return uint32_t(bytes[at]) << 8 | bytes[at + 1]; }

uint32_t get_u4(const Bytes& bytes, size_t at) { return get_u2(bytes, at) << 16 | get_u2(bytes, at + 2); }

// Overwrites two existing bytes and never grows the vector; bits above the low 16 are dropped,
// which put_u4 relies on for its lower half.
void put_u2(Bytes& bytes, size_t at, uint32_t value) {
    bytes[at] = uint8_t(value >> 8);
    bytes[at + 1] = uint8_t(value);
}

void put_u4(Bytes& bytes, size_t at, uint32_t value) {
    put_u2(bytes, at, value >> 16);
    put_u2(bytes, at + 2, value);
}

void append_u2(Bytes& bytes, uint32_t value) {
    bytes.push_back(uint8_t(value >> 8));
    bytes.push_back(uint8_t(value));
}

void append_u4(Bytes& bytes, uint32_t value) {
    append_u2(bytes, value >> 16);
    append_u2(bytes, value);
}

namespace {

// A bounded reader: every read past the end fails the whole parse.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool failed = false;

    // Compares with the bytes left instead of adding n to at, so a huge length cannot wrap around.
    // Failure sticks: later reads return 0 or empty and leave at where it is, which lets callers
    // read several fields in a row and test failed once afterwards.
    bool has(size_t n) {
        if (failed || n > size - at) failed = true;
        return !failed;
    }
    uint32_t u1() { return has(1) ? data[at++] : 0; }
    uint32_t u2() {
        if (!has(2)) return 0;
        at += 2;
        return uint32_t(data[at - 2]) << 8 | data[at - 1];
    }
    uint32_t u4() {
        // Read in its own statement because the operands of | have no fixed order, and the high
        // half must be consumed first.
        uint32_t high = u2();
        return high << 16 | u2();
    }
    Bytes bytes(size_t n) {
        if (!has(n)) return {};
        at += n;
        return Bytes(data + at - n, data + at);
    }
    void skip(size_t n) {
        if (has(n)) at += n;
    }
};

// Keeps only the Utf8 texts, stored under their pool index; slot 0 and the slots of other entries
// stay empty strings. The remaining entries are stepped over by size, just to find where the pool
// ends.
bool read_pool(Reader& in, ClassModel& model) {
    uint32_t count = in.u2();
    model.utf8.assign(count, std::string());
    for (uint32_t i = 1; i < count && !in.failed; ++i) {
        switch (in.u1()) {
            case 1: {
                uint32_t length = in.u2();
                Bytes text = in.bytes(length);
                model.utf8[i].assign(text.begin(), text.end());
                break;
            }
            case 7: case 8: case 16: case 19: case 20:
                in.skip(2);
                break;
            case 15:
                in.skip(3);
                break;
            case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18:
                in.skip(4);
                break;
            case 5: case 6:
                in.skip(8);
                // A long or double takes up two indices: with one at index 5, the next entry in
                // the file is index 7.
                ++i;
                break;
            default:
                // The size of an entry with an unknown tag is unknown too, so the next entry could
                // not be found.
                return false;
        }
    }
    return !in.failed;
}

void skip_attributes(Reader& in) {
    uint32_t count = in.u2();
    for (uint32_t i = 0; i < count && !in.failed; ++i) {
        in.skip(2);
        in.skip(in.u4());
    }
}

std::optional<CodeAttribute> parse_code(const Bytes& body) {
    Reader in{body.data(), body.size()};
    CodeAttribute code;
    code.max_stack = uint16_t(in.u2());
    code.max_locals = uint16_t(in.u2());
    // The length is held against the rest of the body before anything is copied, so a false 4 GB
    // length fails without a large allocation.
    code.code = in.bytes(in.u4());
    uint32_t handlers = in.u2();
    for (uint32_t i = 0; i < handlers && !in.failed; ++i) {
        ExceptionEntry e;
        e.start_pc = uint16_t(in.u2());
        e.end_pc = uint16_t(in.u2());
        e.handler_pc = uint16_t(in.u2());
        e.catch_type = uint16_t(in.u2());
        code.exceptions.push_back(e);
    }
    uint32_t count = in.u2();
    for (uint32_t i = 0; i < count && !in.failed; ++i) {
        Attribute a;
        a.name_index = uint16_t(in.u2());
        a.body = in.bytes(in.u4());
        code.attributes.push_back(std::move(a));
    }
    // Leftover bytes are refused as well, since the model has no place for them and write_code
    // would lose them.
    if (in.failed || in.at != body.size()) return std::nullopt;
    return code;
}

void write_attribute(Bytes& out, const Attribute& a) {
    append_u2(out, a.name_index);
    append_u4(out, uint32_t(a.body.size()));
    out.insert(out.end(), a.body.begin(), a.body.end());
}

// Lengths and counts come from the vectors themselves, so a mutator can resize code or lists
// without updating any field. The two list counts are written as 16 bits, so neither list may
// exceed 65535 entries.
Bytes write_code(const CodeAttribute& code) {
    Bytes out;
    append_u2(out, code.max_stack);
    append_u2(out, code.max_locals);
    append_u4(out, uint32_t(code.code.size()));
    out.insert(out.end(), code.code.begin(), code.code.end());
    append_u2(out, uint32_t(code.exceptions.size()));
    for (const auto& e : code.exceptions) {
        append_u2(out, e.start_pc);
        append_u2(out, e.end_pc);
        append_u2(out, e.handler_pc);
        append_u2(out, e.catch_type);
    }
    append_u2(out, uint32_t(code.attributes.size()));
    for (const auto& a : code.attributes) write_attribute(out, a);
    return out;
}

}  // namespace

// Returns the first match when a text occurs more than once. 0 means not found, as index 0 never
// names a pool entry.
uint16_t ClassModel::utf8_index(const std::string& text) const {
    for (size_t i = 1; i < utf8.size(); ++i)
        if (utf8[i] == text) return uint16_t(i);
    return 0;
}

std::string ClassModel::utf8_text(uint16_t index) const {
    return index < utf8.size() ? utf8[index] : std::string();
}

// Returns the index of text, adding an entry if there is none, or 0 if the pool is nearly full or
// the text too long for its 16-bit length. The bytes in head, pool_end and utf8 must change
// together, or later insertions land in the wrong place.
uint16_t ClassModel::ensure_utf8(const std::string& text) {
    if (uint16_t index = utf8_index(text)) return index;
    if (utf8.size() >= 0xff00 || text.size() > 0xffff) return 0;
    Bytes entry = {1};
    append_u2(entry, uint32_t(text.size()));
    entry.insert(entry.end(), text.begin(), text.end());
    // Going in behind the last entry leaves all existing indices valid. "Code" would add 7 bytes:
    // the tag, two length bytes and four characters.
    head.insert(head.begin() + std::ptrdiff_t(pool_end), entry.begin(), entry.end());
    pool_end += entry.size();
    utf8.push_back(text);
    // The pool count sits at offset 8, behind the magic and versions, and includes the unused slot
    // 0: a count of 20 becomes 21 and the new entry gets index 20.
    put_u2(head, 8, uint32_t(utf8.size()));
    return uint16_t(utf8.size() - 1);
}

// Splits the class into three parts: head, raw up to the end of the fields; the methods, decoded;
// and tail, the raw class attributes, which are copied without being checked.
std::optional<ClassModel> parse_class(const uint8_t* data, size_t size) {
    Reader in{data, size};
    ClassModel model;
    if (in.u4() != 0xCAFEBABE) return std::nullopt;
    in.skip(4);
    if (!read_pool(in, model)) return std::nullopt;
    model.pool_end = in.at;
    in.skip(6);              // access_flags, this_class, super_class
    in.skip(2 * in.u2());    // interfaces
    uint32_t fields = in.u2();
    for (uint32_t i = 0; i < fields && !in.failed; ++i) {
        in.skip(6);
        skip_attributes(in);
    }
    if (in.failed) return std::nullopt;
    // Stops just before the method count, which write_class produces from methods.size().
    model.head.assign(data, data + in.at);

    uint32_t methods = in.u2();
    for (uint32_t i = 0; i < methods && !in.failed; ++i) {
        MethodEntry m;
        m.access_flags = uint16_t(in.u2());
        m.name_index = uint16_t(in.u2());
        m.descriptor_index = uint16_t(in.u2());
        uint32_t count = in.u2();
        for (uint32_t a = 0; a < count && !in.failed; ++a) {
            MethodEntry::Item item;
            item.raw.name_index = uint16_t(in.u2());
            item.raw.body = in.bytes(in.u4());
            // By text, not by the first index: a pool may hold "Code" twice.
            if (!in.failed && model.utf8_text(item.raw.name_index) == "Code") {
                item.code = parse_code(item.raw.body);
                // A Code attribute that does not parse rejects the whole class instead of being
                // kept as raw bytes.
                if (!item.code) return std::nullopt;
            }
            m.attributes.push_back(std::move(item));
        }
        model.methods.push_back(std::move(m));
    }
    if (in.failed) return std::nullopt;
    model.tail.assign(data + in.at, data + size);
    return model;
}

// The inverse of parse_class: a model that was not changed gives back the input byte for byte.
Bytes write_class(const ClassModel& model) {
    Bytes out = model.head;
    append_u2(out, uint32_t(model.methods.size()));
    for (const auto& m : model.methods) {
        append_u2(out, m.access_flags);
        append_u2(out, m.name_index);
        append_u2(out, m.descriptor_index);
        append_u2(out, uint32_t(m.attributes.size()));
        for (const auto& item : m.attributes) {
            if (item.code) {
                // Once decoded, item.code is what counts and raw.body may be out of date; only the
                // name index is taken from raw.
                Attribute a{item.raw.name_index, write_code(*item.code)};
                write_attribute(out, a);
            } else {
                write_attribute(out, item.raw);
            }
        }
    }
    out.insert(out.end(), model.tail.begin(), model.tail.end());
    return out;
}

}  // namespace fuzz
