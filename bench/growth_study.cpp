/*
 * Measures how the cost of a rewrite grows with the size and shape of a method, on synthetic
 * methods and on hostile classes written by a Java generator. Both studies first rewrite a class
 * once, untimed, to see what comes out, and then time it through median_rewrite, which repeats the
 * call until a sample is long enough to trust. The points they return are plain data for the table
 * printers and for plot_growth. Every image that the library hands out is released here with free.
 */
#include "growth_study.h"

#include <cstdlib>
#include <fstream>
#include <map>

#include "report.h"
#include "timing.h"
#include "vellox.h"
#include "vellox_passes.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

// A sample runs at least this long, so that short methods are timed over
// many calls.
constexpr double shortest_sample = 0.01;

// One rewrite with all four trackers; the new image, or null. A null
// class name is taken from the image.
uint8_t* rewrite_class(const std::vector<uint8_t>& image, const char* class_name, int32_t* length) {
    // Stays null when the library gives no new image, which callers take as "unchanged". Otherwise
    // the caller owns the image.
    uint8_t* out = nullptr;
    // Method descriptors of the trackers: the call and return trackers take two ints, the
    // constructor and array trackers one object. Each must stay paired with its tracker's name in
    // the call below.
    const char* position = "(II)V";
    const char* object = "(Ljava/lang/Object;)V";
    vellox(1, class_name, image.data(), int32_t(image.size()), 1, TrackerNames::class_name,
           TrackerNames::class_sig, TrackerNames::call, position, TrackerNames::ret, position,
           TrackerNames::obj_init, object, TrackerNames::newarray, object, &out, length, nullptr, nullptr);
    return out;
}

uint8_t* rewrite_synthetic(const std::vector<uint8_t>& image, int32_t* length) {
    return rewrite_class(image, synthetic_class_name, length);
}

// Returns the mean time of one call over the whole run. Releasing the image is part of the time;
// free does nothing when the class came back unchanged.
double time_rewrites(const std::vector<uint8_t>& image, const char* class_name, int calls) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        int32_t length;
        std::free(rewrite_class(image, class_name, &length));
    }
    return seconds_since(start) / calls;
}

// The median time of one rewrite over `passes` samples, each at least
// shortest_sample long.
double median_rewrite(const std::vector<uint8_t>& image, const char* class_name, int passes) {
    // A single trial call sets the number of calls per sample and is not itself a sample. If it
    // takes 2 us, each sample makes 0.01 / 0.000002 + 1 = 5001 calls; if it takes 10 ms or more,
    // one call is enough.
    double once = time_rewrites(image, class_name, 1);
    int calls = once >= shortest_sample ? 1 : int(shortest_sample / once) + 1;
    std::vector<double> samples;
    for (int p = 0; p < passes; ++p) samples.push_back(time_rewrites(image, class_name, calls));
    return median(samples);
}

// A time per byte against the corpus's, or "-" without one.
std::string times_corpus(double seconds_per_byte, double corpus_seconds_per_byte) {
    if (corpus_seconds_per_byte <= 0) return "-";
    return fixed(seconds_per_byte / corpus_seconds_per_byte, 1) + " x";
}

// The untimed rewrite fills in the lengths and jump counts, so that inspecting the result costs no
// measured time.
GrowthPoint measure(const SyntheticMethod& method, int passes) {
    GrowthPoint point{method, 0, 0, 0, false};
    std::vector<uint8_t> image = synthetic_class_file(method);
    int32_t length = 0;
    uint8_t* out = rewrite_synthetic(image, &length);
    if (out) {
        std::vector<uint8_t> code = first_method_code(out, size_t(length));
        point.new_code_length = int32_t(code.size());
        point.wide_jumps = count_wide_jumps(code);
        // A new class image does not prove that the method changed, so its code is compared byte
        // for byte with the code that went in.
        point.kept_input = code == synthetic_code(method);
    } else {
        // The one method kept its input code, so the class needed no change.
        point.new_code_length = method.code_length;
        point.kept_input = true;
    }
    // The code was copied out above, so the image can go now; it may also be null here.
    std::free(out);
    point.seconds = median_rewrite(image, synthetic_class_name, passes);
    return point;
}

}  // namespace

std::vector<GrowthPoint> run_growth_study(int passes) {
    std::vector<SyntheticMethod> methods = growth_study_methods();
    std::vector<GrowthPoint> points;
    for (size_t i = 0; i < methods.size(); ++i) {
        show_progress("synthetic methods", int(i), int(methods.size()));
        points.push_back(measure(methods[i], passes));
    }
    end_progress();
    return points;
}

void print_growth_table(const std::vector<GrowthPoint>& points, double corpus_seconds_per_byte) {
    Table table({"series", "code bytes", "us per method", "ns per byte", "per byte / corpus median",
                 "new code bytes", "widened", "note"});
    for (const GrowthPoint& p : points) {
        std::string note;
        // A method has one shape, so at most one of these three notes is set.
        if (p.method.shape == CodeShape::widening_cascade)
            note = std::to_string(p.method.widenings) + " must widen, one after another";
        if (p.method.shape == CodeShape::switched_cascade)
            note = std::to_string(p.method.widenings) + " must widen, switches behind them";
        if (p.method.shape == CodeShape::starved_cascade)
            note = std::to_string(p.method.widenings) + " must widen, " + std::to_string(p.method.starved) +
                   " stay within reach";
        // The separator is needed only when a shape note is already there.
        if (p.kept_input) note += note.empty() ? "input kept: new code > 65535" : "; input kept: new code > 65535";
        table.add({p.method.family, std::to_string(p.method.code_length), fixed(p.seconds * 1e6, 2),
                   fixed(p.seconds * 1e9 / p.method.code_length, 2),
                   times_corpus(p.seconds / p.method.code_length, corpus_seconds_per_byte),
                   p.kept_input ? "-" : std::to_string(p.new_code_length),
                   p.kept_input ? "-" : std::to_string(p.wide_jumps), note});
    }
    table.print();
}

