// Runs the library over a corpus of class files (the JDK's, extracted with
// `jimage extract`) and reports what became of each class:
//
//   vellox_corpus_runner --classes DIR [--out DIR] [--manifest FILE]
//                        [--bundle FILE] [--every N] [--first-class-number K]
//                        [--threads T]
//       For every class file but the module-info ones: vellox_classname must
//       give the name the file's path implies, and vellox (system classes,
//       all four trackers) must end without a fatal error; a new image must
//       be a class file of the same name. Class numbers follow the sorted
//       order of the whole corpus, from K on, so that they pass 32767 and
//       every platform gives a class the same number. --every N takes every
//       Nth class only. Rewritten images go to --out (same relative paths;
//       the folder is emptied first, so that no image of an earlier run stays),
//       one line per class to --manifest ("<number> <outcome> <path>"), all
//       outcomes to --bundle.
//
//   vellox_corpus_runner --module-info --classes DIR
//       Every module-info.class (a pool with Module and Package entries, no
//       methods) must be named "module-info" by vellox_classname and handed
//       back by vellox as needing no change, without a fatal error.
//
//   vellox_corpus_runner --compare EXPECTED_BUNDLE ACTUAL_BUNDLE
//       Byte-for-byte agreement of two runs, for instance native and Windows.
//
// Exit status 0 when every class came out as described (and some class was
// rewritten), 1 otherwise, 2 for a wrong command line.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corpus_listing.h"
#include "fatal_trap.h"
#include "output_bundle.h"
#include "vellox.h"

namespace fs = std::filesystem;
using namespace vlxcorpus;

namespace {

constexpr uint32_t default_first_class_number = 20000;
constexpr size_t failures_shown = 20;

struct Options {
    fs::path classes;
    fs::path out;
    fs::path manifest;
    fs::path bundle;
    uint32_t every = 1;
    uint32_t first_class_number = default_first_class_number;
    unsigned threads = 0;
    bool module_info = false;
    std::vector<fs::path> compare;
};

// The tracker class and its four methods, named by every call.
struct Trackers {
    std::string class_name = "vellox/test/Tracker";
    std::string class_sig = "Lvellox/test/Tracker;";
    std::string call = "enter";
    std::string ret = "leave";
    std::string obj_init = "objectInit";
    std::string newarray = "newArray";
};

// What the method-list callback saw during the current call on this thread.
struct MethodListSeen {
    int calls = 0;
    uint32_t class_number = 0;
};

MethodListSeen& method_list_seen() {
    thread_local MethodListSeen seen;
    return seen;
}

extern "C" void record_method_list(uint32_t class_number, const char* const*,
                                   const char* const*, uint32_t) {
    MethodListSeen& seen = method_list_seen();
    seen.calls += 1;
    seen.class_number = class_number;
}

struct ClassResult {
    Outcome outcome = Outcome::unchanged;
    std::string failure;          // why, for a failed class
    std::vector<uint8_t> image;   // the new image, for a rewritten class
};

// vellox_classname, guarded. Returns false and says why when it fails.
bool class_name_of(const std::vector<uint8_t>& bytes, std::string* name, std::string* why) {
    char* text = nullptr;
    std::string fatal;
    const uint8_t* image = bytes.data();
    int32_t length = int32_t(bytes.size());
    if (!run_guarded([&] { text = vellox_classname(image, length, trap_fatal_error); }, &fatal)) {
        *why = "vellox_classname: fatal: " + fatal;
        return false;
    }
    if (!text) {
        *why = "vellox_classname: no name";
        return false;
    }
    *name = text;
    std::free(text);
    return true;
}

ClassResult rewrite_one(const CorpusEntry& entry, uint32_t class_number, const Options& options,
                        const Trackers& t) {
    ClassResult result;
    result.outcome = Outcome::failed;
    std::vector<uint8_t> bytes;
    if (!read_file(options.classes / entry.relative_path, &bytes) || bytes.empty()) {
        result.failure = "cannot read the file";
        return result;
    }
    std::string name;
    if (!class_name_of(bytes, &name, &result.failure)) return result;
    if (name != entry.class_name) {
        result.failure = "vellox_classname gave " + name;
        return result;
    }

    uint8_t* image = nullptr;
    int32_t image_length = -1;
    std::string fatal;
    method_list_seen() = MethodListSeen{};
    const uint8_t* input = bytes.data();
    int32_t input_length = int32_t(bytes.size());
    const char* class_name = entry.class_name.c_str();
    bool returned = run_guarded(
        [&] {
            vellox(class_number, class_name, input, input_length, 1, t.class_name.c_str(),
                   t.class_sig.c_str(), t.call.c_str(), "(II)V", t.ret.c_str(), "(II)V",
                   t.obj_init.c_str(), "(Ljava/lang/Object;)V", t.newarray.c_str(),
                   "(Ljava/lang/Object;)V", &image, &image_length, trap_fatal_error,
                   record_method_list);
        },
        &fatal);
    if (!returned) {
        result.failure = "vellox: fatal: " + fatal;
        return result;
    }
    const MethodListSeen& seen = method_list_seen();
    if ((image == nullptr) != (image_length == 0)) {
        result.failure = "vellox handed back an image of length " + std::to_string(image_length);
        std::free(image);
        return result;
    }
    if (seen.calls > 1 || (seen.calls == 1 && seen.class_number != class_number)) {
        result.failure = "the method list came " + std::to_string(seen.calls) +
                         " times or with another class number";
        std::free(image);
        return result;
    }
    if (!image) {
        result.outcome = Outcome::unchanged;
        return result;
    }
    result.image.assign(image, image + image_length);
    std::free(image);
    // A rewritten class is never an interface, so its method list was given.
    if (seen.calls != 1) {
        result.failure = "rewritten, but the method list never came";
        return result;
    }
    std::string new_name;
    if (!class_name_of(result.image, &new_name, &result.failure)) {
        result.failure = "new image: " + result.failure;
        return result;
    }
    if (new_name != entry.class_name) {
        result.failure = "new image names the class " + new_name;
        return result;
    }
    result.outcome = Outcome::rewritten;
    return result;
}

// Runs work(i) for i in [0, count) on the given number of threads.
template <class Work>
void run_in_parallel(size_t count, unsigned threads, Work&& work) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& thread : pool) thread.join();
}

