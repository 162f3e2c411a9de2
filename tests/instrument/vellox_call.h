// Calls the export vellox() the way an agent does and collects everything
// it hands back: the new image (copied, then freed as a caller must), the
// method lists given to the callback, and any fatal error.
#ifndef VLXTEST_VELLOX_CALL_H
#define VLXTEST_VELLOX_CALL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "class_builder.h"
#include "fatal_trap.h"

namespace vlxtest {

// The tracker class and its four trackers, all named by default.
struct TrackerNames {
    const char* tclass_name = "vellox/Tracker";
    const char* tclass_sig = "Lvellox/Tracker;";
    const char* call_name = "onCall";
    const char* call_sig = "(II)V";
    const char* return_name = "onReturn";
    const char* return_sig = "(II)V";
    const char* obj_init_name = "onObjectInit";
    const char* obj_init_sig = "(Ljava/lang/Object;)V";
    const char* newarray_name = "onNewArray";
    const char* newarray_sig = "(Ljava/lang/Object;)V";

    // Only the tracker class, no tracker.
    static TrackerNames class_only();
};

struct RewriteRequest {
    uint32_t class_number = 3;
    const char* class_name = nullptr;
    int32_t system_class = 0;
    TrackerNames trackers;
};

// One call of the MethodListCallback, copied.
struct MethodList {
    uint32_t class_number = 0;
    bool names_null = true;
    bool descriptors_null = true;
    uint32_t count = 0;
    std::vector<std::string> names;
    std::vector<std::string> descriptors;
};

struct RewriteResult {
    bool handed_back = false;      // a non-null image came back
    int32_t reported_length = -1;  // *pnew_file_len
    int64_t block_size = -1;       // size of the returned heap block, -1 where it cannot be asked
    Bytes image;
    std::vector<MethodList> method_lists;
    FatalReport fatal;
};

RewriteResult rewrite(const uint8_t* image, int32_t length, const RewriteRequest& request = {});
RewriteResult rewrite(const Bytes& image, const RewriteRequest& request = {});

// The size of a block of the C runtime heap as it was requested, or -1 when
// the platform cannot tell.
int64_t allocated_block_size(const void* block);

}  // namespace vlxtest

#endif  // VLXTEST_VELLOX_CALL_H
