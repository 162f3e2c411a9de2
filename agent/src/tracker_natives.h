// The native side of the tracker class: four counters behind its static
// methods, bound with RegisterNatives, and the switch that engages them.
#ifndef VELLOX_AGENT_TRACKER_NATIVES_H
#define VELLOX_AGENT_TRACKER_NATIVES_H

#include <jni.h>

#include <string>

#include "class_registry.h"

namespace vellox_agent {

// The tracker class as the rewritten classes name it.
constexpr const char* tracker_class_name = "vellox/agent/Tracker";
constexpr const char* tracker_class_signature = "Lvellox/agent/Tracker;";

// Binds the natives of the loaded tracker class to the registry's counters
// and then sets the class's engaged flag, from which moment the tracker
// methods count. Returns false with a message when the class does not have
// the expected members.
bool engage_tracker(JNIEnv* jni, jclass tracker, ClassRegistry* registry, std::string* error);

}  // namespace vellox_agent

#endif
