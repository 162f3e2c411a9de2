#include "synthetic_class.h"

#include <algorithm>

namespace bench {

namespace {

// The opcodes the generator writes, and those a rewrite adds.
enum Op : uint8_t {
    nop = 0x00,
    iconst_1 = 0x04,
    iconst_2 = 0x05,
    bipush = 0x10,
    sipush = 0x11,
    iload_0 = 0x1a,
    iload_1 = 0x1b,
    istore_1 = 0x3c,
    pop = 0x57,
    iadd = 0x60,
    ifeq = 0x99,
    goto_ = 0xa7,
    tableswitch = 0xaa,
    lookupswitch = 0xab,
    return_ = 0xb1,
    invokestatic = 0xb8,
    newarray = 0xbc,
    wide = 0xc4,
    goto_w = 0xc8,
    jsr_w = 0xc9,
};
constexpr uint8_t array_type_int = 10;

// Constant pool of the synthetic class.
constexpr uint16_t this_class_index = 2;
constexpr uint16_t super_class_index = 4;
// The indices depend on the order in which synthetic_class_file writes the pool entries, so change
// both together.
constexpr uint16_t method_name_index = 5;
constexpr uint16_t method_descriptor_index = 6;
constexpr uint16_t code_name_index = 7;
constexpr uint16_t called_method_index = 9;
// One more than the last index, 9, because the class file format counts the unused slot 0.
constexpr uint16_t pool_count = 10;

// A branch with a 16-bit offset reaches this far forward.
constexpr int32_t largest_short_distance = 32767;
// Bytes of tracker code inserted behind the cascade's array creation: dup
// and invokestatic.
constexpr int32_t newarray_tracker_bytes = 4;
// The array creation that makes room for the cascade: iconst_1, newarray, pop.
constexpr int32_t array_creation_bytes = 4;
constexpr int32_t array_creation_spacing = 256;
// A multiple of 4, so every generated switch has the same alignment and gets one byte of padding.
constexpr int32_t switch_unit = 128;

struct CodeWriter {
    std::vector<uint8_t> code;
    int32_t last_array = 0;  // where the last array creation ended

    int32_t at() const { return int32_t(code.size()); }
    int32_t since_array() const { return at() - last_array; }
    void u1(uint32_t v) { code.push_back(uint8_t(v)); }
    void u2(uint32_t v) { u1(v >> 8), u1(v); }
    void u4(uint32_t v) { u2(v >> 16), u2(v); }

    void array_creation() {
        u1(iconst_1), u1(newarray), u1(array_type_int), u1(pop);
        last_array = at();
    }

