// A quick look at a class file's constant pool before it is handed to vellox,
// which accepts the constants of class files up to the invokedynamic era but
// not the module, package and dynamic constants that came later, and stops
// the process on them.
#ifndef VELLOX_AGENT_POOL_CHECK_H
#define VELLOX_AGENT_POOL_CHECK_H

#include <cstddef>
#include <cstdint>

namespace vellox_agent {

enum class PoolVerdict {
    accepted,          // every tag is one vellox handles
    module_constants,  // CONSTANT_Module or CONSTANT_Package (module-info)
    dynamic_constant,  // CONSTANT_Dynamic
    unknown_tag,       // a tag no class file version defines
    malformed,         // not a class file, or the pool runs past the image
};

// Walks the constant pool of a class file image, reading only the tags and
// the lengths needed to step over each entry.
PoolVerdict check_constant_pool(const uint8_t* image, size_t length);

}  // namespace vellox_agent

#endif
