// The tracker natives. They run on every call of every tracked method, in
// every thread, also while other classes are being loaded: each is one
// lookup and one relaxed atomic add, and none touches the JNI environment.
#include "tracker_natives.h"

namespace vellox_agent {

namespace {

// Set once, before the natives are bound, and never released: daemon threads
// may still count while the VM shuts down.
ClassRegistry* counting_registry = nullptr;

void JNICALL count_entry(JNIEnv*, jclass, jint class_number, jint method_number) {
    counting_registry->count_entry(uint32_t(class_number), uint32_t(method_number));
}

void JNICALL count_return(JNIEnv*, jclass, jint class_number, jint method_number) {
    counting_registry->count_return(uint32_t(class_number), uint32_t(method_number));
}

void JNICALL count_object(JNIEnv*, jclass) { counting_registry->count_object(); }

void JNICALL count_array(JNIEnv*, jclass) { counting_registry->count_array(); }

std::string take_exception(JNIEnv* jni, const std::string& what) {
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    return what;
}

}  // namespace

bool engage_tracker(JNIEnv* jni, jclass tracker, ClassRegistry* registry, std::string* error) {
    counting_registry = registry;
    // jni.h of older JDKs declares the texts without const.
    JNINativeMethod natives[] = {
        {const_cast<char*>("countEntry"), const_cast<char*>("(II)V"),
         reinterpret_cast<void*>(&count_entry)},
        {const_cast<char*>("countReturn"), const_cast<char*>("(II)V"),
         reinterpret_cast<void*>(&count_return)},
        {const_cast<char*>("countObject"), const_cast<char*>("()V"),
         reinterpret_cast<void*>(&count_object)},
        {const_cast<char*>("countArray"), const_cast<char*>("()V"),
         reinterpret_cast<void*>(&count_array)},
    };
    if (jni->RegisterNatives(tracker, natives, sizeof natives / sizeof natives[0]) != JNI_OK) {
        *error = take_exception(jni, "the tracker class lacks its native counters");
        return false;
    }
    jfieldID engaged = jni->GetStaticFieldID(tracker, "engaged", "Z");
    if (!engaged) {
        *error = take_exception(jni, "the tracker class lacks its engaged flag");
        return false;
    }
    jni->SetStaticBooleanField(tracker, engaged, JNI_TRUE);
    return true;
}

}  // namespace vellox_agent
