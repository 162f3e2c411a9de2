// vellox_scratch_figure: how many bytes of method scratch the library writes
// or clears per input code byte of the methods it rewrites, over a corpus
// rewritten as the benchmark rewrites it. Built against the library's
// internals (the figures live in the ClassContext), apart from vellox_bench,
// which measures the shared library; vellox_bench runs it.
//
//   vellox_scratch_figure CLASS-FOLDER
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corpus.h"
#include "fatal_guard.h"
#include "vellox_internal.h"
#include "vellox_passes.h"

using namespace bench;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vellox_scratch_figure CLASS-FOLDER\n");
        return 2;
    }
    std::filesystem::path root = argv[1];
    size_t left_out = 0;
    Corpus corpus = load_corpus(root, list_class_files(root), &left_out);
    uint64_t touched = 0, code_bytes = 0;
    size_t fatal = 0;
    for (size_t i = 0; i < corpus.classes.size(); ++i) {
        const ClassImage& c = corpus.classes[i];
        vlx::ClassContext context;
        std::memset(&context, 0, sizeof context);
        uint8_t* image = nullptr;
        int32_t length = 0;
        bool finished = run_guarded([&] {
            vlx::run_vellox(&context, uint32_t(i), c.class_name.c_str(), corpus.image(c), c.length, 1,
                            TrackerNames::class_name, TrackerNames::class_sig, TrackerNames::call, "(II)V",
                            TrackerNames::ret, "(II)V", TrackerNames::obj_init, "(Ljava/lang/Object;)V",
                            TrackerNames::newarray, "(Ljava/lang/Object;)V", &image, &length,
                            guard_fatal_error, nullptr);
        });
        if (!finished) {
            fatal += 1;
            continue;
        }
        std::free(image);
        touched += context.scratch_bytes_touched;
        code_bytes += context.rewritten_code_bytes;
    }
    std::printf("%.3f scratch bytes per code byte (%llu bytes over %llu code bytes of the rewritten methods",
                code_bytes ? double(touched) / double(code_bytes) : 0.0, (unsigned long long)touched,
                (unsigned long long)code_bytes);
    if (fatal) std::printf("; %zu classes stopped with a fatal error", fatal);
    std::printf(")\n");
    return 0;
}
