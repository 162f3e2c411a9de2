// The layout of a vellox fuzz input: parameter bytes, then the class image.
#ifndef VELLOX_FUZZ_INPUT_H
#define VELLOX_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

namespace fuzz {

inline constexpr size_t parameter_bytes = 2;

struct VelloxInput {
    int32_t system_class;
    bool call, ret, obj_init, newarray;
    bool method_list;
    bool long_names;
    const char* class_name;
    uint32_t class_number;
    const uint8_t* image;
    size_t image_length;
};

// False when the input is too short for the parameters or too long for a
// 32-bit length.
bool split_input(const uint8_t* data, size_t size, VelloxInput& in);

}  // namespace fuzz

#endif  // VELLOX_FUZZ_INPUT_H
