// The index of the classes a count rewrote, and the loader tags it is keyed by.
#include "rewritten_classes.h"

namespace vellox_agent {

LoaderId LoaderTags::id_of(jvmtiEnv* jvmti, jobject loader, bool tag_new) {
    if (!loader) return 0;
    jlong tag = 0;
    if (jvmti->GetTag(loader, &tag) != JVMTI_ERROR_NONE) return -1;
    if (tag != 0 || !tag_new) return tag != 0 ? tag : -1;
    // Two threads may meet the same new loader at once: the second finds
    // the first one's tag under the lock.
    std::lock_guard<std::mutex> hold(lock_);
    if (jvmti->GetTag(loader, &tag) != JVMTI_ERROR_NONE) return -1;
    if (tag != 0) return tag;
    if (jvmti->SetTag(loader, next_) != JVMTI_ERROR_NONE) return -1;
    return next_++;
}

// A space, which no class name holds, parts the name from the loader.
std::string RewrittenClasses::key(const std::string& class_name, LoaderId loader) {
    return class_name + ' ' + std::to_string(loader);
}

uint32_t RewrittenClasses::number_of(const std::string& class_name, LoaderId loader) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = numbers_.find(key(class_name, loader));
    return found == numbers_.end() ? 0 : found->second;
}

void RewrittenClasses::add(const std::string& class_name, LoaderId loader, uint32_t class_number) {
    std::lock_guard<std::mutex> hold(lock_);
    numbers_.emplace(key(class_name, loader), class_number);
}

size_t RewrittenClasses::kept_bytes() {
    std::lock_guard<std::mutex> hold(lock_);
    // A node of the map holds its key, its number and a link; the table a
    // pointer a bucket.
    size_t bytes = numbers_.bucket_count() * sizeof(void*);
    for (const auto& entry : numbers_)
        bytes += sizeof(entry) + sizeof(void*) + entry.first.capacity();
    return bytes;
}

size_t RewrittenClasses::size() {
    std::lock_guard<std::mutex> hold(lock_);
    return numbers_.size();
}

}  // namespace vellox_agent
