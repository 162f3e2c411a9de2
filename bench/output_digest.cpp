// What the library hands back and calls, reduced to digests, so that a
// change meant only to make it faster can be checked to change nothing:
//
//   vellox_output_digest [--jdk DIR] [--files DIR]... [--fuzz DIR]...
//                        [--synthetic] [--mutants] [--list FILE] [--threads N]
//
// Every input goes through vellox_classname and through vellox under 32
// configurations (each subset of the four trackers, system_class 0 and 1);
// for each call the new image (or none, or the fatal error's message), and
// every call of the method-list callback with what it was given, go into the
// call's digest. One line per input set and configuration is printed; --list
// writes one line per input and call as well, to find what differs. The
// inputs: --jdk, every class file of an extracted runtime image (module-info
// files too); --files, every .class file under a folder; --fuzz, every file
// of a fuzz corpus folder, as the fuzz target reads it (two parameter bytes,
// then the image); --synthetic, the growth study's methods; --mutants,
// truncations at every length and seeded byte changes of every 500th class
// of --jdk. bench/check-outputs.sh compares two builds this way.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "fatal_guard.h"
#include "synthetic_class.h"
#include "vellox.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

// A 64-bit digest, fed word by word; not meant to resist an adversary, only
// to tell apart outputs that differ.
struct Digest {
    uint64_t state = 0x9e3779b97f4a7c15ull;

    void add(uint64_t word) {
        state ^= word + 0x9e3779b97f4a7c15ull + (state << 6) + (state >> 2);
        state *= 0xff51afd7ed558ccdull;
        state ^= state >> 33;
    }
    void add_bytes(const void* data, size_t length) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        add(length);
        size_t i = 0;
        for (; i + 8 <= length; i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            add(word);
        }
        uint64_t tail = 0;
        std::memcpy(&tail, bytes + i, length - i);
        add(tail);
    }
    void add_text(const char* text) {
        if (!text) {
            add(0x6e756c6cull);  // a null text
            return;
        }
        add_bytes(text, std::strlen(text));
    }
};

// One image to digest: the first `length` bytes of `bytes`, which truncated
// copies of a class share.
struct Input {
    std::string name;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    size_t length = 0;
    std::string class_name;  // given to vellox with system_class 1; empty: none

    const uint8_t* image() const { return bytes->data(); }
};

Input whole_input(std::string name, std::vector<uint8_t> image, std::string class_name) {
    Input input;
    input.name = std::move(name);
    input.length = image.size();
    input.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(image));
    input.class_name = std::move(class_name);
    return input;
}

struct Configuration {
    int trackers;  // bit 0 call, 1 return, 2 object-init, 3 newarray
    int32_t system_class;
    std::string label() const {
        std::string text = "sys" + std::to_string(system_class) + "-";
        text += (trackers & 1) ? "C" : "c";
        text += (trackers & 2) ? "R" : "r";
        text += (trackers & 4) ? "O" : "o";
        text += (trackers & 8) ? "N" : "n";
        return text;
    }
};

std::vector<Configuration> all_configurations() {
    std::vector<Configuration> configurations;
    for (int32_t system_class = 0; system_class <= 1; ++system_class)
        for (int trackers = 0; trackers < 16; ++trackers)
            configurations.push_back({trackers, system_class});
    return configurations;
}

// The method lists that the callback was given during one call.
thread_local Digest* method_lists = nullptr;

extern "C" void digest_method_list(uint32_t class_number, const char* const* names,
                                   const char* const* descriptors, uint32_t count) {
    Digest& d = *method_lists;
    d.add(0x6d6c6973ull);  // a callback call
    d.add(class_number);
    d.add(count);
    d.add(names ? 1 : 0);
    d.add(descriptors ? 1 : 0);
    for (uint32_t i = 0; i < count && names; ++i) d.add_text(names[i]);
    for (uint32_t i = 0; i < count && descriptors; ++i) d.add_text(descriptors[i]);
}

void add_fatal(Digest& d) {
    const FatalGuard& guard = this_thread_guard();
    d.add(0x66617461ull);  // a fatal error
    d.add_text(guard.message.c_str());
    d.add_text(guard.file.c_str());
}

