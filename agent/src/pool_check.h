// A quick look at a class file's constant pool before it is handed to vellox,
// which stops with a fatal error on a tag that no class file version defines
// and on a pool that runs past the image. The agent survives such an error,
// but not without losing what vellox had allocated for the call, and not at
// all in vellox_classname, which a class without a name from the VM needs:
// such classes are kept away from vellox.
#ifndef VELLOX_AGENT_POOL_CHECK_H
#define VELLOX_AGENT_POOL_CHECK_H

#include <cstddef>
#include <cstdint>

namespace vellox_agent {

enum class PoolVerdict {
    accepted,     // every tag is one that a class file version defines
    unknown_tag,  // a tag no class file version defines
    malformed,    // not a class file, or the pool runs past the image
};

// Walks the constant pool of a class file image, reading only the tags and
// the lengths needed to step over each entry.
PoolVerdict check_constant_pool(const uint8_t* image, size_t length);

}  // namespace vellox_agent

#endif
