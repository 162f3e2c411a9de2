// Offline instrumentation for the JVM tests: rewrites every class file of a
// folder (or the given file pairs) through vellox, with numbered classes, and
// writes a manifest that relates the tracker's (class, method) numbers to
// names and descriptors.
//
//   vellox_instrument_classes [options] INPUT_DIR OUTPUT_DIR
//   vellox_instrument_classes [options] --pair INPUT_FILE OUTPUT_FILE [--pair ...]
//
// Options:
//   --tracker NAME          internal name of the tracker class (required)
//   --trackers LIST         comma-separated subset of call,return,init,newarray
//                           (default: all four)
//   --class-number-start N  number of the first class (default 1); classes
//                           are numbered in the order of their sorted paths
//   --system-class          pass system_class 1
//   --manifest FILE         where the manifest goes (default: none)
//
// Manifest lines:
//   class <number> <internal name> <rewritten|copied>
//   method <class number> <method number> <name> <descriptor>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vellox.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string tracker;
    bool call = true, ret = true, init = true, newarray = true;
    uint32_t class_number_start = 1;
    int32_t system_class = 0;
    std::string manifest;
    std::vector<std::pair<fs::path, fs::path>> files;
};

// The method lists of the class being rewritten; the callback has no user
// argument, so the tool keeps them here.
std::string* method_lines = nullptr;

void record_methods(uint32_t class_number, const char* const* names,
                    const char* const* descriptors, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        *method_lines += "method " + std::to_string(class_number) + " " + std::to_string(i) + " " +
                         names[i] + " " + descriptors[i] + "\n";
    }
}

void report_fatal(const char* message, const char* file, int32_t line) {
    std::fprintf(stderr, "vellox_instrument_classes: vellox failed: %s [%s:%d]\n", message, file, line);
    std::exit(2);
}

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr, "vellox_instrument_classes: %s\n", problem);
    std::fprintf(stderr,
                 "usage: vellox_instrument_classes --tracker NAME [--trackers LIST] "
                 "[--class-number-start N] [--system-class] [--manifest FILE] "
                 "(INPUT_DIR OUTPUT_DIR | --pair IN OUT ...)\n");
    std::exit(64);
}

void parse_trackers(Options& options, const std::string& list) {
    options.call = options.ret = options.init = options.newarray = false;
    std::stringstream stream(list);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (item == "call") options.call = true;
        else if (item == "return") options.ret = true;
        else if (item == "init") options.init = true;
        else if (item == "newarray") options.newarray = true;
        else usage(("unknown tracker kind: " + item).c_str());
    }
}

void add_folder(Options& options, const fs::path& input, const fs::path& output) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(input))
        if (entry.is_regular_file() && entry.path().extension() == ".class")
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    for (const auto& path : found) options.files.emplace_back(path, output / fs::relative(path, input));
}

Options parse_options(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--tracker") options.tracker = value();
        else if (arg == "--trackers") parse_trackers(options, value());
        else if (arg == "--class-number-start") options.class_number_start = uint32_t(std::stoul(value()));
        else if (arg == "--system-class") options.system_class = 1;
        else if (arg == "--manifest") options.manifest = value();
        else if (arg == "--pair") {
            fs::path in = value();
            options.files.emplace_back(in, value());
        } else positional.push_back(arg);
    }
    if (options.tracker.empty()) usage("--tracker is required");
    if (positional.size() == 2) add_folder(options, positional[0], positional[1]);
    else if (!positional.empty()) usage("expected INPUT_DIR OUTPUT_DIR");
    if (options.files.empty()) usage("no class files to instrument");
    return options;
}

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage(("cannot read " + path.string()).c_str());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const uint8_t* bytes, size_t length) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), std::streamsize(length));
    if (!out) usage(("cannot write " + path.string()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    std::string tracker_sig = "L" + options.tracker + ";";
    std::string manifest;

    uint32_t class_number = options.class_number_start;
    for (const auto& [input_path, output_path] : options.files) {
        std::vector<uint8_t> input = read_file(input_path);
        char* name = vellox_classname(input.data(), int32_t(input.size()), report_fatal);
        uint8_t* image = nullptr;
        int32_t image_length = 0;
        std::string methods;
        method_lines = &methods;
        vellox(class_number, nullptr, input.data(), int32_t(input.size()), options.system_class,
               options.tracker.c_str(), tracker_sig.c_str(),
               options.call ? "call" : nullptr, "(II)V",
               options.ret ? "ret" : nullptr, "(II)V",
               options.init ? "objectInit" : nullptr, "(Ljava/lang/Object;)V",
               options.newarray ? "newArray" : nullptr, "(Ljava/lang/Object;)V",
               &image, &image_length, report_fatal, record_methods);
        if (image) {
            write_file(output_path, image, size_t(image_length));
            std::free(image);
        } else {
            // Interfaces and classes without a tracker call are loaded as they were.
            write_file(output_path, input.data(), input.size());
        }
        manifest += "class " + std::to_string(class_number) + " " + (name ? name : "?") + " " +
                    (image ? "rewritten" : "copied") + "\n" + methods;
        std::free(name);
        ++class_number;
    }

    if (!options.manifest.empty()) {
        std::string_view text = manifest;
        write_file(options.manifest, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    return 0;
}