uint64_t digest_classname(const Input& input) {
    Digest d;
    char* name = nullptr;
    const uint8_t* image = input.image();
    int32_t length = int32_t(input.length);
    if (run_guarded([&] { name = vellox_classname(image, length, guard_fatal_error); })) {
        d.add_text(name);
        std::free(name);
    } else {
        add_fatal(d);
    }
    return d.state;
}

// Class numbers that pass 32767 for some inputs, so that the Integer entry
// and both ldc forms are exercised.
uint32_t class_number_for(size_t index, const Configuration& c) {
    return c.system_class ? uint32_t(index) : uint32_t(20000 + 3 * index);
}

uint64_t digest_vellox(const Input& input, size_t index, const Configuration& c) {
    Digest d;
    method_lists = &d;
    uint8_t* image = nullptr;
    int32_t length = -1;
    const char* given_name = c.system_class && !input.class_name.empty() ? input.class_name.c_str() : nullptr;
    const char* position = "(II)V";
    const char* object = "(Ljava/lang/Object;)V";
    const uint8_t* bytes = input.image();
    int32_t size = int32_t(input.length);
    uint32_t number = class_number_for(index, c);
    bool returned = run_guarded([&] {
        vellox(number, given_name, bytes, size, c.system_class, "vellox/check/Tracker",
               "Lvellox/check/Tracker;", (c.trackers & 1) ? "enter" : nullptr, position,
               (c.trackers & 2) ? "leave" : nullptr, position,
               (c.trackers & 4) ? "objectInit" : nullptr, object,
               (c.trackers & 8) ? "newArray" : nullptr, object, &image, &length,
               guard_fatal_error, digest_method_list);
    });
    if (!returned) {
        add_fatal(d);
    } else {
        d.add(length);
        if (image) d.add_bytes(image, size_t(length));
        d.add(image ? 1 : 0);
        std::free(image);
    }
    method_lists = nullptr;
    return d.state;
}

struct InputSet {
    std::string name;
    std::vector<Input> inputs;
};

// Per input: the classname digest, then one digest per configuration.
using Results = std::vector<std::vector<uint64_t>>;

Results digest_set(const InputSet& set, const std::vector<Configuration>& configurations,
                   unsigned threads) {
    Results results(set.inputs.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < set.inputs.size();) {
            std::vector<uint64_t>& row = results[i];
            row.push_back(digest_classname(set.inputs[i]));
            for (const Configuration& c : configurations) row.push_back(digest_vellox(set.inputs[i], i, c));
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
    return results;
}

void report_set(const InputSet& set, const std::vector<Configuration>& configurations,
                const Results& results, std::ofstream* list) {
    for (size_t column = 0; column <= configurations.size(); ++column) {
        std::string label = column == 0 ? "classname" : configurations[column - 1].label();
        Digest whole;
        for (size_t i = 0; i < results.size(); ++i) {
            whole.add(results[i][column]);
            if (list)
                *list << set.name << " " << label << " " << std::hex << results[i][column] << std::dec
                      << " " << set.inputs[i].name << "\n";
        }
        std::printf("%-10s %-12s %016llx  (%zu inputs)\n", set.name.c_str(), label.c_str(),
                    static_cast<unsigned long long>(whole.state), results.size());
    }
    std::fflush(stdout);
}

// ---- input sets ----

InputSet class_files(const std::string& set_name, const fs::path& root, bool keep_module_info) {
    InputSet set{set_name, {}};
    for (const fs::path& file : list_class_files(root, keep_module_info)) {
        std::vector<uint8_t> image;
        if (!read_whole_file(root / file, &image)) continue;
        // The name an agent is given: the path's, without a runtime image's
        // module folder.
        std::string name = file.generic_string();
        std::string path = name.substr(0, name.size() - 6);  // ".class"
        if (set_name == "jdk" && path.find('/') != std::string::npos) path = path.substr(path.find('/') + 1);
        set.inputs.push_back(whole_input(name, std::move(image), path));
    }
    return set;
}

InputSet fuzz_files(const fs::path& root) {
    constexpr size_t parameter_bytes = 2;  // the fuzz target's parameters in front of the image
    InputSet set{"fuzz", {}};
    std::vector<fs::path> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it); it.increment(error))
        if (it->is_regular_file()) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        std::vector<uint8_t> bytes;
        if (!read_whole_file(file, &bytes) || bytes.size() < parameter_bytes) continue;
        bytes.erase(bytes.begin(), bytes.begin() + parameter_bytes);
        set.inputs.push_back(whole_input(fs::relative(file, root).generic_string(), std::move(bytes), ""));
    }
    return set;
}

