// The classes that the counts rewrote, by name and defining loader. A class
// that comes through the load hook again, because it is retransformed, in
// the same count or a later one, keeps the number it was first rewritten
// under, so that its counts stay in one record and its counters are made
// once; and the end of a count finds among the loaded classes those it must
// restore to their original code.
#ifndef VELLOX_AGENT_REWRITTEN_CLASSES_H
#define VELLOX_AGENT_REWRITTEN_CLASSES_H

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vellox_agent {

// A class loader as the agent tells loaders apart: 0 for the boot loader,
// else the JVMTI tag that the agent gives each loader the first time it
// defines a class that the agent rewrites. Tags live with their loaders, so
// a number is never confused with another loader's, and stay the same from
// one count to the next.
using LoaderId = jlong;

class LoaderTags {
  public:
    // The loader's id; with tag_new, a loader without one is given one.
    // Returns -1 for an untagged loader when tag_new is false, or when the
    // VM refuses the tag.
    LoaderId id_of(jvmtiEnv* jvmti, jobject loader, bool tag_new);

  private:
    std::mutex lock_;
    LoaderId next_ = 1;
};

class RewrittenClasses {
  public:
    // The number a class was first rewritten under, or 0.
    uint32_t number_of(const std::string& class_name, LoaderId loader);
    void add(const std::string& class_name, LoaderId loader, uint32_t class_number);
    size_t size();
    // The memory the index holds, roughly, for the agent's own figure.
    size_t kept_bytes();

  private:
    static std::string key(const std::string& class_name, LoaderId loader);

    std::mutex lock_;
    std::unordered_map<std::string, uint32_t> numbers_;
};

}  // namespace vellox_agent

#endif
