/*
 * Locates the code offsets in the body of a type annotation attribute and builds random bodies of
 * the same layout. Reading goes through a cursor whose failure flag sticks, so a truncated body
 * yields zeros until a loop or the final test notices. Element values hold no offsets and are only
 * passed over, with a stack on the heap instead of recursion. Building draws its choices from the
 * caller's generator, and some of its bodies are meant to be refused by the reading half, so both
 * must agree on the layout.
 */
#include "type_annotation_shape.h"

namespace fuzz {

namespace {

// Reads a body with every access held against its end.
struct Reader {
    const Bytes& body;
    size_t position = 0;
    bool failed = false;

    bool has(size_t n) {
        // position never passes the end, so the subtraction cannot wrap, while position + n could.
        // Once failed is set it stays set, and position no longer moves.
        if (failed || n > body.size() - position) failed = true;
        return !failed;
    }
    uint32_t u1() { return has(1) ? body[position++] : 0; }
    uint32_t u2() {
        if (!has(2)) return 0;
        position += 2;
        return get_u2(body, position - 2);
    }
    void skip(size_t n) {
        if (has(n)) position += n;
    }
};

bool skip_element_value_pairs(Reader& r) {
    struct Level {
        uint32_t remaining;
        bool named;
    };
    // Each level is a list still being read: pairs of an annotation (named, a u2 name before each
    // value) or the bare values of an array. Empty lists are not pushed, since counting down from
    // 0 would wrap.
    std::vector<Level> pending;
    if (uint32_t pairs = r.u2()) pending.push_back({pairs, true});
    while (!pending.empty() && !r.failed) {
        // named is copied first because the level is popped as soon as its last value begins; a
        // list nested in that value then takes its place on the stack.
        bool named = pending.back().named;
        if (--pending.back().remaining == 0) pending.pop_back();
        if (named) r.skip(2);
        // A failed read gives 0, which is no tag, and so ends in the default case.
        switch (r.u1()) {
            case 'B': case 'C': case 'D': case 'F': case 'I': case 'J': case 'S': case 'Z':
            case 's': case 'c':
                r.skip(2);
                break;
            case 'e':
                r.skip(4);
                break;
            case '@':
                r.skip(2);
                if (uint32_t n = r.u2()) pending.push_back({n, true});
                break;
            case '[':
                if (uint32_t n = r.u2()) pending.push_back({n, false});
                break;
            default:
                return false;
        }
    }
    return !r.failed;
}

size_t pick(std::minstd_rand& random, size_t n) {
    // The bounds are inclusive, hence n - 1; an n of 0 is answered apart because n - 1 would wrap.
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random);
}

// Element values: constants, enums, classes, annotations and arrays, up to
// `depth` levels of nesting.
void append_element_value(Bytes& out, std::minstd_rand& random, int depth) {
    static const uint8_t constants[] = {'B', 'C', 'D', 'F', 'I', 'J', 'S', 'Z', 's', 'c'};
    // At depth 0 only constants are left to choose, which ends the recursion.
    switch (depth > 0 ? pick(random, 4) : 0) {
        case 0:
            out.push_back(constants[pick(random, sizeof constants)]);
            append_u2(out, 1);
            break;
        case 1:
            out.push_back('e');
            append_u2(out, 1);
            append_u2(out, 1);
            break;
        case 2: {
            out.push_back('@');
            append_u2(out, 1);
            size_t n = pick(random, 3);
            append_u2(out, uint32_t(n));
            for (size_t i = 0; i < n; ++i) {
                append_u2(out, 1);
                append_element_value(out, random, depth - 1);
            }
            break;
        }
        default: {
            out.push_back('[');
            size_t n = pick(random, 3);
            append_u2(out, uint32_t(n));
            for (size_t i = 0; i < n; ++i) append_element_value(out, random, depth - 1);
            break;
        }
    }
}

// Arrays of two values nested `depth` deep, written without recursion.
void append_deep_element_value(Bytes& out, size_t depth) {
    for (size_t level = 0; level < depth; ++level) {
        out.push_back('[');
        append_u2(out, 2);
    }
    // Depth 2 writes two array headers and three constants: two fill the inner array, one
    // completes the outer. As each array still awaits its second value, skip_element_value_pairs
    // has to keep every level pending.
    for (size_t level = 0; level <= depth; ++level) {
        out.push_back('I');
        append_u2(out, 1);
    }
}

}  // namespace

