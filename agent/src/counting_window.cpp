// Starting, timing and ending a count in a live VM.
#include "counting_window.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "report.h"

namespace vellox_agent {

namespace {

constexpr const char* timer_thread_name = "vellox agent timer";
// How often the end of a count looks whether the load hooks that began
// before it have returned.
constexpr std::chrono::milliseconds hook_poll_interval{1};

// The internal name of a loaded class from its JVMTI signature ("Lp/C;"),
// or an empty text for an array or primitive class, which has no class file.
std::string class_name_of(jvmtiEnv* jvmti, jclass loaded) {
    char* signature = nullptr;
    if (jvmti->GetClassSignature(loaded, &signature, nullptr) != JVMTI_ERROR_NONE || !signature)
        return "";
    std::string name;
    size_t length = std::strlen(signature);
    if (signature[0] == 'L' && length > 2 && signature[length - 1] == ';') name.assign(signature + 1, length - 2);
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
    return name;
}

// The record of a loaded class that a count rewrote (under its defining
// loader), or null.
ClassRecord* record_of(Agent& agent, JNIEnv* jni, jclass loaded) {
    std::string name = class_name_of(agent.jvmti, loaded);
    if (name.empty()) return nullptr;
    jobject loader = nullptr;
    if (agent.jvmti->GetClassLoader(loaded, &loader) != JVMTI_ERROR_NONE) return nullptr;
    LoaderId id = agent.loader_tags.id_of(agent.jvmti, loader, false);
    if (loader) jni->DeleteLocalRef(loader);
    return id < 0 ? nullptr : agent.registry.find(agent.rewritten.number_of(name, id));
}

// Whether the count rewrote this loaded class: a class that only an earlier
// count rewrote runs its original code already.
bool rewritten_by(Agent& agent, JNIEnv* jni, Count& count, jclass loaded) {
    const ClassRecord* record = record_of(agent, jni, loaded);
    return record && count.registry.selected(*record);
}

// A class that the VM refuses when it is given the class file the agent
// first saw of it, or that file rewritten: a class that the VM changes
// itself, as JDK 25's flight recorder instruments jdk.jfr.Event, whose
// methods' modifiers the VM then finds changed, is taken only as the VM
// offers it. From then on the agent rewrites and restores that class from
// what the VM offers, as it does a class it keeps no class file of; true
// when that is worth a second try.
bool fall_back_to_vm_image(Agent& agent, JNIEnv* jni, jclass refused) {
    ClassRecord* record = record_of(agent, jni, refused);
    if (!record || record->original_image.empty()) return false;
    return !record->original_image_refused.exchange(true);
}

// fall_back_to_vm_image as the retransform's retry, for both of its callers.
RetryRefused vm_image_fallback(Agent& agent, JNIEnv* jni) {
    return [&agent, jni](jclass refused) { return fall_back_to_vm_image(agent, jni, refused); };
}

// "0.4 MB": memory as the agent's lines give it.
std::string megabytes(size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

// What the agent keeps for the counts to come, for the end of a count.
std::string kept_for_later(Agent& agent) {
    KeptMemory kept = agent.registry.kept_memory();
    return with_separators(kept.classes) + " classes kept for later counts, " +
           megabytes(kept.bytes + agent.rewritten.kept_bytes()) + " (their class files " +
           megabytes(kept.image_bytes) + ")";
}

// Every loaded class for which keep() says yes, as local references.
template <typename Keep>
std::vector<jclass> loaded_classes(jvmtiEnv* jvmti, JNIEnv* jni, Keep keep) {
    std::vector<jclass> chosen;
    jint count = 0;
    jclass* loaded = nullptr;
    if (jvmti->GetLoadedClasses(&count, &loaded) != JVMTI_ERROR_NONE) return chosen;
    for (jint i = 0; i < count; ++i) {
        if (keep(loaded[i]))
            chosen.push_back(loaded[i]);
        else
            jni->DeleteLocalRef(loaded[i]);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(loaded));
    return chosen;
}

void append_to_report_file(const Count& count, const std::string& line) {
    if (count.options.report.empty()) return;
    if (std::FILE* file = std::fopen(count.options.report.c_str(), "a")) {
        std::fprintf(file, "vellox agent: %s\n", line.c_str());
        std::fclose(file);
    }
}

// Sends every class the count rewrote through the hook, which hands back
// the class file it first saw of each (the count's restoring flag is set).
void restore_classes(Agent& agent, JNIEnv* jni, Count& count) {
    auto begun = std::chrono::steady_clock::now();
    std::vector<jclass> chosen = loaded_classes(agent.jvmti, jni, [&](jclass loaded) {
        return rewritten_by(agent, jni, count, loaded);
    });
    RetransformOutcome outcome = retransform(agent.jvmti, jni, chosen, vm_image_fallback(agent, jni));
    std::string line = "the count has ended: " + with_separators(outcome.sent - outcome.refused) +
                       " classes restored to their original code";
    if (outcome.refused)
        line += ", " + with_separators(outcome.refused) + " could not be (" +
                jvmti_error_name(agent.jvmti, outcome.first_error) + ")";
    line += " in " + elapsed_text(begun, std::chrono::steady_clock::now()) + "; " + kept_for_later(agent);
    say(line);
    append_to_report_file(count, line);
}

// What the timer thread is started with; it deletes it.
struct TimerJob {
    Agent* agent;
    Count* count;
};

void JNICALL run_count_timer(jvmtiEnv*, JNIEnv* jni, void* argument) {
    TimerJob job = *static_cast<TimerJob*>(argument);
    delete static_cast<TimerJob*>(argument);
    Agent& agent = *job.agent;
    Count* count = job.count;
    std::unique_lock<std::mutex> hold(agent.transition_lock);
    auto deadline = count->started + std::chrono::seconds(count->options.duration);
    agent.transition.wait_until(hold, deadline, [&] { return agent.vm_dead || count->ended.load(); });
    if (agent.vm_dead || count->ended.load()) return;
    end_count(agent, jni, *count);
}

}  // namespace

namespace {

// The VM takes a batch whole or not at all, and does not say which class it
// refused: a refused batch is halved until the classes it refuses stand
// alone, which costs a few more redefinitions, not one a class.
void retransform_part(jvmtiEnv* jvmti, jclass* classes, size_t count, const RetryRefused& retry,
                      RetransformOutcome& outcome) {
    jvmtiError error = jvmti->RetransformClasses(jint(count), classes);
    if (error == JVMTI_ERROR_NONE) return;
    if (count > 1) {
        size_t half = count / 2;
        retransform_part(jvmti, classes, half, retry, outcome);
        retransform_part(jvmti, classes + half, count - half, retry, outcome);
        return;
    }
    if (retry && retry(classes[0])) {
        error = jvmti->RetransformClasses(1, classes);
        if (error == JVMTI_ERROR_NONE) return;
    }
    if (outcome.first_error == JVMTI_ERROR_NONE) outcome.first_error = error;
    ++outcome.refused;
}

}  // namespace

RetransformOutcome retransform(jvmtiEnv* jvmti, JNIEnv* jni, std::vector<jclass>& classes, const RetryRefused& retry) {
    RetransformOutcome outcome;
    outcome.sent = classes.size();
    if (!classes.empty()) retransform_part(jvmti, classes.data(), classes.size(), retry, outcome);
    for (jclass one : classes) jni->DeleteLocalRef(one);
    classes.clear();
    return outcome;
}

RetransformOutcome rewrite_loaded_classes(Agent& agent, JNIEnv* jni, Count& count) {
    jvmtiEnv* jvmti = agent.jvmti;
    std::vector<jclass> chosen = loaded_classes(jvmti, jni, [&](jclass loaded) {
        std::string name = class_name_of(jvmti, loaded);
        if (name.empty()) return false;
        // Neither is ever rewritten; retransformed unchanged, they would
        // only cost the VM a redefinition.
        if (name == tracker_class_name || name == counting_class_name) return false;
        // The filters first: a class they leave alone is filtered, whether
        // the VM could retransform it or not.
        if (count.rewriter.filter_out(name.c_str())) return false;
        jboolean modifiable = JNI_FALSE;
        if (jvmti->IsModifiableClass(loaded, &modifiable) != JVMTI_ERROR_NONE || !modifiable) {
            count.rewriter.count_not_modifiable();
            return false;
        }
        jboolean interface = JNI_FALSE;
        if (jvmti->IsInterface(loaded, &interface) == JVMTI_ERROR_NONE && interface) {
            count.rewriter.count_interface();
            return false;
        }
        return true;
    });
    RetransformOutcome outcome = retransform(jvmti, jni, chosen, vm_image_fallback(agent, jni));
    for (size_t i = 0; i < outcome.refused; ++i) count.rewriter.count_not_modifiable();
    return outcome;
}

bool start_count_timer(Agent& agent, JNIEnv* jni, Count& count, std::string* problem) {
    jclass thread_class = jni->FindClass("java/lang/Thread");
    jmethodID make = thread_class ? jni->GetMethodID(thread_class, "<init>", "(Ljava/lang/String;)V") : nullptr;
    jstring name = make ? jni->NewStringUTF(timer_thread_name) : nullptr;
    jobject thread = name ? jni->NewObject(thread_class, make, name) : nullptr;
    if (!thread || jni->ExceptionCheck()) {
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        *problem = "cannot make the timer thread of duration=";
        return false;
    }
    TimerJob* job = new TimerJob{&agent, &count};
    jvmtiError status = agent.jvmti->RunAgentThread(thread, &run_count_timer, job, JVMTI_THREAD_NORM_PRIORITY);
    if (status != JVMTI_ERROR_NONE) delete job;
    jni->DeleteLocalRef(thread);
    jni->DeleteLocalRef(name);
    jni->DeleteLocalRef(thread_class);
    if (status == JVMTI_ERROR_NONE) return true;
    *problem = "cannot start the timer thread of duration= (" + jvmti_error_name(agent.jvmti, status) + ")";
    return false;
}

std::string elapsed_text(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(end - start).count());
    return text;
}

void write_reports(Agent& agent, JNIEnv* jni, Count& count) {
    count.reported = true;
    agent.counters.read_back(jni, count.registry, count.totals_at_start);
    count.registry.subtract_baselines();
    CountWindow window;
    window.windowed = count.attached || count.options.duration > 0;
    window.attached = count.attached;
    window.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - count.started).count();
    const RewriteStats& stats = count.rewriter.stats();
    // The table first, so that the report names it only once it is written.
    AgentOptions shown = count.options;
    std::string error;
    if (!shown.out.empty() && !write_csv(shown.out, count.registry, &error)) {
        say(error);
        shown.out.clear();
    }
    print_report(stderr, count.registry, stats, shown, window);
    if (!shown.report.empty()) {
        std::FILE* file = std::fopen(shown.report.c_str(), "w");
        if (file) {
            print_report(file, count.registry, stats, shown, window);
            if (std::fclose(file) != 0) say("cannot write " + shown.report);
        } else {
            say("cannot write " + shown.report + ": " + std::strerror(errno));
        }
    }
}

void end_count(Agent& agent, JNIEnv* jni, Count& count) {
    count.ended.store(true);
    // A hook that began before may still hand back a rewritten class; once
    // it has returned, the class is among the loaded ones to restore.
    while (count.hooks_running.load() != 0) std::this_thread::sleep_for(hook_poll_interval);
    write_reports(agent, jni, count);
    // The hook stays on for the restore, which hands back the class files
    // first seen; classes loaded meanwhile pass it unchanged.
    count.restoring.store(true);
    restore_classes(agent, jni, count);
    count.restoring.store(false);
    agent.jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
}

}  // namespace vellox_agent
