// An independent check of a new image against its input: when the input is
// a class file that the fuzz model reads whole, the new image must be one
// too, with the same members and attributes, and every code offset that
// addressed an instruction in the input must address one in the new code.
#ifndef VELLOX_FUZZ_STRUCTURE_CHECK_H
#define VELLOX_FUZZ_STRUCTURE_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Empty when the new image is consistent with the input (or the input is
// beyond the model), else what is wrong.
std::string compare_structure(const uint8_t* input, size_t input_length, const uint8_t* output,
                              size_t output_length);

}  // namespace fuzz

#endif  // VELLOX_FUZZ_STRUCTURE_CHECK_H
