// A count in a live VM: the classes already loaded rewritten by
// retransformation when a count starts by attach, the timer of duration=,
// and the end of a count: its report, then every class it rewrote
// retransformed back to its original code.
#ifndef VELLOX_AGENT_COUNTING_WINDOW_H
#define VELLOX_AGENT_COUNTING_WINDOW_H

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent_state.h"

namespace vellox_agent {

// What became of a batch of classes sent through the load hook again.
struct RetransformOutcome {
    size_t sent = 0;
    size_t refused = 0;
    jvmtiError first_error = JVMTI_ERROR_NONE;
};

// Told of a class that the VM refuses to retransform on its own; true when
// the caller has changed what the hook hands back for it, and it is worth
// one more try.
using RetryRefused = std::function<bool(jclass)>;

// Retransforms the classes (local references, deleted here). The VM takes a
// batch whole or not at all, so a refused batch is split until the classes
// it refuses are found.
RetransformOutcome retransform(jvmtiEnv* jvmti, JNIEnv* jni, std::vector<jclass>& classes,
                               const RetryRefused& retry = nullptr);

// Sends every loaded class that the count may rewrite through the hook,
// which must be on; those that the filters leave alone are not sent, and
// those that cannot be retransformed are counted as not modifiable.
RetransformOutcome rewrite_loaded_classes(Agent& agent, JNIEnv* jni, Count& count);

// Starts the thread that ends the count after its duration. Returns false
// with a message when the VM refuses the thread.
bool start_count_timer(Agent& agent, JNIEnv* jni, Count& count, std::string* problem);

// "1.25 s": the time between two moments, for the agent's lines.
std::string elapsed_text(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

// Writes the count's report to standard error and the report= file, and its
// table to the out= file. Under the transition lock.
void write_reports(Agent& agent, JNIEnv* jni, Count& count);

// Ends a running count: stops rewriting, writes the reports, and restores
// every class the count rewrote. Under the transition lock.
void end_count(Agent& agent, JNIEnv* jni, Count& count);

}  // namespace vellox_agent

#endif