// An empty result always comes with a reason in *why_not: nothing to run, a failed generator, or a
// list without usable entries.
std::vector<HostilePoint> run_hostile_study(int passes, const std::string& java, const std::string& classpath,
                                            const fs::path& folder, std::string* why_not) {
    std::vector<HostilePoint> points;
    if (java.empty() || classpath.empty()) {
        *why_not = "not built (javac or libasm-java was missing at configure time)";
        return points;
    }
    std::error_code error;
    // Clears the shapes of an earlier run, so nothing else may be kept in this folder. With an
    // error code these calls do not throw; a folder that cannot be made shows up in the steps that
    // follow.
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    // Version 52: the oldest with a StackMapTable, read by every verifier since.
    std::string command = shell_quoted(java) + " -cp " + shell_quoted(classpath) + " vellox.bench.HostileShapes " +
                          shell_quoted(folder.string()) + " bench 52";
    if (std::system(command.c_str()) != 0) {
        *why_not = "the generator failed: " + command;
        return points;
    }
    std::ifstream list(folder / "shapes.txt");
    std::string line;
    std::vector<std::vector<std::string>> shapes;
    // Each line holds a file name, a label and a method count, separated by tabs. The text after
    // the last tab has no tab behind it and is added after the loop.
    while (std::getline(list, line)) {
        std::vector<std::string> fields;
        size_t from = 0;
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(line.substr(from, tab - from));
        fields.push_back(line.substr(from));
        // Lines with another number of fields are passed over, among them an empty line, which
        // gives one empty field.
        if (fields.size() == 3) shapes.push_back(fields);
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
        show_progress("hostile classes", int(i), int(shapes.size()));
        std::ifstream in(folder / shapes[i][0], std::ios::binary);
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        HostilePoint point{shapes[i][0], shapes[i][1], std::atoi(shapes[i][2].c_str()), int32_t(image.size()), 0, 0};
        int32_t length = 0;
        uint8_t* out = rewrite_class(image, nullptr, &length);
        // 0 stands for a class that came back unchanged, and print_hostile_table prints it as
        // such.
        point.new_class_bytes = out ? length : 0;
        std::free(out);
        point.seconds = median_rewrite(image, nullptr, passes);
        points.push_back(point);
    }
    end_progress();
    if (points.empty()) *why_not = "the generator wrote no class into " + folder.string();
    return points;
}

void print_hostile_table(const std::vector<HostilePoint>& points, double corpus_seconds_per_byte) {
    Table table({"hostile class", "methods", "class bytes", "ms per call", "ns per byte", "per byte / corpus median",
                 "new class bytes"});
    for (const HostilePoint& p : points)
        table.add({p.label, std::to_string(p.methods), std::to_string(p.class_bytes), fixed(p.seconds * 1e3, 3),
                   fixed(p.seconds * 1e9 / p.class_bytes, 2),
                   times_corpus(p.seconds / p.class_bytes, corpus_seconds_per_byte),
                   p.new_class_bytes ? std::to_string(p.new_class_bytes) : "unchanged"});
    table.print();
}

// Writes the data and the gnuplot script in any case; the path returned is empty when gnuplot is
// absent or fails.
fs::path plot_growth(const std::vector<GrowthPoint>& points, const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    fs::path data = folder / "growth.dat";
    fs::path script = folder / "growth.gp";
    fs::path png = folder / "growth.png";

    // One gnuplot data block per series, in the order they were measured.
    std::vector<std::string> series;
    // The map orders by name, so the separate list of series keeps the order of measurement. The
    // pointers lead into points, which must not change meanwhile.
    std::map<std::string, std::vector<const GrowthPoint*>> by_series;
    for (const GrowthPoint& p : points) {
        if (!by_series.count(p.method.family)) series.push_back(p.method.family);
        by_series[p.method.family].push_back(&p);
    }
    std::ofstream out(data);
    out << "# code_bytes microseconds_per_method\n";
    for (const std::string& name : series) {
        out << "# " << name << "\n";
        for (const GrowthPoint* p : by_series[name]) out << p->method.code_length << " " << p->seconds * 1e6 << "\n";
        // Two blank lines end a data block in gnuplot; "index" in the script counts these blocks
        // from 0.
        out << "\n\n";
    }
    // Closing writes out what is still buffered, since gnuplot reads the file from another
    // process.
    out.close();

    std::ofstream gp(script);
    // With both axes logarithmic, a cost linear in the code length appears as a straight line of
    // slope 1, and a steeper line means faster growth.
    gp << "set terminal pngcairo size 1000,700 font ',10'\n"
       << "set output '" << png.string() << "'\n"
       << "set title 'vellox: time per rewritten method against code length (all four trackers)'\n"
       << "set xlabel 'code length (bytes)'\nset ylabel 'time per method (microseconds)'\n"
       << "set logscale xy\nset grid\nset key top left\n"
       << "plot ";
    // Index i finds the right block only because the data was written in this same order of
    // series.
    for (size_t i = 0; i < series.size(); ++i)
        gp << (i ? ", \\\n     " : "") << "'" << data.string() << "' index " << i
           << " with linespoints title '" << series[i] << "'";
    gp << "\n";
    gp.close();

    if (std::system("command -v gnuplot > /dev/null 2>&1") != 0) return {};
    std::string command = "gnuplot '" + script.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    return png;
}

}  // namespace bench
