/*
 * Times ASM on the benchmark's corpus by running a separate JVM. The classes are written to a
 * temporary bundle in the cache folder, the Java program gets its path with the warmup and pass
 * counts, and its output lines are read back through a pipe into an AsmResult. Steps that fail
 * return early with the reason in why_not; ran is set after the exit status and the number of
 * passes have both been checked.
 */
#include "asm_anchor.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "report.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

// Writes the most significant byte first whatever the host's byte order: 0x01020304 goes out as 01
// 02 03 04.
void put_u4(std::ofstream& out, uint32_t v) {
    char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.write(bytes, 4);
}

// The bundle (read by ClassBundle.java): u4 count, then per class u4 class
// number, u4 length, the image.
bool write_bundle(const Corpus& corpus, const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    put_u4(out, uint32_t(corpus.classes.size()));
    for (size_t i = 0; i < corpus.classes.size(); ++i) {
        const ClassImage& c = corpus.classes[i];
        // The class number is the index in corpus.classes, counted from zero.
        put_u4(out, uint32_t(i));
        put_u4(out, uint32_t(c.length));
        out.write(reinterpret_cast<const char*>(corpus.image(c)), c.length);
    }
    return bool(out);
}

}  // namespace

AsmResult run_asm_anchor(const Corpus& corpus, const fs::path& jdk, const fs::path& cache, int warmup,
                         int passes, const std::vector<std::string>& java_options) {
    AsmResult result;
    std::string classpath = VELLOX_BENCH_ASM_CLASSPATH;
    fs::path java = jdk / "bin/java";
    if (classpath.empty()) {
        result.why_not = "not built (javac or libasm-java was missing at configure time)";
        return result;
    }
    if (!fs::exists(java)) {
        result.why_not = "no java in " + jdk.string();
        return result;
    }
    // The error code keeps this from throwing. If the folder can't be made, opening the bundle
    // fails and write_bundle reports it.
    std::error_code error;
    fs::create_directories(cache, error);
    fs::path bundle = cache / "asm-corpus.bundle";
    if (!write_bundle(corpus, bundle)) {
        result.why_not = "cannot write " + bundle.string();
        return result;
    }

    // popen hands the command to a shell, so paths and options are quoted one by one. JVM options
    // have to stand before the main class, or java would pass them to the program as arguments.
    std::string command = shell_quoted(java.string());
    for (const std::string& option : java_options) command += " " + shell_quoted(option);
    command += " -cp " + shell_quoted(classpath) + " vellox.bench.AsmBench " + shell_quoted(bundle.string()) + " " +
               std::to_string(warmup) + " " + std::to_string(passes);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        result.why_not = "cannot start " + java.string();
        return result;
    }
    // Lines: "jvm <version>", "warmup <k> <seconds>", "pass <k> <seconds>",
    // "result <output bytes> <rewritten> <failed>".
    char line[4096];
    int total = warmup + passes;
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "jvm") {
            std::getline(in, result.jvm);
            // Reading the kind stops at the space behind it, which getline then takes along.
            if (!result.jvm.empty() && result.jvm[0] == ' ') result.jvm.erase(0, 1);
        } else if (kind == "warmup" || kind == "pass") {
            int k;
            double seconds;
            in >> k >> seconds;
            if (kind == "pass") result.pass_seconds.push_back(seconds);
            // Warmup and passes share one progress scale: with 5 warmups and 10 passes, "pass 2"
            // shows as 7 of 15.
            show_progress("ASM passes", kind == "pass" ? warmup + k : k, total);
        } else if (kind == "result") {
            in >> result.output_bytes >> result.rewritten >> result.failed;
        }
    }
    end_progress();
    // pclose waits for the JVM to end, so the bundle can be removed afterwards. It returns a wait
    // status, not the plain exit code: exit code 1 appears as 256 on Linux.
    int status = pclose(pipe);
    fs::remove(bundle, error);
    if (status != 0 || int(result.pass_seconds.size()) != passes) {
        result.why_not = "the JVM run failed (status " + std::to_string(status) + ")";
        return result;
    }
    result.ran = true;
    return result;
}

}  // namespace bench
