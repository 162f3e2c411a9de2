// The JVMTI agent: counts how often every method runs, by rewriting the
// classes that the VM loads with vellox, from the VM's start or from an
// attach to a running VM.
//
//   java -agentpath:/path/libvellox_agent.so=top=20,out=calls.csv,objects=on,arrays=on ...
//   jcmd PID JVMTI.agent_load /path/libvellox_agent.so "duration=60,report=calls.txt"
//
// The tracker class comes from vellox-tracker.jar beside the agent library
// and goes on the boot class path, so that boot classes can call it too.
#include <dlfcn.h>
#include <jni.h>
#include <jvmti.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent_options.h"
#include "agent_state.h"
#include "counting_window.h"
#include "report.h"
#include "tracker_counters.h"

using namespace vellox_agent;

namespace vellox_agent {

// A count that ends before the VM does keeps the class files it rewrote,
// for its restore and for the counts after it.
Count::Count(const AgentOptions& chosen, ClassRegistry& classes, bool by_attach)
    : options(chosen),
      attached(by_attach),
      registry(classes),
      rewriter(registry,
               TrackerNames{tracker_class_name, tracker_class_signature, counting_class_name, "methodEntry",
                            "methodReturn", chosen.objects ? "objectInit" : nullptr,
                            chosen.arrays ? "newArray" : nullptr},
               chosen.filter, chosen.duration > 0) {}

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

}  // namespace vellox_agent

namespace {

constexpr const char* tracker_jar_name = "vellox-tracker.jar";

// Created when the library is first loaded into the VM and never destroyed:
// tracker calls and class loads on daemon threads may reach it until the
// process is gone. A later attach of the same library finds it here.
Agent* agent = nullptr;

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
// them, and counts in their first half; every other thread in a block of its
// own. A class that is retransformed has no owner at first: the thread that
// retransforms it (at an attach, the VM's attach thread) seldom calls it,
// and the first platform thread that does becomes its owner. False when
// they cannot be made.
bool make_counters(jvmtiEnv* jvmti, JNIEnv* jni, const ClassRecord& record, bool retransformed) {
    jthread loading_thread = nullptr;
    if (retransformed || jvmti->GetCurrentThread(&loading_thread) != JVMTI_ERROR_NONE) loading_thread = nullptr;
    bool made = agent->counters.add_class(jni, record, loading_thread);
    if (loading_thread) jni->DeleteLocalRef(loading_thread);
    if (!made)
        say("no Java memory for the counters of " + record.class_name + "; the class is loaded unchanged");
    return made;
}

// Holds a count open for one run of the load hook, so that the end of the
// count can wait until every hook that may still hand back a rewritten
// class has returned.
class HookPass {
  public:
    explicit HookPass(Count& count) : count_(count) { count_.hooks_running.fetch_add(1); }
    ~HookPass() { count_.hooks_running.fetch_sub(1); }
    HookPass(const HookPass&) = delete;
    HookPass& operator=(const HookPass&) = delete;

    bool open() const { return !count_.ended.load(); }