bool is_type_annotations(const std::string& attribute_name) {
    return attribute_name == "RuntimeVisibleTypeAnnotations" || attribute_name == "RuntimeInvisibleTypeAnnotations";
}

// Offsets are appended as they are found, so after a false return the vector may hold some from
// the readable part.
bool read_annotation_offsets(const Bytes& body, std::vector<AnnotationOffset>& offsets) {
    Reader r{body};
    uint32_t count = r.u2();
    for (uint32_t i = 0; i < count && !r.failed; ++i) {
        uint32_t target = r.u1();
        if (target == 0x40 || target == 0x41) {
            uint32_t ranges = r.u2();
            for (uint32_t k = 0; k < ranges && r.has(6); ++k) {
                // An entry is start, length and a variable index, two bytes each. In the first
                // annotation the first entry starts at 5 (count 2, target 1, range count 2), with
                // its length at 7.
                offsets.push_back({r.position, r.position + 2});
                r.skip(6);
            }
        } else if (target == 0x42) {
            r.skip(2);
        } else if (target >= 0x43 && target <= 0x4b) {
            // A length_at of 0 can serve as the mark for a lone offset, since the annotation count
            // occupies the start of the body.
            if (r.has(2)) offsets.push_back({r.position, 0});
            // Targets from 0x47 on carry one more byte after the offset.
            r.skip(target >= 0x47 ? 3 : 2);
        } else {
            return false;
        }
        r.skip(2 * r.u1());  // type_path
        r.skip(2);           // type_index
        if (!skip_element_value_pairs(r)) return false;
    }
    return !r.failed && r.position == body.size();
}

Bytes make_type_annotations(const std::vector<size_t>& starts, size_t code_length, std::minstd_rand& random) {
    auto offset = [&]() -> uint32_t {
        // One draw in eight gives the end of the code, one in eight lies 1 or 2 past it, and the
        // rest hit an instruction start.
        switch (pick(random, 8)) {
            case 0: return uint32_t(code_length);
            case 1: return uint32_t(code_length + 1 + pick(random, 2));
            default: return starts.empty() ? 0 : uint32_t(starts[pick(random, starts.size())]);
        }
    };
    Bytes body;
    size_t count = 1 + pick(random, 5);
    append_u2(body, uint32_t(count));
    for (size_t i = 0; i < count; ++i) {
        uint8_t target = uint8_t(0x40 + pick(random, 12));
        if (pick(random, 40) == 0) target = uint8_t(pick(random, 256));  // mostly unreadable
        body.push_back(target);
        if (target == 0x40 || target == 0x41) {
            size_t ranges = pick(random, 4);
            append_u2(body, uint32_t(ranges));
            for (size_t k = 0; k < ranges; ++k) {
                uint32_t start = offset();
                uint32_t end = offset();
                // The swap keeps the length from going below 0: draws of 9 and 4 become start 4,
                // length 5.
                if (end < start) std::swap(start, end);
                append_u2(body, start);
                append_u2(body, end - start);
                append_u2(body, uint32_t(pick(random, 4)));
            }
        } else if (target == 0x42) {
            append_u2(body, uint32_t(pick(random, 3)));
        } else {
            append_u2(body, offset());
            if (target >= 0x47) body.push_back(uint8_t(pick(random, 3)));
        }
        size_t path = pick(random, 3);
        body.push_back(uint8_t(path));
        for (size_t k = 0; k < 2 * path; ++k) body.push_back(uint8_t(pick(random, 4)));
        append_u2(body, 1);  // type_index
        size_t pairs = pick(random, 3);
        append_u2(body, uint32_t(pairs));
        for (size_t k = 0; k < pairs; ++k) {
            append_u2(body, 1);
            if (pick(random, 16) == 0)
                append_deep_element_value(body, 1000 + pick(random, 20000));
            else
                append_element_value(body, random, 3);
        }
    }
    if (pick(random, 16) == 0) body.push_back(0);  // a byte left over
    return body;
}

}  // namespace fuzz
