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

// Whether the count rewrote this loaded class (under its defining loader).
bool rewritten_by(Agent& agent, JNIEnv* jni, Count& count, jclass loaded) {
    std::string name = class_name_of(agent.jvmti, loaded);
    if (name.empty()) return false;
    jobject loader = nullptr;
    if (agent.jvmti->GetClassLoader(loaded, &loader) != JVMTI_ERROR_NONE) return false;
    LoaderId id = agent.loader_tags.id_of(agent.jvmti, loader, false);
    if (loader) jni->DeleteLocalRef(loader);
    return id >= 0 && count.rewritten.number_of(name, id) != 0;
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

// Sends every class the count rewrote through the hook, which is off: the
// VM then defines each from its original class file again.
void restore_classes(Agent& agent, JNIEnv* jni, Count& count) {
    std::vector<jclass> chosen = loaded_classes(agent.jvmti, jni, [&](jclass loaded) {
        return rewritten_by(agent, jni, count, loaded);
    });
    RetransformOutcome outcome = retransform(agent.jvmti, jni, chosen);
    std::string line = "the count has ended: " + with_separators(outcome.sent - outcome.refused) +
                       " classes restored to their original code";
    if (outcome.refused)
        line += ", " + with_separators(outcome.refused) + " could not be (" +
                jvmti_error_name(agent.jvmti, outcome.first_error) + ")";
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

RetransformOutcome retransform(jvmtiEnv* jvmti, JNIEnv* jni, std::vector<jclass>& classes) {
    RetransformOutcome outcome;
    outcome.sent = classes.size();
    if (!classes.empty()) {
        jvmtiError error = jvmti->RetransformClasses(jint(classes.size()), classes.data());
        if (error != JVMTI_ERROR_NONE) {
            outcome.first_error = error;
            for (jclass one : classes) {
                if (jvmti->RetransformClasses(1, &one) != JVMTI_ERROR_NONE) ++outcome.refused;
            }
        }
    }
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
        jboolean modifiable = JNI_FALSE;
        if (jvmti->IsModifiableClass(loaded, &modifiable) != JVMTI_ERROR_NONE || !modifiable) {
            count.rewriter.count_not_modifiable();
            return false;
        }
        if (count.rewriter.filter_out(name.c_str())) return false;
        jboolean interface = JNI_FALSE;
        if (jvmti->IsInterface(loaded, &interface) == JVMTI_ERROR_NONE && interface) {
            count.rewriter.count_interface();
            return false;
        }
        return true;
    });
    RetransformOutcome outcome = retransform(jvmti, jni, chosen);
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

void write_reports(Agent& agent, JNIEnv* jni, Count& count) {
    count.reported = true;
    agent.counters.read_back(jni, count.registry, count.totals_at_start);
    CountWindow window;
    window.windowed = count.attached || count.options.duration > 0;
    window.attached = count.attached;
    window.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - count.started).count();
    const RewriteStats& stats = count.rewriter.stats();
    print_report(stderr, count.registry, stats, count.options, window);
    std::string error;
    if (!count.options.report.empty()) {
        std::FILE* file = std::fopen(count.options.report.c_str(), "w");
        if (file) {
            print_report(file, count.registry, stats, count.options, window);
            if (std::fclose(file) != 0) say("cannot write " + count.options.report);
        } else {
            say("cannot write " + count.options.report + ": " + std::strerror(errno));
        }
    }
    if (!count.options.out.empty() && !write_csv(count.options.out, count.registry, &error)) say(error);
}

void end_count(Agent& agent, JNIEnv* jni, Count& count) {
    count.ended.store(true);
    // A hook that began before may still hand back a rewritten class; once
    // it has returned, the class is among the loaded ones to restore.
    while (count.hooks_running.load() != 0) std::this_thread::sleep_for(hook_poll_interval);
    agent.jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
    write_reports(agent, jni, count);
    restore_classes(agent, jni, count);
}

}  // namespace vellox_agent