  private:
    Count& count_;
};

// The number under which a count rewrote a class that comes again to be
// retransformed, or 0.
uint32_t known_number(jvmtiEnv* jvmti, jclass redefined, jobject loader, const char* name) {
    if (!redefined || !name) return 0;
    LoaderId id = agent->loader_tags.id_of(jvmti, loader, false);
    return id < 0 ? 0 : agent->rewritten.number_of(name, id);
}

// Hands an image to the VM, which frees it with JVMTI's Deallocate, so it
// must come from JVMTI's Allocate. False when JVMTI has no memory for it.
bool hand_back(jvmtiEnv* jvmti, const uint8_t* image, jint length, jint* new_length, unsigned char** new_data) {
    unsigned char* block = nullptr;
    if (jvmti->Allocate(length, &block) != JVMTI_ERROR_NONE) return false;
    std::memcpy(block, image, size_t(length));
    *new_data = block;
    *new_length = length;
    return true;
}

// At the end of a count: a class that the count rewrote goes back to the
// class file the agent first saw of it, not to what the VM would rebuild
// from the class it runs now, so that the class is the same after every
// count.
void restore_original(jvmtiEnv* jvmti, Count& count, jclass redefined, jobject loader, const char* name,
                      jint* new_length, unsigned char** new_data) {
    const ClassRecord* record = count.registry.find(known_number(jvmti, redefined, loader, name));
    if (!record || !count.registry.selected(*record) || record->original_image.empty() ||
        record->original_image_refused.load())
        return;
    if (!hand_back(jvmti, record->original_image.data(), jint(record->original_image.size()), new_length,
                   new_data))
        say(std::string("no JVMTI memory to restore ") + name + "; the VM restores it from its own copy");
}

// A newly rewritten class: its counters, and its place in the count's
// index. False when the class must be loaded unchanged.
bool register_rewritten(jvmtiEnv* jvmti, JNIEnv* jni, Count& count, jobject loader, uint32_t class_number,
                        bool retransformed) {
    const ClassRecord* record = count.registry.find(class_number);
    if (!record) return true;
    if (!make_counters(jvmti, jni, *record, retransformed)) return false;
    LoaderId id = agent->loader_tags.id_of(jvmti, loader, true);
    if (id >= 0) agent->rewritten.add(record->class_name, id, class_number);
    return true;
}

void JNICALL on_class_file_load(jvmtiEnv* jvmti, JNIEnv* jni, jclass redefined, jobject loader,
                                const char* name, jobject, jint length, const unsigned char* data,
                                jint* new_length, unsigned char** new_data) {
    Count* count = agent->current.load();
    if (!count) return;
    HookPass pass(*count);
    if (!pass.open()) {
        if (count->restoring.load()) restore_original(jvmti, *count, redefined, loader, name, new_length, new_data);
        return;
    }
    uint32_t known = known_number(jvmti, redefined, loader, name);
    RewriteResult result = count->rewriter.rewrite(name, data, length, loader == nullptr, known);
    if (result.outcome != RewriteOutcome::rewritten) return;
    // A class rewritten before has its counters, made once for every count.
    bool keep = (known || register_rewritten(jvmti, jni, *count, loader, result.class_number, redefined != nullptr)) &&
                pass.open();
    if (keep && !hand_back(jvmti, result.image, result.length, new_length, new_data)) {
        say(std::string("no JVMTI memory for the new image of ") + (name ? name : "a class") +
            "; the class is loaded unchanged");
    }
    std::free(result.image);
}

// The classes that were loaded before the VM went live and that the VM lets
// an agent retransform. With early=on that is all of them; otherwise, with
// objects=on, only java/lang/Object, whose constructor carries the
// object-init tracker.
std::vector<jclass> early_classes(jvmtiEnv* jvmti, JNIEnv* jni, const AgentOptions& options) {
    std::vector<jclass> chosen;
    if (options.early) {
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
    } else if (options.objects) {
        if (jclass object_class = jni->FindClass(object_class_name)) chosen.push_back(object_class);
    }
    return chosen;
}

// Keeps every class loaded while the tracker class is readied.
void JNICALL on_class_load(jvmtiEnv*, JNIEnv* jni, jthread, jclass loaded) {
    std::lock_guard<std::mutex> hold(agent->loaded_lock);
    if (agent->collect_loaded)
        agent->loaded_meanwhile.push_back(static_cast<jclass>(jni->NewGlobalRef(loaded)));
}

// Exports the package of the tracker's Unsafe to it, then loads and
// initializes it, once in the VM's life; the agent keeps it by a global
// reference. Returns false with a message.
bool load_tracker_class(jvmtiEnv* jvmti, JNIEnv* jni, std::string* problem) {
    if (agent->tracker) return true;
    if (!export_counting_package(jvmti, jni, problem)) return false;
    jclass tracker = jni->FindClass(tracker_class_name);
    if (!tracker) {
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        *problem = std::string("the tracker class ") + tracker_class_name +
                   " is not on the boot class path, or does not initialize";
        return false;
    }
    agent->tracker = static_cast<jclass>(jni->NewGlobalRef(tracker));
    jni->DeleteLocalRef(tracker);
    return true;
}

// Readies the tracker class at the VM's start, before the hook goes on. The
// export runs Java code that loads classes (the lambda machinery among
// them); were they rewritten as they load, the first rewritten class of
// java.base would make the VM add that module's read edges to the unnamed
// modules, which runs the same code again before the first run has loaded
// what it needs. The classes loaded meanwhile are added to *loaded, as local
// references, to be rewritten later by retransformation, like the early
// classes. Returns false with a message.
bool ready_tracker(jvmtiEnv* jvmti, JNIEnv* jni, std::vector<jclass>* loaded, std::string* problem) {
    {
        std::lock_guard<std::mutex> hold(agent->loaded_lock);
        agent->collect_loaded = true;
    }
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_LOAD, nullptr);
    bool ready = load_tracker_class(jvmti, jni, problem);
    jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_CLASS_LOAD, nullptr);
    std::lock_guard<std::mutex> hold(agent->loaded_lock);
    agent->collect_loaded = false;
    // The tracker class itself is among them, and stays as it is.
    for (jclass global : agent->loaded_meanwhile) {
        jboolean modifiable = JNI_FALSE;
        if (!(ready && jni->IsSameObject(global, agent->tracker)) &&
            jvmti->IsModifiableClass(global, &modifiable) == JVMTI_ERROR_NONE && modifiable)
            loaded->push_back(static_cast<jclass>(jni->NewLocalRef(global)));
        jni->DeleteGlobalRef(global);
    }
    agent->loaded_meanwhile.clear();
    return ready;
}

