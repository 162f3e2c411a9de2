/*
 * Walks a folder tree and sorts the ".class" files it finds into two lists: module-info files,
 * which get no class name, and the others, which get the name their path implies. Both lists are
 * put in order only after the walk, because directory iteration promises none. Two separate
 * helpers move whole files in binary mode and report failure through their return value.
 */
#include "corpus_listing.h"

#include <algorithm>
#include <fstream>

namespace vlxcorpus {

namespace fs = std::filesystem;

namespace {

const std::string class_suffix = ".class";
const std::string module_info_file = "module-info.class";

bool ends_with(const std::string& text, const std::string& suffix) {
    // The size test must come first: for a shorter text the unsigned subtraction would wrap.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "java.base/java/lang/Object.class" -> "java/lang/Object": the module folder
// is not part of the name.
std::string implied_class_name(const std::string& relative_path) {
    size_t module_end = relative_path.find('/');
    // A path without a folder is kept whole: "A.class" gives "A".
    std::string inside = module_end == std::string::npos ? relative_path
                                                         : relative_path.substr(module_end + 1);
    // Relies on the caller having checked the suffix, as list_corpus does.
    return inside.substr(0, inside.size() - class_suffix.size());
}

void sort_by_path(std::vector<CorpusEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const CorpusEntry& a, const CorpusEntry& b) {
        return a.relative_path < b.relative_path;
    });
}

}  // namespace

CorpusListing list_corpus(const fs::path& root) {
    CorpusListing listing;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // The generic form has '/' on every platform, which implied_class_name searches for.
        std::string relative = entry.path().lexically_relative(root).generic_string();
        if (!ends_with(relative, class_suffix)) continue;
        if (entry.path().filename() == module_info_file)
            listing.module_infos.push_back({relative, ""});
        else
            listing.classes.push_back({relative, implied_class_name(relative)});
    }
    sort_by_path(listing.classes);
    sort_by_path(listing.module_infos);
    return listing;
}

bool read_file(const fs::path& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // tellg gives -1 on failure.
    if (size < 0) return false;
    in.seekg(0, std::ios::beg);
    bytes->resize(size_t(size));
    if (size > 0) in.read(reinterpret_cast<char*>(bytes->data()), size);
    // A short read sets the fail bit, so it yields false; an empty file yields true and no bytes.
    return bool(in);
}

bool write_file(const fs::path& path, const uint8_t* bytes, size_t length) {
    // A folder that cannot be created shows up as a failed open below.
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes), std::streamsize(length));
    return bool(out);
}

}  // namespace vlxcorpus
