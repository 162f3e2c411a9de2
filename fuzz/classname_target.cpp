// Fuzz target for vellox_classname: the whole input is the class file image.
#include <cstdlib>
#include <cstring>

#include "fuzz_harness.h"
#include "vellox.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::install_allocation_counter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) return 0;
    char* name = nullptr;
    fuzz::run_guarded(
        "vellox_classname",
        [&] { name = vellox_classname(data, int32_t(size), fuzz::escape_from_fatal); },
        [&] {
            if (!name) return 0;
            // A name is a NUL-terminated text of the image's pool: shorter
            // than the image itself.
            if (strlen(name) >= size) abort();
            return 1;
        });
    free(name);
    return 0;
}
