// A bundle holds the outcome of every class of a corpus run in one file, in
// the run's order, so that two runs (the native one and the Windows one under
// Wine) can be compared byte for byte without thousands of small files.
// Layout, all integers little-endian u4:
//   "VLXBUNDLE1\n", then per class: path length, path, outcome, payload
//   length, payload (the new image, the fatal message, or nothing).
#ifndef VLXCORPUS_OUTPUT_BUNDLE_H
#define VLXCORPUS_OUTPUT_BUNDLE_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vlxcorpus {

enum class Outcome : uint32_t {
    unchanged = 0,  // the library handed back nothing
    rewritten = 1,  // payload: the new class image
    failed = 2,     // payload: why (fatal message, wrong name, ...)
};

struct BundleRecord {
    std::string relative_path;
    Outcome outcome = Outcome::unchanged;
    std::vector<uint8_t> payload;
};

bool write_bundle(const std::filesystem::path& path, const std::vector<BundleRecord>& records);
// False (with *error set) for a file that is missing or not a whole bundle.
bool read_bundle(const std::filesystem::path& path, std::vector<BundleRecord>* records,
                 std::string* error);

// Compares two bundles record by record; prints the first differences and a
// summary line. Returns true when both hold the same records, byte for byte.
bool compare_bundles(const std::filesystem::path& expected, const std::filesystem::path& actual);

}  // namespace vlxcorpus

#endif  // VLXCORPUS_OUTPUT_BUNDLE_H
