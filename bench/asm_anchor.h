// The ASM anchor: the same transformation done by the ASM library, which
// agents use today, in one JVM on the same corpus, warmed up the same way.
// The corpus goes to the JVM as one bundle file; the JVM reports the time
// of each pass.
#ifndef VELLOX_BENCH_ASM_ANCHOR_H
#define VELLOX_BENCH_ASM_ANCHOR_H

#include <filesystem>
#include <string>
#include <vector>

#include "corpus.h"

namespace bench {

struct AsmResult {
    bool ran = false;
    std::string why_not;              // when it did not run
    std::string jvm;                  // the JVM's version line
    std::vector<double> pass_seconds; // measured passes
    double output_bytes = 0;          // of the last pass
    double rewritten = 0;             // classes rewritten in the last pass
    double failed = 0;                // classes ASM could not rewrite
};

AsmResult run_asm_anchor(const Corpus& corpus, const std::filesystem::path& jdk,
                         const std::filesystem::path& cache, int warmup, int passes,
                         const std::vector<std::string>& java_options);

}  // namespace bench

#endif  // VELLOX_BENCH_ASM_ANCHOR_H
