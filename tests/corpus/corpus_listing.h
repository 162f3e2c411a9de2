// The class files of a folder laid out as `jimage extract` lays out a
// runtime image: <module>/<package path>/<simple name>.class.
#ifndef VLXCORPUS_CORPUS_LISTING_H
#define VLXCORPUS_CORPUS_LISTING_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vlxcorpus {

struct CorpusEntry {
    std::string relative_path;  // "java.base/java/lang/Object.class", '/'-separated
    std::string class_name;     // the name the path implies: "java/lang/Object"
};

struct CorpusListing {
    std::vector<CorpusEntry> classes;      // every class file but the module-info ones
    std::vector<CorpusEntry> module_infos; // module-info.class files (no class name)
};

// Walks root and returns its class files, each list sorted by relative path
// (byte order), so that every platform numbers them alike.
CorpusListing list_corpus(const std::filesystem::path& root);

// The whole content of a file; false when it cannot be read.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>* bytes);
bool write_file(const std::filesystem::path& path, const uint8_t* bytes, size_t length);

}  // namespace vlxcorpus

#endif  // VLXCORPUS_CORPUS_LISTING_H
