// The state of the agent in a VM: one Agent for the life of the process, and
// one Count for each stretch of counting, from the VM's start or from an
// attach until the VM ends or the count's duration is over. A VM runs one
// count at a time. What a count makes for a class (its number, its record
// with the method list and the class file first seen, its counters) stays
// with the Agent and serves every later count that rewrites the class again,
// so that a VM counted again and again holds no more of the agent's memory
// than one counted once. Neither is ever destroyed: rewritten code on any
// thread, and load hooks in flight, may reach them until the process is gone.
#ifndef VELLOX_AGENT_AGENT_STATE_H
#define VELLOX_AGENT_AGENT_STATE_H

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent_options.h"
#include "class_registry.h"
#include "class_rewriter.h"
#include "rewritten_classes.h"
#include "tracker_counters.h"

namespace vellox_agent {

struct Count {
    Count(const AgentOptions& chosen, ClassRegistry& classes, bool by_attach);

    const AgentOptions options;
    const bool attached;
    // The agent's registry, shared by every count; the records of this
    // count are those it rewrote.
    ClassRegistry& registry;
    ClassRewriter rewriter;
    // The object and array counts run on from count to count; this count's
    // are those since it started.
    CounterTotals totals_at_start;
    // When counting began: at the VM's start, or once an attach has
    // rewritten the loaded classes. Under Agent::transition_lock.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Set when the count ends: the load hook hands back nothing from then
    // on. hooks_running lets the end wait for the hooks that began before.
    std::atomic<bool> ended{false};
    std::atomic<uint32_t> hooks_running{0};
    // While the count's classes are restored: the hook hands back their
    // class files as first seen.
    std::atomic<bool> restoring{false};
    bool reported = false;  // under Agent::transition_lock
};

struct Agent {
    explicit Agent(jvmtiEnv* environment) : jvmti(environment) {}

    jvmtiEnv* const jvmti;
    TrackerCounters counters;
    LoaderTags loader_tags;
    // Every class that a count rewrote, for every count to come.
    ClassRegistry registry;
    RewrittenClasses rewritten;
    jclass tracker = nullptr;  // a global reference, once the tracker class is ready
    std::atomic<Count*> current{nullptr};
    // Starting a count, ending one and the VM's death take turns under this
    // lock; a count's timer waits on it for its time or the VM's death.
    std::mutex transition_lock;
    std::condition_variable transition;
    bool vm_dead = false;
    // While the tracker class is readied at the VM's start, the classes that
    // the VM loads then, which the hook does not see yet (global references).
    std::mutex loaded_lock;
    bool collect_loaded = false;
    std::vector<jclass> loaded_meanwhile;
};

// One line of the agent on standard error.
void say(const std::string& line);

std::string jvmti_error_name(jvmtiEnv* jvmti, jvmtiError error);

}  // namespace vellox_agent

#endif