unsigned thread_count(const Options& options) {
    if (options.threads > 0) return options.threads;
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

const char* outcome_word(Outcome outcome) {
    switch (outcome) {
        case Outcome::unchanged: return "unchanged";
        case Outcome::rewritten: return "rewritten";
        case Outcome::failed: return "failed";
    }
    return "?";
}

int run_rewrite(const Options& options) {
    CorpusListing listing = list_corpus(options.classes);
    std::vector<size_t> selected;  // indexes into listing.classes
    for (size_t i = 0; i < listing.classes.size(); i += options.every) selected.push_back(i);
    if (selected.empty()) {
        std::printf("no class files under %s\n", options.classes.string().c_str());
        return 1;
    }

    if (!options.out.empty()) {
        std::error_code ignored;
        fs::remove_all(options.out, ignored);
    }
    Trackers trackers;
    std::vector<ClassResult> results(selected.size());
    run_in_parallel(selected.size(), thread_count(options), [&](size_t k) {
        const CorpusEntry& entry = listing.classes[selected[k]];
        uint32_t number = options.first_class_number + uint32_t(selected[k]);
        ClassResult result = rewrite_one(entry, number, options, trackers);
        if (result.outcome == Outcome::rewritten && !options.out.empty() &&
            !write_file(options.out / entry.relative_path, result.image.data(),
                        result.image.size())) {
            result.outcome = Outcome::failed;
            result.failure = "cannot write the new image";
        }
        if (options.bundle.empty()) result.image.clear();  // keep memory flat
        results[k] = std::move(result);
    });

    size_t counts[3] = {0, 0, 0};
    size_t shown = 0;
    for (size_t k = 0; k < results.size(); ++k) {
        counts[size_t(results[k].outcome)] += 1;
        if (results[k].outcome == Outcome::failed && shown++ < failures_shown)
            std::printf("FAILED %s: %s\n", listing.classes[selected[k]].relative_path.c_str(),
                        results[k].failure.c_str());
    }

    if (!options.manifest.empty()) {
        std::ofstream manifest(options.manifest, std::ios::binary | std::ios::trunc);
        for (size_t k = 0; k < results.size(); ++k)
            manifest << options.first_class_number + selected[k] << ' '
                     << outcome_word(results[k].outcome) << ' '
                     << listing.classes[selected[k]].relative_path << '\n';
        if (!manifest) {
            std::printf("cannot write %s\n", options.manifest.string().c_str());
            return 1;
        }
    }
    if (!options.bundle.empty()) {
        std::vector<BundleRecord> records(results.size());
        for (size_t k = 0; k < results.size(); ++k) {
            records[k].relative_path = listing.classes[selected[k]].relative_path;
            records[k].outcome = results[k].outcome;
            if (results[k].outcome == Outcome::failed)
                records[k].payload.assign(results[k].failure.begin(), results[k].failure.end());
            else
                records[k].payload = std::move(results[k].image);
        }
        if (!write_bundle(options.bundle, records)) {
            std::printf("cannot write %s\n", options.bundle.string().c_str());
            return 1;
        }
    }

    std::printf("corpus: %zu classes, %zu rewritten, %zu unchanged, %zu failed\n", results.size(),
                counts[size_t(Outcome::rewritten)], counts[size_t(Outcome::unchanged)],
                counts[size_t(Outcome::failed)]);
    // A corpus of which nothing was rewritten means a library that has
    // stopped rewriting, not a corpus without work.
    return counts[size_t(Outcome::failed)] == 0 && counts[size_t(Outcome::rewritten)] > 0 ? 0 : 1;
}

// A module descriptor holds Module and Package entries and no methods: it is
// named "module-info" and needs no change.
std::string check_module_info(const fs::path& file) {
    std::vector<uint8_t> bytes;
    if (!read_file(file, &bytes) || bytes.empty()) return "cannot read the file";
    const uint8_t* input = bytes.data();
    int32_t length = int32_t(bytes.size());
    std::string fatal;
    char* name = nullptr;
    if (!run_guarded([&] { name = vellox_classname(input, length, trap_fatal_error); }, &fatal))
        return "vellox_classname: " + fatal;
    std::string named = name ? name : "(null)";
    std::free(name);
    if (named != "module-info") return "vellox_classname gave " + named;

    Trackers t;
    uint8_t* image = nullptr;
    int32_t image_length = -1;
    if (!run_guarded(
            [&] {
                vellox(1, nullptr, input, length, 1, t.class_name.c_str(), t.class_sig.c_str(),
                       t.call.c_str(), "(II)V", t.ret.c_str(), "(II)V", t.obj_init.c_str(),
                       "(Ljava/lang/Object;)V", t.newarray.c_str(), "(Ljava/lang/Object;)V",
                       &image, &image_length, trap_fatal_error, nullptr);
            },
            &fatal))
        return "vellox: " + fatal;
    bool unchanged = image == nullptr && image_length == 0;
    std::free(image);
    return unchanged ? "" : "vellox handed back a new image";
}

int run_module_info(const Options& options) {
    CorpusListing listing = list_corpus(options.classes);
    size_t failed = 0;
    for (const CorpusEntry& entry : listing.module_infos) {
        std::string problem = check_module_info(options.classes / entry.relative_path);
        if (problem.empty()) continue;
        if (failed++ < failures_shown)
            std::printf("FAILED %s: %s\n", entry.relative_path.c_str(), problem.c_str());
    }
    std::printf("module-info: %zu files, %zu named and unchanged, %zu failed\n",
                listing.module_infos.size(), listing.module_infos.size() - failed, failed);
    return failed == 0 && !listing.module_infos.empty() ? 0 : 1;
}

bool parse_number(const char* text, uint32_t* value) {
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text, &end, 10);
    if (!*text || *end || parsed > 0xffffffffUL) return false;
    *value = uint32_t(parsed);
    return true;
}

