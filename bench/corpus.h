// The class files a benchmark run works on, all loaded into memory before
// anything is measured: the installed JDK's (extracted once with `jimage
// extract` into a cache folder), or those of a folder or a jar.
#ifndef VELLOX_BENCH_CORPUS_H
#define VELLOX_BENCH_CORPUS_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct ClassImage {
    std::string path;        // relative to the corpus root, '/'-separated
    std::string class_name;  // internal name from the image, as an agent is given it
    size_t offset;           // where the image starts in Corpus::bytes
    int32_t length;
};

struct Corpus {
    std::string description;       // where the classes came from
    std::vector<uint8_t> bytes;    // every image, one after the other
    std::vector<ClassImage> classes;
    size_t total_bytes = 0;

    const uint8_t* image(const ClassImage& c) const { return bytes.data() + c.offset; }
};

// The JDK that runs the anchor and whose runtime image is the default corpus:
// JAVA_HOME, else the JDK of the configured java, else of the java on PATH.
std::filesystem::path find_jdk(const std::string& configured_java);

// Extracts the JDK's runtime image into cache/jdk-classes, once per image (a
// stamp remembers which), and returns that folder. Empty on failure.
std::filesystem::path extract_jdk_classes(const std::filesystem::path& jdk,
                                          const std::filesystem::path& cache);

// Unpacks a jar (or any zip) into a folder of the cache named after it, with
// the JDK's jar tool. Empty on failure.
std::filesystem::path unpack_jar(const std::filesystem::path& jdk, const std::filesystem::path& jar,
                                 const std::filesystem::path& cache);

// Every .class file under root but the module-info ones, sorted by path.
// With keep_module_info the module-info files are kept too.
std::vector<std::filesystem::path> list_class_files(const std::filesystem::path& root,
                                                    bool keep_module_info = false);

// Reads the listed files into one corpus. Files that are no class file the
// library can name (vellox_classname gives nothing) are left out and counted
// in *left_out.
Corpus load_corpus(const std::filesystem::path& root, const std::vector<std::filesystem::path>& files,
                   size_t* left_out);

bool read_whole_file(const std::filesystem::path& path, std::vector<uint8_t>* bytes);

}  // namespace bench

#endif  // VELLOX_BENCH_CORPUS_H