// A thread that ends: the counts of its own block go into the classes'
// arrays, and the block goes. Runs on the ending thread, after its last
// Java code.
void JNICALL on_thread_end(jvmtiEnv*, JNIEnv* jni, jthread thread) {
    agent->counters.thread_ended(jni, thread);
}

// Switches the hook on for a count and engages the tracker when no count
// before has; from then on the threads that end are folded. Returns false
// with a message, the hook off again.
bool switch_on(jvmtiEnv* jvmti, JNIEnv* jni, Count& count, std::string* problem) {
    jvmtiError error = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
    if (error != JVMTI_ERROR_NONE) {
        *problem = "cannot watch class loading (" + jvmti_error_name(jvmti, error) + ")";
        return false;
    }
    bool engaged = agent->counters.engaged() || agent->counters.engage(jni, agent->tracker, count.registry, problem);
    if (engaged) {
        error = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_END, nullptr);
        if (error == JVMTI_ERROR_NONE) return true;
        *problem = "cannot watch threads end (" + jvmti_error_name(jvmti, error) + ")";
    }
    jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
    return false;
}

// A count that could not start: nothing is counted, and a later attach may
// try again.
void abandon(Count& count, const std::string& problem) {
    say(problem + "; nothing is counted");
    count.ended.store(true);
    count.reported = true;
}

void start_timer_if_asked(JNIEnv* jni, Count& count) {
    std::string problem;
    if (count.options.duration > 0 && !start_count_timer(*agent, jni, count, &problem))
        say(problem + "; the count runs until the VM ends");
}

