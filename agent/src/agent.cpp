// The JVMTI agent: counts how often every method runs, by rewriting every
// class that the VM loads once it is live with vellox.
//
//   java -agentpath:/path/libvellox_agent.so=top=20,out=calls.csv,objects=on,arrays=on ...
//
// The tracker class comes from vellox-tracker.jar beside the agent library
// and goes on the boot class path, so that boot classes can call it too.
#include <dlfcn.h>
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent_options.h"
#include "class_registry.h"
#include "class_rewriter.h"
#include "report.h"
#include "tracker_counters.h"

using namespace vellox_agent;

namespace {

constexpr const char* tracker_jar_name = "vellox-tracker.jar";

struct AgentState {
    AgentOptions options;
    ClassRegistry registry;
    ClassRewriter rewriter;
    TrackerCounters counters;
    std::atomic<bool> reported{false};
    // While the tracker class is readied, the classes that the VM loads
    // then, which the hook does not see yet (global references).
    std::mutex loaded_lock;
    bool collect_loaded = false;
    std::vector<jclass> loaded_meanwhile;

    explicit AgentState(const AgentOptions& chosen)
        : options(chosen),
          rewriter(registry, TrackerNames{tracker_class_name, tracker_class_signature,
                                          counting_class_name, "methodEntry", "methodReturn",
                                          chosen.objects ? "objectInit" : nullptr,
                                          chosen.arrays ? "newArray" : nullptr}) {}
};

// Created at load and never destroyed: tracker calls and class loads on
// daemon threads may reach it until the process is gone.
AgentState* agent = nullptr;

void say(const std::string& line) {
    std::fprintf(stderr, "vellox agent: %s\n", line.c_str());
    std::fflush(stderr);
}

std::string jvmti_error_name(jvmtiEnv* jvmti, jvmtiError error) {
    char* name = nullptr;
    std::string text = "JVMTI error " + std::to_string(int(error));
    if (jvmti->GetErrorName(error, &name) == JVMTI_ERROR_NONE && name) {
        text = name;
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    }
    return text;
}

// The tracker jar lies beside this library, wherever the build put both.
std::string tracker_jar_path() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&tracker_jar_path), &info) || !info.dli_fname) return "";
    std::string library = info.dli_fname;
    size_t slash = library.rfind('/');
    std::string folder = slash == std::string::npos ? "." : library.substr(0, slash);
    return folder + "/" + tracker_jar_name;
}

// Makes the counters of a class that vellox rewrote, before the VM defines
// it: its first tracker call may come right after. The loading thread owns
// them, and counts without an atomic add. False when they cannot be made.
bool make_counters(jvmtiEnv* jvmti, JNIEnv* jni, uint32_t class_number) {
    const ClassRecord* record = agent->registry.find(class_number);
    if (!record) return true;
    jthread loading_thread = nullptr;
    if (jvmti->GetCurrentThread(&loading_thread) != JVMTI_ERROR_NONE) loading_thread = nullptr;
    bool made = agent->counters.add_class(jni, *record, loading_thread);
    if (loading_thread) jni->DeleteLocalRef(loading_thread);
    if (!made)
        say("no Java memory for the counters of " + record->class_name + "; the class is loaded unchanged");
    return made;
}

void JNICALL on_class_file_load(jvmtiEnv* jvmti, JNIEnv* jni, jclass, jobject loader,
                                const char* name, jobject, jint length,
                                const unsigned char* data, jint* new_length,
                                unsigned char** new_data) {
    RewriteResult result = agent->rewriter.rewrite(name, data, length, loader == nullptr);
    if (result.outcome != RewriteOutcome::rewritten) return;
    if (!make_counters(jvmti, jni, result.class_number)) {
        std::free(result.image);
        return;
    }
    // The VM frees the new image with JVMTI's Deallocate, so it must come
    // from JVMTI's Allocate.
    unsigned char* block = nullptr;
    if (jvmti->Allocate(result.length, &block) == JVMTI_ERROR_NONE) {
        std::memcpy(block, result.image, size_t(result.length));
        *new_data = block;
        *new_length = result.length;
    } else {
        say(std::string("no JVMTI memory for the new image of ") + (name ? name : "a class") +
            "; the class is loaded unchanged");
    }
    std::free(result.image);
}

