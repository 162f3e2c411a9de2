/*
 * Finds or produces a folder of class files and loads it into one block of memory. A JDK image or
 * a jar is first unpacked by the JDK's own tools into a cache folder, which a stamp file marks as
 * complete. The folder is then listed in a fixed order, and load_corpus packs the images one
 * behind the other, asking the library for each class's name. Failures along the way show up as an
 * empty path or as a count of files left out.
 */
#include "corpus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <system_error>

#include <unistd.h>

#include "fatal_guard.h"
#include "vellox.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

// Quotes a path for the shell.
std::string shell_quoted(const fs::path& path) {
    // Single quotes keep the shell from interpreting anything inside. A quote in the path closes
    // the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
    std::string text = "'";
    for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

bool run_command(const std::string& command) {
    std::fprintf(stderr, "  running: %s\n", command.c_str());
    return std::system(command.c_str()) == 0;
}

// What identifies a file's content well enough for a cache: path, size, time.
std::string identity_of(const fs::path& path) {
    std::error_code error;
    auto size = fs::file_size(path, error);
    auto time = fs::last_write_time(path, error);
    return fs::absolute(path).string() + " " + std::to_string(size) + " " +
           std::to_string(time.time_since_epoch().count());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// Fills folder by `fill` unless its stamp says it already holds what source
// gives; the stamp is written only after a complete fill.
fs::path cached_folder(const fs::path& folder, const fs::path& source,
                       const std::function<bool(const fs::path&)>& fill) {
    // The stamp lies beside the folder, not in it, so it neither mixes with the unpacked files nor
    // goes away with remove_all.
    fs::path stamp = folder.string() + ".stamp";
    std::string identity = identity_of(source);
    if (fs::is_directory(folder) && fs::exists(stamp) && read_text(stamp) == identity) return folder;
    std::error_code error;
    // The stamp goes first: if the run is interrupted during the refill, the half-filled folder
    // has no stamp and the next run starts over.
    fs::remove(stamp, error);
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    if (error || !fill(folder)) return {};
    std::ofstream(stamp) << identity << "\n";
    return folder;
}

bool is_module_info(const fs::path& path) { return path.filename() == "module-info.class"; }

}  // namespace

fs::path find_jdk(const std::string& configured_java) {
    // JAVA_HOME counts only if it holds lib/modules, the runtime image that extract_jdk_classes
    // reads; otherwise the java programs are tried.
    if (const char* home = std::getenv("JAVA_HOME"); home && fs::exists(fs::path(home) / "lib/modules"))
        return home;
    std::error_code error;
    for (const std::string& java : {configured_java, std::string("/usr/bin/java")}) {
        if (java.empty() || !fs::exists(java)) continue;
        // Symbolic links must be resolved before going up: /usr/bin/java may lead to
        // /opt/jdk/bin/java, whose second parent is the home, /opt/jdk.
        fs::path real = fs::canonical(java, error);
        if (error) continue;
        fs::path home = real.parent_path().parent_path();
        if (fs::exists(home / "lib/modules")) return home;
    }
    return {};
}

fs::path extract_jdk_classes(const fs::path& jdk, const fs::path& cache) {
    fs::path modules = jdk / "lib/modules";
    fs::path jimage = jdk / "bin/jimage";
    if (!fs::exists(modules) || !fs::exists(jimage)) return {};
    // The stamp describes the modules file, so another JDK, or an updated one, causes a new
    // extraction into the same folder.
    return cached_folder(cache / "jdk-classes", modules, [&](const fs::path& folder) {
        return run_command(shell_quoted(jimage) + " extract --dir " + shell_quoted(folder) + " " + shell_quoted(modules));
    });
}

fs::path unpack_jar(const fs::path& jdk, const fs::path& jar, const fs::path& cache) {
    fs::path tool = jdk / "bin/jar";
    if (!fs::exists(tool)) return {};
    // The command changes into the target folder because jar unpacks into the current one; a
    // relative jar path would no longer resolve there.
    fs::path absolute_jar = fs::absolute(jar);
    // The hash of the full path separates jars of the same name from different folders. Should two
    // still share a folder name, the path in the stamp differs and the folder is filled again.
    std::string name = jar.stem().string() + "-" +
                       std::to_string(std::hash<std::string>{}(absolute_jar.string()) % 1000000);
    return cached_folder(cache / "jars" / name, absolute_jar, [&](const fs::path& folder) {
        return run_command("cd " + shell_quoted(folder) + " && " + shell_quoted(tool) + " xf " + shell_quoted(absolute_jar));
    });
}

std::vector<fs::path> list_class_files(const fs::path& root, bool keep_module_info) {
    std::vector<fs::path> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (!it->is_regular_file() || it->path().extension() != ".class") continue;
        if (!keep_module_info && is_module_info(it->path())) continue;
        files.push_back(fs::relative(it->path(), root));
    }
    // Directory iteration has no defined order; sorting makes class positions the same from run to
    // run.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.generic_string() < b.generic_string(); });
    return files;
}

bool read_whole_file(const fs::path& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // assign replaces the old contents, so a caller can reuse one vector for many files.
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

namespace {

constexpr size_t image_alignment = 16;

// The class's internal name, or empty when the library gives none (or stops
// with a fatal error, as on a module-info file).
std::string class_name_of(const std::vector<uint8_t>& image) {
    char* name = nullptr;
    // Pointer and length are taken out beforehand so that the guarded call creates no object whose
    // destructor a longjmp would skip.
    const uint8_t* bytes = image.data();
    int32_t length = int32_t(image.size());
    if (!run_guarded([&] { name = vellox_classname(bytes, length, guard_fatal_error); }) || !name)
        return {};
    // The name is copied so that the library's block can be released here.
    std::string text = name;
    std::free(name);
    return text;
}

}  // namespace

Corpus load_corpus(const fs::path& root, const std::vector<fs::path>& files, size_t* left_out) {
    Corpus corpus;
    corpus.description = root.string();
    *left_out = 0;
    std::vector<uint8_t> image;
    const bool on_terminal = isatty(STDERR_FILENO);
    for (size_t i = 0; i < files.size(); ++i) {
        if (on_terminal && i % 2000 == 0) std::fprintf(stderr, "\r  loading %zu / %zu", i, files.size());
        // The size limit also ensures that the length fits the int32_t the library takes.
        if (!read_whole_file(root / files[i], &image) || image.empty() || image.size() > INT32_MAX / 4) {
            ++*left_out;
            continue;
        }
        std::string name = class_name_of(image);
        if (name.empty()) {
            ++*left_out;
            continue;
        }
        // Each image starts on a 16-byte boundary, as a heap block handed
        // over by a virtual machine would.
        corpus.bytes.resize((corpus.bytes.size() + image_alignment - 1) & ~(image_alignment - 1));
        // The offset is the size after padding and before the insert, so this line must stay
        // between the two. With 21 bytes stored, the padding leads to (21 + 15) & ~15 = 32. An
        // offset is kept, not a pointer, because the vector moves its storage as it grows.
        corpus.classes.push_back({files[i].generic_string(), name, corpus.bytes.size(), int32_t(image.size())});
        corpus.bytes.insert(corpus.bytes.end(), image.begin(), image.end());
        // Counts image bytes only; the padding is left out.
        corpus.total_bytes += image.size();
    }
    // The 20 blanks wipe what is left of the longer progress line.
    std::fprintf(stderr, "%s  loaded %zu class files%*s\n", on_terminal ? "\r" : "", corpus.classes.size(), 20, "");
    return corpus;
}

}  // namespace bench