InputSet synthetic_classes() {
    InputSet set{"synthetic", {}};
    for (const SyntheticMethod& method : growth_study_methods())
        set.inputs.push_back(whole_input(method.label, synthetic_class_file(method), synthetic_class_name));
    return set;
}

// A small deterministic generator, so that every run makes the same mutants.
struct Random {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Truncations of every 500th class (at every length, or at 16384 evenly
// spread lengths for a larger class) and seeded changes of 1 to 4 bytes.
InputSet mutants(const InputSet& jdk) {
    constexpr size_t every = 500;
    constexpr size_t most_cuts = 16384;
    constexpr int changes_per_class = 300;
    InputSet set{"mutants", {}};
    Random random{0x5eed5eed12345678ull};
    for (size_t k = 0; k < jdk.inputs.size(); k += every) {
        const Input& original = jdk.inputs[k];
        size_t step = original.length / most_cuts + 1;
        for (size_t length = 0; length < original.length; length += step) {
            Input cut = original;
            cut.length = length;
            cut.name += "@cut" + std::to_string(length);
            set.inputs.push_back(std::move(cut));
        }
        for (int m = 0; m < changes_per_class && original.length > 0; ++m) {
            std::vector<uint8_t> image(*original.bytes);
            int bytes_changed = 1 + int(random.next() % 4);
            for (int b = 0; b < bytes_changed; ++b) image[random.next() % image.size()] = uint8_t(random.next());
            set.inputs.push_back(whole_input(original.name + "@change" + std::to_string(m), std::move(image),
                                             original.class_name));
        }
    }
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path jdk;
    std::vector<fs::path> file_roots, fuzz_roots;
    bool synthetic = false, with_mutants = false;
    fs::path list_path;
    unsigned threads = std::thread::hardware_concurrency();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--synthetic") synthetic = true;
        else if (arg == "--mutants") with_mutants = true;
        else if (value && arg == "--jdk") jdk = argv[++i];
        else if (value && arg == "--files") file_roots.push_back(argv[++i]);
        else if (value && arg == "--fuzz") fuzz_roots.push_back(argv[++i]);
        else if (value && arg == "--list") list_path = argv[++i];
        else if (value && arg == "--threads") threads = unsigned(std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: see the comment at the top of bench/output_digest.cpp\n");
            return 2;
        }
    }
    if (threads == 0) threads = 1;
    std::ofstream list_file;
    if (!list_path.empty()) list_file.open(list_path);
    std::ofstream* list = list_file.is_open() ? &list_file : nullptr;

    std::vector<Configuration> configurations = all_configurations();
    auto run = [&](const InputSet& set) {
        std::fprintf(stderr, "digesting %s: %zu inputs\n", set.name.c_str(), set.inputs.size());
        report_set(set, configurations, digest_set(set, configurations, threads), list);
    };
    InputSet jdk_set;
    if (!jdk.empty()) {
        jdk_set = class_files("jdk", jdk, true);
        run(jdk_set);
    }
    for (const fs::path& root : file_roots) run(class_files("files", root, true));
    for (const fs::path& root : fuzz_roots) run(fuzz_files(root));
    if (synthetic) run(synthetic_classes());
    if (with_mutants && !jdk_set.inputs.empty()) {
        // Broken inputs: two configurations are enough to follow every path
        // of the refusals.
        std::vector<Configuration> all_trackers = {{15, 0}, {15, 1}};
        InputSet set = mutants(jdk_set);
        std::fprintf(stderr, "digesting %s: %zu inputs\n", set.name.c_str(), set.inputs.size());
        report_set(set, all_trackers, digest_set(set, all_trackers, threads), list);
    }
    return 0;
}
