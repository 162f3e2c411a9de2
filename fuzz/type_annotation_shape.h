// The code offsets inside a RuntimeVisibleTypeAnnotations or
// RuntimeInvisibleTypeAnnotations attribute of a Code attribute, as the fuzz
// mutator sees them: where each offset and each live range stands in the
// body, so that inserted code can move them along and mutations can aim at
// them. An independent reading of the format, not the library's.
#ifndef VELLOX_FUZZ_TYPE_ANNOTATION_SHAPE_H
#define VELLOX_FUZZ_TYPE_ANNOTATION_SHAPE_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "class_model.h"

namespace fuzz {

bool is_type_annotations(const std::string& attribute_name);

// One code offset in the body: an instruction's offset (`length_at` 0), or
// a live range whose u2 length stands at `length_at`.
struct AnnotationOffset {
    size_t at;
    size_t length_at;
};

// False when the body does not read exactly as type annotations of code.
// Element values are walked without recursion.
bool read_annotation_offsets(const Bytes& body, std::vector<AnnotationOffset>& offsets);

// A body of a few type annotations of every target kind inside code, aimed
// at the given instruction starts (and sometimes the end of the code or past
// it), with type paths and nested element values; now and then nested very
// deep, or with one annotation the library cannot read.
Bytes make_type_annotations(const std::vector<size_t>& starts, size_t code_length, std::minstd_rand& random);

}  // namespace fuzz

#endif  // VELLOX_FUZZ_TYPE_ANNOTATION_SHAPE_H