// The classes that were loaded before the VM went live and that the VM lets
// an agent retransform. With early=on that is all of them; otherwise, with
// objects=on, only java/lang/Object, whose constructor carries the
// object-init tracker.
std::vector<jclass> early_classes(jvmtiEnv* jvmti, JNIEnv* jni) {
    std::vector<jclass> chosen;
    if (agent->options.early) {
        jint count = 0;
        jclass* loaded = nullptr;
        if (jvmti->GetLoadedClasses(&count, &loaded) != JVMTI_ERROR_NONE) return chosen;
        for (jint i = 0; i < count; ++i) {
            jboolean modifiable = JNI_FALSE;
            if (jvmti->IsModifiableClass(loaded[i], &modifiable) == JVMTI_ERROR_NONE && modifiable)
                chosen.push_back(loaded[i]);
            else
                jni->DeleteLocalRef(loaded[i]);
        }
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(loaded));
    } else if (agent->options.objects) {
        if (jclass object_class = jni->FindClass("java/lang/Object")) chosen.push_back(object_class);
    }
    return chosen;
}

// Keeps every class loaded while the tracker class is readied.
void JNICALL on_class_load(jvmtiEnv*, JNIEnv* jni, jthread, jclass loaded) {
    std::lock_guard<std::mutex> hold(agent->loaded_lock);
    if (agent->collect_loaded)
        agent->loaded_meanwhile.push_back(static_cast<jclass>(jni->NewGlobalRef(loaded)));
}

// Readies the tracker class before the hook goes on: exports the package of
// its Unsafe to it, then loads and initializes it. The export runs Java code
// that loads classes (the lambda machinery among them); were they rewritten
// as they load, the first rewritten class of java.base would make the VM add
// that module's read edges to the unnamed modules, which runs the same code
// again before the first run has loaded what it needs. The classes loaded
// meanwhile are added to *loaded, as local references, to be rewritten
// later by retransformation, like the early classes. Returns the tracker
// class, or null with a message.
jclass ready_tracker(jvmtiEnv* jvmti, JNIEnv* jni, std::vector<jclass>* loaded, std::string* problem) {
    {
        std::lock_guard<std::mutex> hold(agent->loaded_lock);
        agent->collect_loaded = true;
    }
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_LOAD, nullptr);
    jclass tracker = nullptr;
    if (export_counting_package(jvmti, jni, problem)) {
        tracker = jni->FindClass(tracker_class_name);
        if (!tracker) {
            if (jni->ExceptionCheck()) jni->ExceptionClear();
            *problem = std::string("the tracker class ") + tracker_class_name +
                       " is not on the boot class path, or does not initialize";
        }
    }
    jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_CLASS_LOAD, nullptr);
    std::lock_guard<std::mutex> hold(agent->loaded_lock);
    agent->collect_loaded = false;
    // The tracker class itself is among them, and stays as it is.
    for (jclass global : agent->loaded_meanwhile) {
        jboolean modifiable = JNI_FALSE;
        if (!(tracker && jni->IsSameObject(global, tracker)) &&
            jvmti->IsModifiableClass(global, &modifiable) == JVMTI_ERROR_NONE && modifiable)
            loaded->push_back(static_cast<jclass>(jni->NewLocalRef(global)));
        jni->DeleteGlobalRef(global);
    }
    agent->loaded_meanwhile.clear();
    return tracker;
}

