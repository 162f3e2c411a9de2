// Rewrites every class file under a directory from many threads at once and
// checks that every result is byte for byte the result of a single-threaded
// run: the new image, the method list handed to the callback and the class
// name. Built under ThreadSanitizer it shows that calls on different threads
// share no state; built under AddressSanitizer with LeakSanitizer, with
// --malformed, it shows that no returning path leaks a block: the classes
// that are rewritten, those handed back as nothing, and truncated copies of
// every class, which are broken and must be handed back as nothing.
//
//   corpus_threads --classes DIR [--threads N] [--rounds N] [--malformed]
//   corpus_threads --leak-canary   (leaks one block: LeakSanitizer must fail it)
//   corpus_threads --race-canary   (a data race: ThreadSanitizer must fail it)
#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vellox.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One way of calling vellox; every class is rewritten in each of them.
struct CallSetting {
    int32_t system_class;
    bool all_trackers;           // else only the call and return trackers
    uint32_t class_number_base;  // added to the class's index; 40000 takes the ldc path
};
constexpr CallSetting settings[] = {{1, true, 0}, {0, false, 40000}};
constexpr size_t setting_count = sizeof settings / sizeof settings[0];

// What one call produced.
struct Result {
    bool fatal = false;
    bool has_image = false;
    Bytes image;
    uint64_t method_list = 0;  // digest of what the callback received, 0 when not called
    uint32_t method_count = 0;
    std::string name;          // vellox_classname's result, empty for null

    bool operator==(const Result&) const = default;
};

// ---- leaving a fatal error, per thread ----

thread_local std::jmp_buf* fatal_escape = nullptr;
thread_local char fatal_message[256];

void escape_from_fatal(const char* message, const char* file, int32_t line) {
    snprintf(fatal_message, sizeof fatal_message, "%s [%s:%d]", message, file, int(line));
    if (fatal_escape) std::longjmp(*fatal_escape, 1);
}

// ---- the method list callback, per thread ----

thread_local Result* receiving = nullptr;

uint64_t digest(uint64_t hash, const char* text) {
    for (const char* c = text; *c; ++c) hash = (hash ^ uint8_t(*c)) * 1099511628211u;
    return (hash ^ 0xff) * 1099511628211u;
}

void receive_method_list(uint32_t class_number, const char* const* names,
                         const char* const* descriptors, uint32_t count) {
    uint64_t hash = digest(14695981039346656037u, std::to_string(class_number).c_str());
    for (uint32_t i = 0; i < count; ++i) hash = digest(digest(hash, names[i]), descriptors[i]);
    receiving->method_list = hash | 1;
    receiving->method_count = count;
}

// Runs one vellox call and the vellox_classname call on an image. No object
// with a destructor lives across the calls, since a fatal error leaves them
// by longjmp.
void run_calls(const Bytes& input, size_t length, uint32_t index, const CallSetting& s,
               Result& result) {
    uint8_t* image = nullptr;
    int32_t image_length = 0;
    char* volatile name = nullptr;  // set between setjmp and a possible longjmp
    std::jmp_buf escape;
    fatal_escape = &escape;
    receiving = &result;
    if (setjmp(escape) == 0) {
        vellox(s.class_number_base + index, nullptr, input.data(), int32_t(length), s.system_class,
               "vellox/test/Tracker", "Lvellox/test/Tracker;", "enter", "(II)V", "leave", "(II)V",
               s.all_trackers ? "created" : nullptr, "(Ljava/lang/Object;)V",
               s.all_trackers ? "array" : nullptr, "(Ljava/lang/Object;)V", &image, &image_length,
               escape_from_fatal, receive_method_list);
        name = vellox_classname(input.data(), int32_t(length), escape_from_fatal);
    } else {
        result.fatal = true;
    }
    fatal_escape = nullptr;
    receiving = nullptr;
    if (image) {
        result.has_image = true;
        result.image.assign(image, image + image_length);
        free(image);
    }
    if (name) {
        result.name = name;
        free(name);
    }
}

// ---- the corpus ----

struct ClassFile {
    std::string path;
    Bytes bytes;
};

