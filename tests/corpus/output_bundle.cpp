/*
 * Writes, reads back and compares bundles of per-class results. The writer gathers the whole
 * bundle in memory and hands it to write_file in one call; read_bundle loads a file and walks it
 * with a BundleReader, which checks the remaining length before it hands out a field.
 * compare_bundles loads both files through read_bundle and pairs the records by position. Writer
 * and reader must agree on field order and widths, so a change to one needs the same change in the
 * other.
 */
#include "output_bundle.h"

#include <cstdio>

#include "corpus_listing.h"

namespace vlxcorpus {

namespace {

const std::string bundle_magic = "VLXBUNDLE1\n";
constexpr int differences_shown = 20;

// Least significant byte first: 0x0102 goes out as 02 01 00 00, which read_u4 puts together again.
void append_u4(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

void append_bytes(std::vector<uint8_t>& out, const void* bytes, size_t length) {
    const auto* begin = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), begin, begin + length);
}

// Reads the bundle's fields in order, refusing to pass the end of the file.
struct BundleReader {
    const std::vector<uint8_t>& bytes;
    size_t position = 0;

    // Subtracting avoids the overflow that position + n could run into with a huge length. It
    // relies on position never exceeding the size, which holds because both read methods advance
    // only after this check.
    bool has(size_t n) const { return n <= bytes.size() - position; }
    bool read_u4(uint32_t* value) {
        if (!has(4)) return false;
        *value = 0;
        // The byte is widened to uint32_t first; as a promoted int, a value of 0x80 or more
        // shifted by 24 would reach the sign bit.
        for (int i = 0; i < 4; ++i) *value |= uint32_t(bytes[position + i]) << (8 * i);
        position += 4;
        return true;
    }
    // Hands out a pointer into the loaded bytes without copying, so it is valid only while that
    // vector stays unchanged.
    bool read_block(size_t n, const uint8_t** begin) {
        if (!has(n)) return false;
        *begin = bytes.data() + position;
        position += n;
        return true;
    }
};

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::unchanged: return "unchanged";
        case Outcome::rewritten: return "rewritten";
        case Outcome::failed: return "failed";
    }
    return "?";
}

std::string describe(const BundleRecord& record) {
    return std::string(outcome_name(record.outcome)) + ", " +
           std::to_string(record.payload.size()) + " bytes";
}

// Offset of the first byte in which the payloads differ.
size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // If one payload is a prefix of the other, the result is the shorter length: {1, 2} against
    // {1, 2, 3} gives 2.
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

bool write_bundle(const std::filesystem::path& path, const std::vector<BundleRecord>& records) {
    std::vector<uint8_t> out;
    append_bytes(out, bundle_magic.data(), bundle_magic.size());
    for (const BundleRecord& record : records) {
        append_u4(out, uint32_t(record.relative_path.size()));
        append_bytes(out, record.relative_path.data(), record.relative_path.size());
        append_u4(out, uint32_t(record.outcome));
        append_u4(out, uint32_t(record.payload.size()));
        append_bytes(out, record.payload.data(), record.payload.size());
    }
    return write_file(path, out.data(), out.size());
}

bool read_bundle(const std::filesystem::path& path, std::vector<BundleRecord>* records,
                 std::string* error) {
    std::vector<uint8_t> bytes;
    if (!read_file(path, &bytes)) {
        *error = "cannot read " + path.string();
        return false;
    }
    BundleReader reader{bytes};
    const uint8_t* magic = nullptr;
    if (!reader.read_block(bundle_magic.size(), &magic) ||
        std::string(reinterpret_cast<const char*>(magic), bundle_magic.size()) != bundle_magic) {
        *error = path.string() + " is not a bundle";
        return false;
    }
    while (reader.position < bytes.size()) {
        BundleRecord record;
        uint32_t path_length = 0, outcome = 0, payload_length = 0;
        const uint8_t* path_bytes = nullptr;
        const uint8_t* payload = nullptr;
        // The || chain stops at the first failure, so a length is used only after it was read. The
        // outcome is range-checked here because the cast below would accept a number with no
        // enumerator.
        if (!reader.read_u4(&path_length) || !reader.read_block(path_length, &path_bytes) ||
            !reader.read_u4(&outcome) || outcome > uint32_t(Outcome::failed) ||
            !reader.read_u4(&payload_length) || !reader.read_block(payload_length, &payload)) {
            *error = path.string() + " ends inside a record";
            return false;
        }
        record.relative_path.assign(reinterpret_cast<const char*>(path_bytes), path_length);
        record.outcome = Outcome(outcome);
        record.payload.assign(payload, payload + payload_length);
        records->push_back(std::move(record));
    }
    return true;
}

bool compare_bundles(const std::filesystem::path& expected, const std::filesystem::path& actual) {
    std::vector<BundleRecord> want, got;
    std::string error;
    if (!read_bundle(expected, &want, &error) || !read_bundle(actual, &got, &error)) {
        std::printf("%s\n", error.c_str());
        return false;
    }
    // Records are paired by index, not by path, so one record missing from the middle shifts the
    // partners of those behind it.
    size_t common = want.size() < got.size() ? want.size() : got.size();
    size_t identical = 0, differing = 0;
    for (size_t i = 0; i < common; ++i) {
        const BundleRecord& a = want[i];
        const BundleRecord& b = got[i];
        if (a.relative_path == b.relative_path && a.outcome == b.outcome &&
            a.payload == b.payload) {
            ++identical;
            continue;
        }
        // Counting goes on after the 20th difference; only the detail lines stop.
        if (++differing <= differences_shown) {
            if (a.relative_path != b.relative_path)
                std::printf("record %zu: %s against %s\n", i, a.relative_path.c_str(),
                            b.relative_path.c_str());
            else
                std::printf("%s: %s against %s, first difference at byte %zu\n",
                            a.relative_path.c_str(), describe(a).c_str(), describe(b).c_str(),
                            first_difference(a.payload, b.payload));
        }
    }
    if (want.size() != got.size())
        std::printf("%s holds %zu records, %s holds %zu\n", expected.string().c_str(), want.size(),
                    actual.string().c_str(), got.size());
    std::printf("agreement: %zu classes compared, %zu identical, %zu differ\n", common, identical,
                differing);
    // Two bundles without records do not count as agreeing, so an empty comparison cannot pass.
    return differing == 0 && want.size() == got.size() && common > 0;
}

}  // namespace vlxcorpus