// Sends the early classes through the hook again. The VM takes a batch
// whole or not at all, so after a refusal each class is tried on its own.
void retransform(jvmtiEnv* jvmti, JNIEnv* jni, std::vector<jclass>& classes) {
    if (classes.empty()) return;
    jvmtiError error = jvmti->RetransformClasses(jint(classes.size()), classes.data());
    if (error != JVMTI_ERROR_NONE) {
        size_t refused = 0;
        for (jclass one : classes) {
            if (jvmti->RetransformClasses(1, &one) != JVMTI_ERROR_NONE) ++refused;
        }
        say(std::to_string(refused) + " of " + std::to_string(classes.size()) +
            " classes loaded before the agent engaged could not be rewritten (" +
            jvmti_error_name(jvmti, error) + ")");
    }
    for (jclass one : classes) jni->DeleteLocalRef(one);
}

void JNICALL on_vm_init(jvmtiEnv* jvmti, JNIEnv* jni, jthread) {
    // Taken before the hook goes on, so that no class goes through it twice.
    std::vector<jclass> early = early_classes(jvmti, jni);
    std::string problem;
    jclass tracker = ready_tracker(jvmti, jni, &early, &problem);
    if (!tracker) {
        say(problem + "; nothing is counted");
        for (jclass one : early) jni->DeleteLocalRef(one);
        return;
    }

    // From here on every class goes through the hook.
    jvmtiError error =
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
    if (error != JVMTI_ERROR_NONE) {
        say("cannot watch class loading (" + jvmti_error_name(jvmti, error) + "); nothing is counted");
        return;
    }
    if (agent->counters.engage(jni, tracker, agent->registry, &problem)) {
        retransform(jvmti, jni, early);
        return;
    }
    say(problem + "; nothing is counted");
    jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
}

void JNICALL on_vm_death(jvmtiEnv*, JNIEnv* jni) {
    if (agent->reported.exchange(true)) return;
    agent->counters.read_back(jni, agent->registry);
    print_report(stderr, agent->registry, agent->rewriter.stats(), agent->options);
    std::string error;
    if (!agent->options.out.empty() && !write_csv(agent->options.out, agent->registry, &error))
        say(error);
}

jint fail_start(const std::string& why) {
    say(why);
    return JNI_ERR;
}

}  // namespace

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* option_text, void*) {
    AgentOptions options;
    std::string error;
    if (!parse_agent_options(option_text, &options, &error)) return fail_start(error);

    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_9) != JNI_OK || !jvmti)
        return fail_start("this VM offers no JVMTI environment");

    // Retransformation rewrites the classes loaded before the hook went on:
    // those that the tracker's set-up loads, and the early ones.
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_retransform_classes = 1;
    jvmtiError status = jvmti->AddCapabilities(&capabilities);
    if (status != JVMTI_ERROR_NONE)
        return fail_start("the agent needs class retransformation, which this VM refuses (" +
                          jvmti_error_name(jvmti, status) + ")");

    std::string jar = tracker_jar_path();
    std::FILE* probe = jar.empty() ? nullptr : std::fopen(jar.c_str(), "rb");
    if (!probe) return fail_start("the tracker classes are missing: no " + jar);
    std::fclose(probe);
    status = jvmti->AddToBootstrapClassLoaderSearch(jar.c_str());
    if (status != JVMTI_ERROR_NONE)
        return fail_start("cannot put " + jar + " on the boot class path (" +
                          jvmti_error_name(jvmti, status) + ")");

    agent = new AgentState(options);

    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.VMInit = &on_vm_init;
    callbacks.VMDeath = &on_vm_death;
    callbacks.ClassFileLoadHook = &on_class_file_load;
    callbacks.ClassLoad = &on_class_load;
    status = jvmti->SetEventCallbacks(&callbacks, sizeof callbacks);
    if (status == JVMTI_ERROR_NONE)
        status = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr);
    if (status == JVMTI_ERROR_NONE)
        status = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
    if (status != JVMTI_ERROR_NONE)
        return fail_start("cannot register for VM events (" + jvmti_error_name(jvmti, status) + ")");
    return JNI_OK;
}