void JNICALL on_vm_init(jvmtiEnv* jvmti, JNIEnv* jni, jthread) {
    std::lock_guard<std::mutex> hold(agent->transition_lock);
    Count& count = *agent->current.load();
    // Taken before the hook goes on, so that no class goes through it twice.
    std::vector<jclass> early = early_classes(jvmti, jni, count.options);
    std::string problem;
    if (!ready_tracker(jvmti, jni, &early, &problem) || !switch_on(jvmti, jni, count, &problem)) {
        for (jclass one : early) jni->DeleteLocalRef(one);
        abandon(count, problem);
        return;
    }
    // From here on every class goes through the hook.
    RetransformOutcome outcome = retransform(jvmti, jni, early);
    if (outcome.refused)
        say(std::to_string(outcome.refused) + " of " + std::to_string(outcome.sent) +
            " classes loaded before the agent engaged could not be rewritten (" +
            jvmti_error_name(jvmti, outcome.first_error) + ")");
    start_timer_if_asked(jni, count);
}

void JNICALL on_vm_death(jvmtiEnv*, JNIEnv* jni) {
    std::lock_guard<std::mutex> hold(agent->transition_lock);
    agent->vm_dead = true;
    agent->transition.notify_all();
    Count* count = agent->current.load();
    if (count && !count->reported) write_reports(*agent, jni, *count);
}

// The VM's side of the agent: the capabilities, the tracker jar on the boot
// class path, and the callbacks. Returns the environment, or null with a
// message, in which case nothing of it is left registered.
jvmtiEnv* set_up_environment(JavaVM* vm, std::string* problem) {
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_9) != JNI_OK || !jvmti) {
        *problem = "this VM offers no JVMTI environment";
        return nullptr;
    }
    auto refuse = [&](const std::string& why) -> jvmtiEnv* {
        *problem = why;
        jvmti->DisposeEnvironment();
        return nullptr;
    };
    // Retransformation rewrites the classes loaded before the hook went on,
    // and restores the rewritten ones when a count ends; tags tell the
    // class loaders apart.
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_retransform_classes = 1;
    capabilities.can_tag_objects = 1;
    jvmtiError status = jvmti->AddCapabilities(&capabilities);
    if (status != JVMTI_ERROR_NONE)
        return refuse("the agent needs class retransformation and object tags, which this VM refuses (" +
                      jvmti_error_name(jvmti, status) + ")");

    std::string jar = tracker_jar_path();
    std::FILE* probe = jar.empty() ? nullptr : std::fopen(jar.c_str(), "rb");
    if (!probe) return refuse("the tracker classes are missing: no " + jar);
    std::fclose(probe);
    status = jvmti->AddToBootstrapClassLoaderSearch(jar.c_str());
    if (status != JVMTI_ERROR_NONE)
        return refuse("cannot put " + jar + " on the boot class path (" + jvmti_error_name(jvmti, status) + ")");

    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.VMInit = &on_vm_init;
    callbacks.VMDeath = &on_vm_death;
    callbacks.ClassFileLoadHook = &on_class_file_load;
    callbacks.ClassLoad = &on_class_load;
    callbacks.ThreadEnd = &on_thread_end;
    status = jvmti->SetEventCallbacks(&callbacks, sizeof callbacks);
    if (status == JVMTI_ERROR_NONE)
        status = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
    if (status != JVMTI_ERROR_NONE)
        return refuse("cannot register for VM events (" + jvmti_error_name(jvmti, status) + ")");
    return jvmti;
}

jint fail_start(const std::string& why) {
    say(why);
    return JNI_ERR;
}

// Starts the registry's next count. The counters of the classes that earlier
// counts rewrote are never reset, since other threads add to them without a
// lock: their sums now are the baselines that the new count's report takes
// off. Before the hook goes on for the count.
void take_baselines(JNIEnv* jni) {
    if (agent->counters.engaged()) {
        agent->registry.select_all();
        agent->counters.read_back(jni, agent->registry, CounterTotals{});
        agent->registry.keep_baselines();
    }
    agent->registry.begin_count();
}

