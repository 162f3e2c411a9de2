#include "walk_floor.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "instruction_length.h"
#include "timing.h"

namespace bench {

namespace {

// Operand bytes behind each constant-pool tag; 0 for a tag not walked.
constexpr uint8_t operand_sizes[] = {0, 2, 0, 4, 4, 8, 8, 2, 2, 4, 4, 4, 4, 0, 0, 3, 2, 0, 4};
constexpr uint32_t tag_utf8 = 1, tag_long = 5, tag_double = 6;

struct Walk {
    const uint8_t* image;
    size_t length;
    size_t position = 0;
    bool broken = false;

    bool has(size_t n) {
        if (n <= length - position) return true;
        broken = true;
        return false;
    }
    uint32_t u2_at(size_t at) const { return (uint32_t(image[at]) << 8) | image[at + 1]; }
    uint32_t u4_at(size_t at) const { return (u2_at(at) << 16) | u2_at(at + 2); }
    uint32_t u2() {
        if (!has(2)) return 0;
        position += 2;
        return u2_at(position - 2);
    }
    uint32_t u4() {
        if (!has(4)) return 0;
        position += 4;
        return u4_at(position - 4);
    }
    void skip(size_t n) {
        if (has(n)) position += n;
    }
};

// Input position of every constant-pool entry, by pool index; kept from one
// class to the next, so only its first count positions belong to the class.
struct EntryPositions {
    std::vector<uint32_t> positions = std::vector<uint32_t>(65536);
    uint32_t count = 0;
};

// Kept from one method to the next: one entry per code offset and one for the end.
struct Scratch {
    EntryPositions entries;
    std::vector<uint32_t> next_planned = std::vector<uint32_t>(65536 + 1);
};

void walk_pool(Walk& w, EntryPositions& entries) {
    entries.count = w.u2();
    uint32_t* positions = entries.positions.data();
    for (uint32_t i = 1; i < entries.count && !w.broken; ++i) {
        if (!w.has(1)) return;
        positions[i] = uint32_t(w.position);
        uint32_t tag = w.image[w.position++];
        uint32_t size = tag < sizeof operand_sizes ? operand_sizes[tag] : 0;
        if (size == 0) {
            w.broken = true;
            return;
        }
        if (tag == tag_utf8)
            w.skip(w.u2());
        else
            w.skip(size);
        if (tag == tag_long || tag == tag_double) {
            // Its second slot names no entry: position 0 holds the magic, no Utf8 tag.
            if (++i < entries.count) positions[i] = 0;
        }
    }
}

bool names_code(const Walk& w, const EntryPositions& entries, uint32_t index) {
    if (index == 0 || index >= entries.count) return false;
    size_t at = entries.positions[index];
    return w.image[at] == tag_utf8 && w.length - at >= 7 && w.u2_at(at + 1) == 4 &&
           std::memcmp(w.image + at + 3, "Code", 4) == 0;
}

// Lengths of the instructions that a rewrite only steps over: everything
// but returns, array creations, branches, switches and wide, which get 0.
constexpr std::array<uint8_t, 256> make_plain_lengths() {
    std::array<uint8_t, 256> lengths{};
    for (uint32_t op = 0; op <= vlx::last_opcode; ++op) {
        bool planned = vlx::is_return(op) || vlx::creates_array(op) || vlx::relocates(op) || op == vlx::op_wide;
        lengths[op] = planned ? 0 : vlx::opcode_lengths[op];
    }
    return lengths;
}
constexpr std::array<uint8_t, 256> plain_lengths = make_plain_lengths();

// The length of the switch at offset p (whose opcode is given), or 0 when it
// does not fit in the rest of the code.
uint32_t switch_length(const uint8_t* code, uint32_t p, uint32_t rest, uint32_t opcode) {
    uint32_t base = ((p + 4) & ~3u) - p;  // where the default lies, behind the padding
    if (rest < base + 12) return 0;
    auto s4 = [&](uint32_t at) {
        const uint8_t* b = code + p + at;
        return int32_t((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
    };
    bool table = opcode == vlx::op_tableswitch;
    int64_t entries = table ? int64_t(s4(base + 8)) - s4(base + 4) + 1 : int64_t(s4(base + 4)) * 2;
    int64_t size = int64_t(base) + (table ? 12 : 8) + 4 * entries;
    return entries < 0 || size > rest ? 0 : uint32_t(size);
}

// Finds every instruction a rewrite must look at, the way the library finds
// them: a scan from the end of the code leaves, for every offset, where the
// next such instruction lies, and the walk goes from one to the next. Returns
// how many it found, so that the scan is not optimised away.
uint32_t walk_code(const uint8_t* code, uint32_t code_length, std::vector<uint32_t>& next_planned) {
    uint32_t* next = next_planned.data();
    next[code_length] = code_length;
    for (int64_t o = int64_t(code_length) - 1; o >= 0; --o) {
        uint32_t length = plain_lengths[code[o]];
        uint32_t behind = uint32_t(o) + length;
        next[o] = length == 0 || behind > code_length ? uint32_t(o) : next[behind];
    }
    uint32_t found = 0;
    uint32_t p = next[0];
    while (p < code_length) {
        uint32_t opcode = code[p];
        uint32_t rest = code_length - p;
        uint32_t length = opcode <= vlx::last_opcode ? vlx::opcode_lengths[opcode] : 1;
        if (length == vlx::wide_marker)
            length = rest > 1 && code[p + 1] == vlx::op_iinc ? 6 : 4;
        else if (length == vlx::switch_marker)
            length = switch_length(code, p, rest, opcode);
        if (length == 0 || length > rest) break;
        ++found;
        p += length;
        if (p < code_length) p = next[p];
    }
    return found;
}

void walk_attributes(Walk& w, const EntryPositions& entries, std::vector<uint32_t>* next_planned, uint32_t* special) {
    uint32_t count = w.u2();
    for (uint32_t a = 0; a < count && !w.broken; ++a) {
        uint32_t name = w.u2();
        uint32_t length = w.u4();
        if (!w.has(length)) return;
        if (next_planned && length >= 12 && names_code(w, entries, name)) {
            uint32_t code_length = w.u4_at(w.position + 4);
            if (code_length <= length - 12 && code_length <= 0xffff)
                *special += walk_code(w.image + w.position + 8, code_length, *next_planned);
        }
        w.position += length;
    }
}

void walk_members(Walk& w, const EntryPositions& entries, std::vector<uint32_t>* next_planned,
                  uint32_t* special) {
    uint32_t count = w.u2();
    for (uint32_t m = 0; m < count && !w.broken; ++m) {
        w.skip(6);  // access_flags, name_index, descriptor_index
        walk_attributes(w, entries, next_planned, special);
    }
}

bool walk_one(const Corpus& corpus, const ClassImage& c, Scratch& scratch, uint64_t* specials) {
    EntryPositions& entries = scratch.entries;
    auto* buffer = static_cast<uint8_t*>(std::malloc(2 * size_t(c.length)));
    if (!buffer) std::abort();
    Walk w{corpus.image(c), size_t(c.length)};
    uint32_t special = 0;
    w.skip(8);  // magic and versions
    walk_pool(w, entries);
    // The pool reaches the new buffer as one block, as it does in a rewrite.
    std::memcpy(buffer, w.image, w.position);
    size_t pool_end = w.position;
    w.skip(6);  // access_flags, this_class, super_class
    w.skip(2 * size_t(w.u2()));  // interfaces
    walk_members(w, entries, nullptr, &special);
    walk_members(w, entries, &scratch.next_planned, &special);
    walk_attributes(w, entries, nullptr, &special);
    std::memcpy(buffer + pool_end, w.image + pool_end, w.length - pool_end);
    *specials += special;
    keep(buffer);
    std::free(buffer);
    return !w.broken;
}

}  // namespace

double walk_pass(const Corpus& corpus, size_t* broken) {
    Scratch scratch;
    uint64_t specials = 0;
    *broken = 0;
    Clock::time_point start = Clock::now();
    for (const ClassImage& c : corpus.classes)
        if (!walk_one(corpus, c, scratch, &specials)) *broken += 1;
    double seconds = seconds_since(start);
    keep(&specials);
    return seconds;
}

void walk_classes(const Corpus& corpus, const std::vector<size_t>& share) {
    thread_local Scratch scratch;
    uint64_t specials = 0;
    for (size_t index : share) walk_one(corpus, corpus.classes[index], scratch, &specials);
    keep(&specials);
}

}  // namespace bench
