// The constant-pool walk that decides whether a class may go to vellox.
#include "pool_check.h"

namespace vellox_agent {

namespace {

enum PoolTag : uint8_t {
    tag_utf8 = 1,
    tag_integer = 3,
    tag_float = 4,
    tag_long = 5,
    tag_double = 6,
    tag_class = 7,
    tag_string = 8,
    tag_fieldref = 9,
    tag_methodref = 10,
    tag_interface_methodref = 11,
    tag_name_and_type = 12,
    tag_method_handle = 15,
    tag_method_type = 16,
    tag_dynamic = 17,
    tag_invoke_dynamic = 18,
    tag_module = 19,
    tag_package = 20,
};

// Bytes that follow the tag byte of a fixed-size entry; 0 for the Utf8 entry,
// whose size is in its first two bytes, and for tags that do not exist.
size_t fixed_operand_size(uint8_t tag) {
    switch (tag) {
        case tag_class:
        case tag_string:
        case tag_method_type:
        case tag_module:
        case tag_package:
            return 2;
        case tag_method_handle:
            return 3;
        case tag_integer:
        case tag_float:
        case tag_fieldref:
        case tag_methodref:
        case tag_interface_methodref:
        case tag_name_and_type:
        case tag_dynamic:
        case tag_invoke_dynamic:
            return 4;
        case tag_long:
        case tag_double:
            return 8;
        default:
            return 0;
    }
}

uint32_t read_u2_at(const uint8_t* image, size_t position) {
    return uint32_t(image[position]) << 8 | image[position + 1];
}

}  // namespace

PoolVerdict check_constant_pool(const uint8_t* image, size_t length) {
    // magic, minor_version, major_version, constant_pool_count
    constexpr size_t header_size = 10;
    if (!image || length < header_size) return PoolVerdict::malformed;
    if (image[0] != 0xCA || image[1] != 0xFE || image[2] != 0xBA || image[3] != 0xBE)
        return PoolVerdict::malformed;

    uint32_t count = read_u2_at(image, 8);
    size_t position = header_size;
    for (uint32_t index = 1; index < count; ++index) {
        if (position >= length) return PoolVerdict::malformed;
        uint8_t tag = image[position++];
        size_t operands = fixed_operand_size(tag);
        if (tag == tag_utf8) {
            if (length - position < 2) return PoolVerdict::malformed;
            operands = 2 + read_u2_at(image, position);
        } else if (operands == 0) {
            return PoolVerdict::unknown_tag;
        }
        if (length - position < operands) return PoolVerdict::malformed;
        position += operands;
        // A long or a double takes two pool slots.
        if (tag == tag_long || tag == tag_double) ++index;
    }
    return PoolVerdict::accepted;
}

}  // namespace vellox_agent