// The attach's line: how many loaded classes went through the hook again,
// and what became of every class the count has seen so far (those loaded
// since the attach began among them); a loaded class that vellox has
// nothing to track in, as a switch map's holder, stays unchanged.
std::string attach_line(const Count& count, const RetransformOutcome& outcome) {
    const RewriteStats& stats = count.rewriter.stats();
    std::string line = "attached: " + with_separators(outcome.sent - outcome.refused) +
                       " loaded classes retransformed; so far " + with_separators(stats.rewritten.load()) +
                       " classes rewritten and " + with_separators(stats.unchanged.load()) +
                       " unchanged (nothing to track), those loaded since the attach began included";
    if (uint64_t other = stats.passed_through() + stats.failed.load())
        line += ", " + with_separators(other) + " passed through or failed (see the report)";
    if (uint64_t not_modifiable = stats.not_modifiable.load())
        line += "; " + with_separators(not_modifiable) + " selected classes not modifiable";
    return line;
}

// Starts a count by attach: the tracker readied and engaged, the hook on,
// the loaded classes rewritten. Under the transition lock.
void start_attached_count(JNIEnv* jni, const AgentOptions& options) {
    jvmtiEnv* jvmti = agent->jvmti;
    Count* count = new Count(options, agent->registry, true);
    std::string problem;
    if (!load_tracker_class(jvmti, jni, &problem)) return abandon(*count, problem);
    count->totals_at_start = agent->counters.totals(jni);
    take_baselines(jni);
    agent->current.store(count);
    if (!switch_on(jvmti, jni, *count, &problem)) return abandon(*count, problem);
    auto begun = std::chrono::steady_clock::now();
    RetransformOutcome outcome = rewrite_loaded_classes(*agent, jni, *count);
    // The duration runs from here, where the loaded classes run rewritten.
    count->started = std::chrono::steady_clock::now();
    std::string line = attach_line(*count, outcome);
    if (outcome.refused)
        line += "; " + with_separators(outcome.refused) + " refused (" + jvmti_error_name(jvmti, outcome.first_error) +
                ")";
    line += "; in " + elapsed_text(begun, count->started);
    line += options.duration ? "; counting for " + std::to_string(options.duration) + " s" : "; counting until the VM ends";
    say(line);
    start_timer_if_asked(jni, *count);
}

}  // namespace

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* option_text, void*) {
    AgentOptions options;
    std::string error;
    if (!parse_agent_options(option_text, &options, &error) || !check_output_files(&options, &error))
        return fail_start(error);
    jvmtiEnv* jvmti = set_up_environment(vm, &error);
    if (!jvmti) return fail_start(error);
    agent = new Agent(jvmti);
    agent->current.store(new Count(options, agent->registry, false));
    jvmtiError status = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr);
    if (status != JVMTI_ERROR_NONE)
        return fail_start("cannot register for VM events (" + jvmti_error_name(jvmti, status) + ")");
    return JNI_OK;
}

// An attach loads the library again, or for the first time. The VM unloads
// it when this returns an error, which is safe only while nothing of it is
// registered, or when an earlier load holds it: a refusal of a second count
// returns an error, a count that fails to start once the agent is set up
// does not.
JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* option_text, void*) {
    AgentOptions options;
    std::string error;
    // The files are checked before anything of the agent is set up, so that
    // the VM may unload the library again.
    if (!parse_agent_options(option_text, &options, &error, OptionSource::attach) ||
        !check_output_files(&options, &error))
        return fail_start(error);
    JNIEnv* jni = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_9) != JNI_OK || !jni)
        return fail_start("this VM offers no JNI environment to the attach");
    if (!agent) {
        jvmtiEnv* jvmti = set_up_environment(vm, &error);
        if (!jvmti) return fail_start(error);
        agent = new Agent(jvmti);
    }
    std::lock_guard<std::mutex> hold(agent->transition_lock);
    Count* running = agent->current.load();
    if (running && !running->ended.load()) {
        std::string until = running->options.duration
                                ? "it ends " + std::to_string(running->options.duration) + " s after it began"
                                : "it ends with the VM";
        return fail_start("a count is running already (" + until + "); this attach is refused");
    }
    start_attached_count(jni, options);
    return JNI_OK;
}
