/*
 * Runs vellox over a corpus and sorts the results into outcomes and times. rewrite_one makes a
 * single call and frees the image; the other functions loop over it, either under a guard to drop
 * classes that end in a fatal error, or against the clock. Dropping comes first, because the timed
 * loops pass no fatal handler. The thread-local class_was_walked carries the callback's report
 * back to rewrite_one.
 */
#include "vellox_passes.h"

#include <cstdlib>

#include "fatal_guard.h"
#include "timing.h"
#include "vellox.h"

namespace bench {

namespace {

constexpr int32_t system_class = 1;
constexpr const char* position_sig = "(II)V";
constexpr const char* object_sig = "(Ljava/lang/Object;)V";

// Set by the method-list callback during the current call on this thread.
thread_local bool class_was_walked = false;

extern "C" void note_method_list(uint32_t, const char* const*, const char* const*, uint32_t) {
    class_was_walked = true;
}

}  // namespace

Outcome rewrite_one(const Corpus& corpus, size_t index, int32_t* new_length, FatalHandler fatal_handler) {
    const ClassImage& c = corpus.classes[index];
    uint8_t* image = nullptr;
    *new_length = 0;
    // The callback only ever sets the flag, so a true left by the previous class would make a
    // passed_through class look unchanged.
    class_was_walked = false;
    vellox(uint32_t(index), c.class_name.c_str(), corpus.image(c), c.length, system_class,
           TrackerNames::class_name, TrackerNames::class_sig, TrackerNames::call, position_sig,
           TrackerNames::ret, position_sig, TrackerNames::obj_init, object_sig,
           TrackerNames::newarray, object_sig, &image, new_length, fatal_handler, note_method_list);
    if (image) {
        std::free(image);
        return Outcome::rewritten;
    }
    return class_was_walked ? Outcome::unchanged : Outcome::passed_through;
}

size_t leave_out_fatal_classes(Corpus* corpus, std::string* first_message) {
    std::vector<ClassImage> kept;
    size_t left_out = 0;
    int32_t new_length = 0;
    for (size_t i = 0; i < corpus->classes.size(); ++i) {
        if (run_guarded([&] { rewrite_one(*corpus, i, &new_length, guard_fatal_error); })) {
            kept.push_back(std::move(corpus->classes[i]));
            continue;
        }
        // The post-increment makes this true for the first failure only, so later messages do not
        // replace it.
        if (left_out++ == 0) *first_message = this_thread_guard().message;
        // A class that failed was not moved into kept, so its length can still be read.
        corpus->total_bytes -= size_t(corpus->classes[i].length);
    }
    // Order is kept but positions close up, so indices collected before this call no longer fit
    // the corpus.
    corpus->classes = std::move(kept);
    return left_out;
}

PassResult rewrite_classes(const Corpus& corpus, const std::vector<size_t>* share) {
    PassResult result;
    size_t count = share ? share->size() : corpus.classes.size();
    Clock::time_point start = Clock::now();
    for (size_t k = 0; k < count; ++k) {
        size_t index = share ? (*share)[k] : k;
        // Needs no initial value: rewrite_one stores 0 in it before calling the library.
        int32_t new_length;
        Outcome outcome = rewrite_one(corpus, index, &new_length);
        int32_t length = corpus.classes[index].length;
        result.input_bytes += size_t(length);
        result.outcomes[int(outcome)] += 1;
        if (outcome == Outcome::rewritten) {
            result.rewritten_input_bytes += size_t(length);
            result.rewritten_output_bytes += size_t(new_length);
        }
    }
    result.seconds = seconds_since(start);
    result.classes = count;
    return result;
}

std::vector<double> time_each_class(const Corpus& corpus, int repeats) {
    std::vector<double> medians(corpus.classes.size());
    std::vector<std::vector<double>> samples(corpus.classes.size());
    // Whole passes, one after another, so that a class is not timed while
    // its own previous call still sits in the caches.
    for (int r = 0; r < repeats; ++r) {
        for (size_t i = 0; i < corpus.classes.size(); ++i) {
            int32_t new_length;
            Clock::time_point start = Clock::now();
            rewrite_one(corpus, i, &new_length);
            // The time is taken before push_back runs, so growth of the sample vector is not
            // measured.
            samples[i].push_back(seconds_since(start));
        }
    }
    for (size_t i = 0; i < samples.size(); ++i) medians[i] = median(samples[i]);
    return medians;
}

}  // namespace bench