bool parse_options(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        uint32_t number = 0;
        if (arg == "--module-info") {
            options->module_info = true;
        } else if (arg == "--compare" && i + 2 < argc) {
            options->compare = {argv[i + 1], argv[i + 2]};
            i += 2;
        } else if (!has_value) {
            return false;
        } else if (arg == "--classes") {
            options->classes = argv[++i];
        } else if (arg == "--out") {
            options->out = argv[++i];
        } else if (arg == "--manifest") {
            options->manifest = argv[++i];
        } else if (arg == "--bundle") {
            options->bundle = argv[++i];
        } else if (arg == "--every" && parse_number(argv[i + 1], &number) && number > 0) {
            options->every = number;
            ++i;
        } else if (arg == "--first-class-number" && parse_number(argv[i + 1], &number)) {
            options->first_class_number = number;
            ++i;
        } else if (arg == "--threads" && parse_number(argv[i + 1], &number)) {
            options->threads = number;
            ++i;
        } else {
            return false;
        }
    }
    return !options->compare.empty() || !options->classes.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: %s --classes DIR [--out DIR] [--manifest FILE] [--bundle FILE]\n"
                     "          [--every N] [--first-class-number K] [--threads T]\n"
                     "       %s --module-info --classes DIR\n"
                     "       %s --compare EXPECTED_BUNDLE ACTUAL_BUNDLE\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    if (!options.compare.empty())
        return compare_bundles(options.compare[0], options.compare[1]) ? 0 : 1;
    if (!fs::is_directory(options.classes)) {
        std::printf("%s is not a folder\n", options.classes.string().c_str());
        return 1;
    }
    return options.module_info ? run_module_info(options) : run_rewrite(options);
}
