// Fuzz target for vellox. The first bytes of an input choose the call's
// parameters; the rest is the class file image:
//   byte 0: bit 0 system_class; bits 1 to 4 name the call, return, object-init
//           and new-array trackers; bit 5 passes a method list callback;
//           bits 6 and 7 choose the class_name argument.
//   byte 1: the class number (one of class_numbers) and, with bit 7, tracker
//           names so long that the new image outgrows its first buffer.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_harness.h"
#include "fuzz_input.h"
#include "slow_units.h"
#include "structure_check.h"
#include "vellox.h"

namespace {

// The class numbers at which the pushes change encoding.
constexpr uint32_t class_numbers[] = {0,      1,       5,       6,       127,       128,
                                      0x7fff, 0x8000,  40000,   0xffff,  0x10000,   0xffffffffu};
constexpr size_t class_number_count = sizeof class_numbers / sizeof class_numbers[0];

const char* const class_names[] = {nullptr, "java/lang/Thread", "java/lang/Object", "p/Named"};

struct Trackers {
    std::string class_name;
    std::string class_sig;
    std::string call, ret, obj_init, newarray;
};

Trackers make_trackers(bool long_names) {
    Trackers t;
    // The longest names the pool can hold: five of them add over 300 KB to
    // a class of a few hundred bytes.
    std::string padding = long_names ? std::string(65535 - 16, 'x') : std::string();
    t.class_name = "vellox/Tracker" + padding;
    t.class_sig = "L" + t.class_name + ";";
    t.call = "call" + padding;
    t.ret = "ret" + padding;
    t.obj_init = "objInit" + padding;
    t.newarray = "newArray" + padding;
    return t;
}

const Trackers& trackers(bool long_names) {
    static const Trackers short_set = make_trackers(false);
    static const Trackers long_set = make_trackers(true);
    return long_names ? long_set : short_set;
}

// How often the callback ran during the current call.
int method_list_calls = 0;

// Reads every name and descriptor it is lent, so that a dangling or
// unterminated text shows up as a sanitizer report.
void inspect_method_list(uint32_t, const char* const* names, const char* const* descriptors,
                         uint32_t count) {
    ++method_list_calls;
    if ((count == 0) != (names == nullptr) || (count == 0) != (descriptors == nullptr)) abort();
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!names[i] || !descriptors[i]) abort();
        total += strlen(names[i]) + strlen(descriptors[i]);
    }
    if (total > size_t(INT32_MAX)) abort();
}

struct Outcome {
    uint8_t* image = nullptr;
    int32_t length = 0;
};

// `call` is the library's vellox, or in fuzz_vellox_slow that of its plain copy.
bool instrument(const fuzz::VelloxInput& in, const uint8_t* image, int32_t length,
                Outcome& out, fuzz::VelloxFunction call = vellox) {
    const Trackers& t = trackers(in.long_names);
    method_list_calls = 0;
    return fuzz::run_guarded(
        "vellox",
        [&] {
            call(in.class_number, in.class_name, image, length, in.system_class,
                 t.class_name.c_str(), t.class_sig.c_str(), in.call ? t.call.c_str() : nullptr,
                 "(II)V", in.ret ? t.ret.c_str() : nullptr, "(II)V",
                 in.obj_init ? t.obj_init.c_str() : nullptr, "(Ljava/lang/Object;)V",
                 in.newarray ? t.newarray.c_str() : nullptr, "(Ljava/lang/Object;)V",
                 &out.image, &out.length, fuzz::escape_from_fatal,
                 in.method_list ? inspect_method_list : nullptr);
        },
        [&] {
            // Both results are set together: an image and its length, or
            // nothing at all.
            if ((out.image == nullptr) != (out.length == 0) || out.length < 0) abort();
            // The method list reaches the caller at most once, and always
            // when the class was rewritten.
            if (method_list_calls > 1 || (in.method_list && out.image && method_list_calls == 0)) {
                fprintf(stderr, "the method list callback ran %d times\n", method_list_calls);
                abort();
            }
            return out.image ? 1 : 0;
        });
}

char* class_name_of(const uint8_t* image, int32_t length) {
    char* name = nullptr;
    fuzz::run_guarded(
        "vellox_classname",
        [&] { name = vellox_classname(image, length, fuzz::escape_from_fatal); },
        [&] { return name ? 1 : 0; });
    return name;
}

// A new image is a class file again: it names the same class as the input,
// keeps its structure (structure_check.h), and a second rewrite reads it to
// its end without a fault.
void check_new_image(const fuzz::VelloxInput& in, const Outcome& out) {
    std::string problem =
        fuzz::compare_structure(in.image, in.image_length, out.image, size_t(out.length));
    if (!problem.empty()) {
        fprintf(stderr, "the new image is broken: %s\n", problem.c_str());
        abort();
    }
    char* before = class_name_of(in.image, int32_t(in.image_length));
    char* after = class_name_of(out.image, out.length);
    if (!after || (before && strcmp(before, after) != 0)) {
        fprintf(stderr, "the new image names class %s, the input %s\n", after ? after : "(none)",
                before ? before : "(none)");
        abort();
    }
    free(before);
    free(after);
    Outcome again;
    instrument(in, out.image, out.length, again);
    free(again.image);
}

}  // namespace

bool fuzz::split_input(const uint8_t* data, size_t size, VelloxInput& in) {
    if (size < parameter_bytes || size - parameter_bytes > size_t(INT32_MAX)) return false;
    uint8_t flags = data[0];
    uint8_t choice = data[1];
    in.system_class = flags & 1;
    in.call = flags & 2;
    in.ret = flags & 4;
    in.obj_init = flags & 8;
    in.newarray = flags & 16;
    in.method_list = flags & 32;
    in.class_name = class_names[flags >> 6];
    in.class_number = class_numbers[(choice & 0x7f) % class_number_count];
    in.long_names = choice & 0x80;
    in.image = data + parameter_bytes;
    in.image_length = size - parameter_bytes;
    return true;
}

#ifdef VELLOX_FUZZ_SLOW_UNITS
namespace {

fuzz::SlowUnitBudget slow_unit_budget;

// fuzz_vellox_slow: the plain copy's call timed first (slow_units.h), so that
// a slow unit is reported before the sanitized copy spends many times longer
// on it; then the sanitized copy's call for the coverage. The new image is
// not checked, which fuzz_vellox does.
void time_first_call(const fuzz::VelloxInput& in) {
    if (in.image_length <= slow_unit_budget.largest_image) {
        int64_t fastest = fuzz::fastest_run_ns(slow_unit_budget, [&] {
            Outcome out;
            instrument(in, in.image, int32_t(in.image_length), out, fuzz::timed_vellox());
            free(out.image);
        });
        if (fastest > slow_unit_budget.budget_ns) fuzz::report_slow_unit(in.image_length, fastest, slow_unit_budget);
    }
    Outcome out;
    instrument(in, in.image, int32_t(in.image_length), out);
    free(out.image);
}

}  // namespace
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::install_allocation_counter();
#ifdef VELLOX_FUZZ_SLOW_UNITS
    slow_unit_budget = fuzz::slow_unit_budget_from_environment();
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::VelloxInput in;
    if (!fuzz::split_input(data, size, in)) return 0;
#ifdef VELLOX_FUZZ_SLOW_UNITS
    time_first_call(in);
    return 0;
#endif
    Outcome out;
    if (!instrument(in, in.image, int32_t(in.image_length), out)) return 0;
    if (out.image) {
        check_new_image(in, out);
        free(out.image);
    }
    return 0;
}