std::vector<ClassFile> read_corpus(const std::string& directory) {
    std::vector<ClassFile> corpus;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".class") continue;
        // module-info files have no methods, so nothing to rewrite: the
        // corpus tests check them.
        if (entry.path().filename() == "module-info.class") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        corpus.push_back({entry.path().string(),
                          Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
    std::sort(corpus.begin(), corpus.end(),
              [](const ClassFile& a, const ClassFile& b) { return a.path < b.path; });
    return corpus;
}

// One unit of work: a class in one call setting.
struct Task {
    uint32_t index;
    uint32_t setting;
};

struct Failures {
    std::atomic<size_t> count{0};
    void report(const char* what, const ClassFile& c, const CallSetting& s) {
        if (count++ < 20)
            fprintf(stderr, "%s: %s (system_class %d)\n", what, c.path.c_str(), int(s.system_class));
    }
};

// Lengths at which a truncated copy is tried: inside the header, inside the
// pool, and one byte short.
std::vector<size_t> truncation_points(size_t size) {
    std::vector<size_t> points = {7, size / 3, size / 2, size - 1};
    points.erase(std::remove_if(points.begin(), points.end(),
                                [&](size_t p) { return p == 0 || p >= size; }),
                 points.end());
    return points;
}

void check_truncated(const ClassFile& c, uint32_t index, Failures& failures) {
    for (size_t length : truncation_points(c.bytes.size())) {
        for (const CallSetting& s : settings) {
            Result r;
            run_calls(c.bytes, length, index, s, r);
            // A cut anywhere leaves a structure unfinished. (The method list
            // may still have been handed over: a cut in the class attributes
            // comes after it.)
            if (r.fatal) failures.report("fatal error on a truncated copy", c, s);
            if (r.has_image) failures.report("image handed back for a truncated copy", c, s);
        }
    }
}

int leak_canary() {
    // One block that nothing frees and nothing points to: a run with leak
    // detection on must fail here.
    void* volatile block = malloc(64);
    block = nullptr;
    (void)block;
    printf("leak canary: one block leaked\n");
    return 0;
}

int race_canary() {
    // Two threads write one plain variable without synchronisation: a run
    // under ThreadSanitizer must fail here.
    static int shared = 0;
    std::thread other([] { shared += 1; });
    shared += 1;
    other.join();
    printf("race canary: %d\n", shared);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    unsigned rounds = 2;
    bool malformed = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--classes" && i + 1 < argc) directory = argv[++i];
        else if (arg == "--threads" && i + 1 < argc) threads = unsigned(atoi(argv[++i]));
        else if (arg == "--rounds" && i + 1 < argc) rounds = unsigned(atoi(argv[++i]));
        else if (arg == "--malformed") malformed = true;
        else if (arg == "--leak-canary") return leak_canary();
        else if (arg == "--race-canary") return race_canary();
        else {
            fprintf(stderr, "usage: %s --classes DIR [--threads N] [--rounds N] [--malformed]\n", argv[0]);
            return 2;
        }
    }
    if (directory.empty() || threads == 0) return 2;
    std::vector<ClassFile> corpus = read_corpus(directory);
    if (corpus.empty()) {
        fprintf(stderr, "no class files under %s\n", directory.c_str());
        return 1;
    }

    std::vector<Task> tasks;
    for (uint32_t i = 0; i < corpus.size(); ++i)
        for (uint32_t s = 0; s < setting_count; ++s) tasks.push_back({i, s});

    // The single-threaded reference.
    Failures failures;
    std::vector<Result> reference(tasks.size());
    size_t rewritten = 0;
    for (size_t t = 0; t < tasks.size(); ++t) {
        const Task& task = tasks[t];
        run_calls(corpus[task.index].bytes, corpus[task.index].bytes.size(), task.index,
                  settings[task.setting], reference[t]);
        if (reference[t].fatal) {
            fprintf(stderr, "fatal error: %s\n", fatal_message);
            failures.report("fatal error", corpus[task.index], settings[task.setting]);
        }
        if (reference[t].name.empty()) failures.report("no class name", corpus[task.index], settings[task.setting]);
        rewritten += reference[t].has_image;
    }

    // Every thread starts at once and takes the next task until all rounds
    // are done; neighbouring tasks run on different threads at the same time.
    std::atomic<size_t> next{0};
    std::atomic<unsigned> ready{0};
    size_t total = tasks.size() * rounds;
    auto worker = [&] {
        ready++;
        while (ready.load() < threads) std::this_thread::yield();
        for (size_t n; (n = next++) < total;) {
            const Task& task = tasks[n % tasks.size()];
            Result r;
            run_calls(corpus[task.index].bytes, corpus[task.index].bytes.size(), task.index,
                      settings[task.setting], r);
            if (!(r == reference[n % tasks.size()]))
                failures.report("differs from the single-threaded run", corpus[task.index],
                                settings[task.setting]);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
    for (auto& thread : pool) thread.join();

    if (malformed) {
        std::atomic<uint32_t> next_class{0};
        auto truncate_worker = [&] {
            for (uint32_t i; (i = next_class++) < corpus.size();) check_truncated(corpus[i], i, failures);
        };
        std::vector<std::thread> truncators;
        for (unsigned i = 0; i < threads; ++i) truncators.emplace_back(truncate_worker);
        for (auto& thread : truncators) thread.join();
    }

    printf("threads: %zu classes, %zu calls in %zu settings, %u threads, %u rounds, %zu rewritten, "
           "%zu unchanged%s, %zu failures\n",
           corpus.size(), tasks.size(), setting_count, threads, rounds, rewritten,
           tasks.size() - rewritten, malformed ? ", truncated copies checked" : "",
           failures.count.load());
    return failures.count.load() == 0 ? 0 : 1;
}