    // n bytes of plain instructions (loads, stores, arithmetic, a static
    // call), an array creation every 256 bytes, nops for what is left over.
    void filler(int32_t n) {
        struct Plain {
            uint8_t bytes[3];
            int32_t length;
        };
        static constexpr Plain cycle[] = {
            {{iload_0}, 1}, {{invokestatic, 0, called_method_index}, 3}, {{iload_1}, 1},
            {{bipush, 5}, 2}, {{iadd}, 1}, {{istore_1}, 1}, {{sipush, 1, 2}, 3}, {{pop}, 1},
        };
        int32_t end = at() + n;
        for (size_t k = 0; at() < end; ++k) {
            int32_t room = end - at();
            // The distance carries over from one filler call to the next, because last_array
            // belongs to the writer. A creation that is due waits until at least 4 bytes are left.
            if (since_array() >= array_creation_spacing && room >= array_creation_bytes) {
                array_creation();
                continue;
            }
            const Plain& p = cycle[k % std::size(cycle)];
            // An instruction is not cut short: filler(2) writes iload_0, finds no room for the
            // 3-byte call and ends with one nop. Callers rely on getting exactly n bytes, since
            // they fix their branch targets beforehand.
            if (p.length > room) {
                while (at() < end) u1(nop);
                break;
            }
            for (int32_t b = 0; b < p.length; ++b) u1(p.bytes[b]);
        }
    }
};

// A branch_every other than 0 or 3 must be at least 4, the size of iload_0 plus ifeq.
std::vector<uint8_t> short_branch_code(const SyntheticMethod& m) {
    CodeWriter w;
    int32_t body = m.code_length - 1;  // the final return
    int32_t unit = m.branch_every;
    if (unit == 0) {
        w.filler(body);
    } else {
        while (w.at() + unit <= body) {
            int32_t next = w.at() + unit;
            if (unit == 3) {
                w.u1(goto_), w.u2(3);
            } else {
                w.u1(iload_0);
                // Offsets count from the branch opcode, which has just been written at at() - 1.
                // In the first unit of 12 bytes ifeq lies at 1 and next is 12, so the offset is
                // 11.
                w.u1(ifeq), w.u2(uint32_t(next - (w.at() - 1)));
            }
            w.filler(next - w.at());
            // Units of 3 and 6 bytes leave filler 0 and 2 bytes, too few for an array creation, so
            // it goes between units here. The next unit then starts 4 bytes later, and its target
            // follows because next is computed from at().
            if (w.since_array() >= array_creation_spacing && w.at() + array_creation_bytes <= body)
                w.array_creation();
        }
        w.filler(body - w.at());
    }
    w.u1(return_);
    return w.code;
}

std::vector<uint8_t> switch_code(const SyntheticMethod& m) {
    CodeWriter w;
    int32_t body = m.code_length - 1;
    while (w.at() + switch_unit <= body) {
        int32_t next = w.at() + switch_unit;
        w.u1(return_);
        w.u1(iload_0);
        int32_t opcode_at = w.at();
        w.u1(tableswitch);
        while (w.at() % 4 != 0) w.u1(0);
        // Switch offsets count from the opcode, not from the padded operands. The opcode sits 2
        // bytes into the unit, so this is 128 - 2 = 126.
        uint32_t to_next = uint32_t(next - opcode_at);
        w.u4(to_next);                      // default
        w.u4(0), w.u4(3);                   // low, high
        // One target for each value from low to high. The operands end 32 bytes into the unit, and
        // filler takes the other 96.
        for (int i = 0; i < 4; ++i) w.u4(to_next);
        w.filler(next - w.at());
    }
    w.filler(body - w.at());
    w.u1(return_);
    return w.code;
}

// Where goto i of a cascade of n lands.
int32_t cascade_target(int32_t n, int32_t i) {
    return largest_short_distance + 3 - newarray_tracker_bytes - 2 * n + 5 * i;
}

// n gotos at offsets 3i and the array creation behind them. Once that array
// creation has received its tracker, goto i is 2 bytes short of overflowing
// for every goto behind it that has not widened yet: the last goes first,
// then each one in front.
void write_cascade(CodeWriter& w, int32_t n) {
    for (int32_t i = 0; i < n; ++i) w.u1(goto_), w.u2(uint32_t(cascade_target(n, i) - 3 * i));
    w.array_creation();
}

// Nops up to the final return of a method of code_length bytes, and the return.
void finish_with_return(CodeWriter& w, int32_t code_length) {
    while (w.at() < code_length - 1) w.u1(nop);
    w.u1(return_);
}

// The cascade alone.
std::vector<uint8_t> cascade_code(const SyntheticMethod& m) {
    CodeWriter w;
    write_cascade(w, m.widenings);
    finish_with_return(w, m.code_length);
    return w.code;
}

// The cascade, then m.starved gotos that each reach 32767 - (j % 4) bytes
// forward, into the nops behind them.
std::vector<uint8_t> starved_cascade_code(const SyntheticMethod& m) {
    CodeWriter w;
    write_cascade(w, m.widenings);
    for (int32_t j = 0; j < m.starved; ++j) w.u1(goto_), w.u2(uint32_t(largest_short_distance - j % 4));
    finish_with_return(w, m.code_length);
    return w.code;
}

// The cascade, then tableswitches (each behind an iload_0, to the
// instruction behind it) up to the cascade's first target.
std::vector<uint8_t> switched_cascade_code(const SyntheticMethod& m) {
    CodeWriter w;
    write_cascade(w, m.widenings);
    int32_t first_target = cascade_target(m.widenings, 0);
    constexpr int32_t longest_switch = 1 + 1 + 3 + 16;  // iload_0, opcode, padding, default, low, high, one offset
    while (w.at() + longest_switch < first_target) {
        w.u1(iload_0);
        int32_t opcode_at = w.at();
        w.u1(tableswitch);
        while (w.at() % 4 != 0) w.u1(0);
        uint32_t to_next = uint32_t(w.at() + 16 - opcode_at);
        w.u4(to_next), w.u4(0), w.u4(0), w.u4(to_next);
    }
    finish_with_return(w, m.code_length);
    return w.code;
}

// The most cascading gotos that fit in a code length; 0 below the length at
// which a branch can overflow at all.
int32_t cascade_size(int32_t code_length) {
    // The first target must lie behind the array creation, the last in front
    // of the final return.
    int32_t by_first = (largest_short_distance + 3 - newarray_tracker_bytes - array_creation_bytes) / 5;
    // The last target is 32761 + 3n and may be at most code_length - 2, the last nop. A length of
    // 34816 gives 2053 / 3 = 684; 65535 gives 10924, which by_first holds down to 6552.
    int32_t by_last = (code_length - 2 - (largest_short_distance - 6)) / 3;
    return std::max(0, std::min(by_first, by_last));
}

void put_u1(std::vector<uint8_t>& out, uint32_t v) { out.push_back(uint8_t(v)); }
void put_u2(std::vector<uint8_t>& out, uint32_t v) { put_u1(out, v >> 8), put_u1(out, v); }
void put_u4(std::vector<uint8_t>& out, uint32_t v) { put_u2(out, v >> 16), put_u2(out, v); }
void put_utf8(std::vector<uint8_t>& out, const std::string& text) {
    put_u1(out, 1);
    put_u2(out, uint32_t(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

uint32_t read_u2(const uint8_t* at) { return (uint32_t(at[0]) << 8) | at[1]; }
uint32_t read_u4(const uint8_t* at) { return (read_u2(at) << 16) | read_u2(at + 2); }

// Length of the instruction at p, switches and wide included; 0 when it runs
// past the code.
size_t instruction_length(const std::vector<uint8_t>& code, size_t p) {
    static constexpr struct {
        uint8_t first, last, length;
    } ranges[] = {
        {0x10, 0x10, 2}, {0x11, 0x11, 3}, {0x12, 0x12, 2}, {0x13, 0x14, 3}, {0x15, 0x19, 2},
        {0x36, 0x3a, 2}, {0x84, 0x84, 3}, {0x99, 0xa8, 3}, {0xa9, 0xa9, 2}, {0xb2, 0xb8, 3},
        {0xb9, 0xba, 5}, {0xbb, 0xbb, 3}, {0xbc, 0xbc, 2}, {0xbd, 0xbd, 3}, {0xc0, 0xc1, 3},
        {0xc5, 0xc5, 4}, {0xc6, 0xc7, 3}, {0xc8, 0xc9, 5},
    };
    uint8_t op = code[p];
    size_t length = 1;
    if (op == tableswitch || op == lookupswitch) {
        // Operands start at the next multiple of 4 counted from the start of the code, so code
        // must be the whole method and not a slice. An opcode at 130 gives 132.
        size_t fields = p + 1 + (3 - (p & 3));
        if (fields + 12 > code.size()) return 0;
        // Default, low and high take 12 bytes and each case 4: a switch at 130 with cases 0 to 3
        // has 2 + 12 + 16 = 30 bytes. The subtraction is done in 64 bits because high - low need
        // not fit in 32.
        if (op == tableswitch)
            length = fields - p + 12 + 4 * size_t(int64_t(int32_t(read_u4(&code[fields + 8]))) -
                                                   int32_t(read_u4(&code[fields + 4])) + 1);
        else
            length = fields - p + 8 + 8 * size_t(read_u4(&code[fields + 4]));
    } else if (op == wide) {
        // A wide iinc (0x84) has 6 bytes, the other forms 4. A wide in the last byte gets 4 too
        // and then fails the bounds check at the end.
        length = p + 1 < code.size() && code[p + 1] == 0x84 ? 6 : 4;
    } else {
        // Opcodes in none of the ranges keep the length 1.
        for (const auto& r : ranges)
            if (op >= r.first && op <= r.last) length = r.length;
    }
    return p + length <= code.size() ? length : 0;
}

}  // namespace

std::vector<uint8_t> synthetic_code(const SyntheticMethod& method) {
    switch (method.shape) {
        case CodeShape::short_branches: return short_branch_code(method);
        case CodeShape::switches: return switch_code(method);
        case CodeShape::widening_cascade: return cascade_code(method);
        case CodeShape::starved_cascade: return starved_cascade_code(method);
        case CodeShape::switched_cascade: return switched_cascade_code(method);
    }
    return {};
}

std::vector<uint8_t> synthetic_class_file(const SyntheticMethod& method) {
    std::vector<uint8_t> code = synthetic_code(method);
    std::vector<uint8_t> out;
    put_u4(out, 0xCAFEBABE);
    put_u2(out, 0), put_u2(out, 49);
    put_u2(out, pool_count);
    put_utf8(out, synthetic_class_name);                    // 1
    put_u1(out, 7), put_u2(out, 1);                         // 2 Class
    put_utf8(out, "java/lang/Object");                      // 3
    put_u1(out, 7), put_u2(out, 3);                         // 4 Class
    put_utf8(out, "run");                                   // 5
    put_utf8(out, "(I)V");                                  // 6
    put_utf8(out, "Code");                                  // 7
    put_u1(out, 12), put_u2(out, 5), put_u2(out, 6);        // 8 NameAndType
    put_u1(out, 10), put_u2(out, 2), put_u2(out, 8);        // 9 Methodref
    put_u2(out, 0x0021);                                    // public, super
    put_u2(out, this_class_index), put_u2(out, super_class_index);
    put_u2(out, 0);                                         // interfaces
    put_u2(out, 0);                                         // fields
    put_u2(out, 1);                                         // methods
    put_u2(out, 0x0009);                                    // public static
    put_u2(out, method_name_index), put_u2(out, method_descriptor_index);
    put_u2(out, 1);
    put_u2(out, code_name_index);
    // The 12 bytes are max_stack, max_locals, the code length and the two counts behind the code:
    // 2 + 2 + 4 + 2 + 2.
    put_u4(out, uint32_t(12 + code.size()));
    put_u2(out, 4), put_u2(out, 2);                         // max_stack, max_locals
    put_u4(out, uint32_t(code.size()));
    out.insert(out.end(), code.begin(), code.end());
    put_u2(out, 0), put_u2(out, 0);                         // exceptions, attributes
    put_u2(out, 0);                                         // class attributes
    return out;
}

std::vector<SyntheticMethod> growth_study_methods() {
    static constexpr int32_t lengths[] = {1024, 2048, 4096, 8192, 16384, 32768, 65535};
    static constexpr struct {
        int32_t every;
        const char* family;
    } densities[] = {
        {0, "no branches"},
        {32, "branch per 32 B"},
        {12, "branch per 12 B"},
        {6, "branch per 6 B"},
        {3, "only gotos"},
    };
    std::vector<SyntheticMethod> methods;
    for (const auto& d : densities)
        for (int32_t length : lengths)
            methods.push_back({d.family, std::string(d.family) + " " + std::to_string(length),
                               CodeShape::short_branches, length, d.every, 0});
    for (int32_t length : lengths)
        methods.push_back({"switch per 128 B", "switch per 128 B " + std::to_string(length),
                           CodeShape::switches, length, 0, 0});
    static constexpr int32_t cascade_lengths[] = {34816, 36864, 40960, 45056, 49152,
                                                  53248, 57344, 61440, 65535};
    for (int32_t length : cascade_lengths)
        methods.push_back({"widening cascade", "widening cascade " + std::to_string(length),
                           CodeShape::widening_cascade, length, 0, cascade_size(length)});
    // Gotos behind the cascade's array creation, in front of the cascade's
    // first target, whose own targets lie in front of the final return.
    for (int32_t length : {49152, 65535}) {
        int32_t widenings = cascade_size(length) / 2;
        int32_t first = 3 * widenings + array_creation_bytes;
        int32_t first_target = cascade_target(widenings, 0);
        int32_t starved = std::min(first_target - first, length - 2 - largest_short_distance - first) / 3 - 1;
        methods.push_back({"starved cascade", "starved cascade " + std::to_string(length),
                           CodeShape::starved_cascade, length, 0, widenings, starved});
    }
    for (int32_t length : {49152, 65535})
        methods.push_back({"switched cascade", "switched cascade " + std::to_string(length),
                           CodeShape::switched_cascade, length, 0, cascade_size(length) / 3});
    return methods;
}

std::vector<uint8_t> first_method_code(const uint8_t* image, size_t length) {
    // Bytes that follow the tag, indexed by tag. A 0 makes the walk give up, except for tag 1,
    // whose length varies and is read from the entry.
    static constexpr uint8_t pool_entry_bytes[19] = {0, 0, 0, 4, 4, 8, 8, 2, 2, 4, 4, 4, 4, 0, 0, 3, 2, 0, 4};
    size_t p = 8;
    // The steps below may move p past the end; the next call of has then fails before anything is
    // read there.
    auto has = [&](size_t n) { return p + n <= length; };
    if (!has(2)) return {};
    uint32_t count = read_u2(image + p);
    p += 2;
    for (uint32_t i = 1; i < count; ++i) {
        if (!has(3)) return {};
        uint8_t tag = image[p];
        if (tag == 1) {
            p += 3 + read_u2(image + p + 1);
        } else if (tag < sizeof pool_entry_bytes && pool_entry_bytes[tag]) {
            p += 1 + pool_entry_bytes[tag];
            // A long or double takes up two pool indices, so the one after it has no entry to
            // read.
            if (tag == 5 || tag == 6) ++i;
        } else {
            return {};
        }
    }
    p += 6;  // access, this, super
    if (!has(2)) return {};
    p += 2 + 2 * size_t(read_u2(image + p));  // interfaces
    if (!has(2) || read_u2(image + p) != 0) return {};  // the synthetic classes have no fields
    p += 2;
    if (!has(2) || read_u2(image + p) == 0) return {};
    p += 2 + 6;  // methods_count; access, name, descriptor
    // Covers all that is read before the code itself: the attribute count, the attribute's name
    // and length, then max_stack, max_locals and the code length.
    if (!has(2 + 6 + 8)) return {};
    // The first attribute is taken to be Code without a look at its name, as in the layout
    // synthetic_class_file writes.
    p += 2 + 6;  // attributes_count; the Code attribute's name and length
    uint32_t code_length = read_u4(image + p + 4);
    p += 8;
    if (!has(code_length)) return {};
    return std::vector<uint8_t>(image + p, image + p + code_length);
}

int32_t count_wide_jumps(const std::vector<uint8_t>& code) {
    int32_t count = 0;
    // Going by whole instructions keeps operand bytes that happen to equal goto_w or jsr_w out of
    // the count.
    for (size_t p = 0; p < code.size();) {
        size_t length = instruction_length(code, p);
        // A length of 0 would leave p where it is and loop forever; the count up to this point is
        // returned instead.
        if (length == 0) break;
        if (code[p] == goto_w || code[p] == jsr_w) ++count;
        p += length;
    }
    return count;
}

}  // namespace bench
