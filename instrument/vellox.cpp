// The library's two exports, the fatal-error routine and the memory wrappers
// through which every allocation of the library goes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "byte_cursor.h"
#include "vellox_internal.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vlx {

namespace {

// Room on the fatal path's stack for the message handed to the handler: the
// messages are short texts, and a longer one is cut to fit.
constexpr size_t fatal_message_room = 512;

BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }

void* block_of(BlockHeader* header) { return header + 1; }

// The size of the C runtime block that holds a block of `size` bytes behind its links.
size_t with_header(int32_t size) { return sizeof(BlockHeader) + size_t(size); }

void link_newest(ClassContext* cx, BlockHeader* header) {
    header->older = cx->blocks.newest;
    header->newer = nullptr;
    if (header->older) header->older->newer = header;
    cx->blocks.newest = header;
}

void unlink(ClassContext* cx, BlockHeader* header) {
    if (header->older) header->older->newer = header->newer;
    if (header->newer)
        header->newer->older = header->older;
    else
        cx->blocks.newest = header->older;
}

// After realloc moved a block: its neighbours point at the new place.
void relink_moved(ClassContext* cx, BlockHeader* header) {
    if (header->older) header->older->newer = header;
    if (header->newer)
        header->newer->older = header;
    else
        cx->blocks.newest = header;
}

void keep_message(char* kept, const char* message) {
    size_t length = message ? strlen(message) : 0;
    if (length >= fatal_message_room) length = fatal_message_room - 1;
    if (length > 0) memcpy(kept, message, length);
    kept[length] = '\0';
}

}  // namespace

[[noreturn]] void fatal_error(ClassContext* cx, const char* message, const char* file, int line) {
    FatalHandler handler = cx ? cx->call.fatal_handler : nullptr;
    if (!handler) {
        fprintf(stderr, "VLX: %s [%s:%d]\n", message, file, line);
        fflush(stderr);
        abort();
    }
    // A handler may leave the call (longjmp) and never come back: the call
    // gives up everything it holds first, and the context keeps nothing
    // but the call's arguments, so that no pointer into a released block
    // is left in it. The message may lie in a block of the call, so the
    // handler is given a copy on this stack, which lives while it runs.
    char kept[fatal_message_room];
    keep_message(kept, message);
    release_call_blocks(cx);
    CallArguments arguments = cx->call;
    memset(cx, 0, sizeof *cx);
    cx->call = arguments;
    handler(kept, file, line);
    abort();
}

void* allocate(ClassContext* cx, int32_t size) {
    if (size <= 0) VLX_FATAL(cx, "Cannot allocate <= 0 bytes");
    BlockHeader* header = static_cast<BlockHeader*>(malloc(with_header(size)));
    if (!header) VLX_FATAL(cx, "Ran out of malloc memory");
    link_newest(cx, header);
    return block_of(header);
}

void* allocate_zeroed(ClassContext* cx, int32_t size) {
    if (size <= 0) VLX_FATAL(cx, "Cannot allocate <= 0 bytes");
    BlockHeader* header = static_cast<BlockHeader*>(calloc(with_header(size), 1));
    if (!header) VLX_FATAL(cx, "Ran out of malloc memory");
    link_newest(cx, header);
    return block_of(header);
}

void* reallocate(ClassContext* cx, void* block, int32_t size) {
    if (size <= 0) VLX_FATAL(cx, "Cannot reallocate <= 0 bytes");
    if (!block) return allocate(cx, size);
    if (block == cx->blocks.result) {
        void* resized = realloc(block, size_t(size));
        if (!resized) VLX_FATAL(cx, "Ran out of malloc memory");
        cx->blocks.result = resized;
        return resized;
    }
    // On failure the old block stays linked, for the fatal path to release.
    BlockHeader* resized = static_cast<BlockHeader*>(realloc(header_of(block), with_header(size)));
    if (!resized) VLX_FATAL(cx, "Ran out of malloc memory");
    relink_moved(cx, resized);
    return block_of(resized);
}

void release(ClassContext* cx, void* block) {
    if (!block) VLX_FATAL(cx, "Cannot deallocate NULL");
    if (block == cx->blocks.result) {
        cx->blocks.result = nullptr;
        free(block);
        return;
    }
    BlockHeader* header = header_of(block);
    unlink(cx, header);
    free(header);
}

void* allocate_result(ClassContext* cx, int32_t size) {
    if (cx->blocks.result) VLX_FATAL(cx, "A call hands back one block");
    if (size <= 0) VLX_FATAL(cx, "Cannot allocate <= 0 bytes");
    void* block = malloc(size_t(size));
    if (!block) VLX_FATAL(cx, "Ran out of malloc memory");
    cx->blocks.result = block;
    return block;
}

void* hand_back_result(ClassContext* cx) {
    void* block = cx->blocks.result;
    cx->blocks.result = nullptr;
    return block;
}

void release_call_blocks(ClassContext* cx) {
    BlockHeader* header = cx->blocks.newest;
    while (header) {
        BlockHeader* older = header->older;
        free(header);
        header = older;
    }
    free(cx->blocks.result);
    cx->blocks = CallBlocks{};
}

char* duplicate_text(ClassContext* cx, const char* text, int32_t length) {
    char* copy = static_cast<char*>(allocate_result(cx, length + 1));
    if (length > 0) memcpy(copy, text, size_t(length));
    copy[length] = '\0';
    return copy;
}

void release_class_context(ClassContext* cx) {
    cx->call.class_name = nullptr;  // borrowed, never owned
    // The pool's positions, the methods' indexes and the sites all lie in
    // the scratch block.
    if (cx->scratch.bytes) release(cx, cx->scratch.bytes);
    release_trampoline_plan(cx);
    release_widening_state(cx);
    cx->scratch = ScratchBlock{};
    cx->pool.positions = nullptr;
    cx->pool.input_count = 0;
    cx->pool.count = 0;
}

// Makes room for n bytes behind the output position by doubling, or by going straight to the need
// when that is larger: with capacity 1000 and position 900, n = 200 gives 2000 and n = 5000 gives
// 5900. On success the buffer may have moved, so pointers into it must be taken again; on failure
// it is unchanged.
bool grow_output(ClassContext* cx, int32_t n) {
    int64_t needed = int64_t(cx->output.position) + n;
    int64_t capacity = int64_t(cx->output.capacity) * 2;
    if (capacity < needed) capacity = needed;
    if (capacity > INT32_MAX) capacity = INT32_MAX;
    // The capacity was raised to the need above, so it can be smaller here only after the cut to
    // INT32_MAX. A negative n would lower the need and pass that test, hence its own.
    if (n < 0 || needed > capacity) {
        // Larger than a signed 32-bit length can describe: refuse the class.
        mark_malformed(cx);
        return false;
    }
    cx->output.bytes = static_cast<uint8_t*>(reallocate(cx, cx->output.bytes, int32_t(capacity)));
    cx->output.capacity = int32_t(capacity);
    return true;
}

// The largest file_len for which 2 * file_len + 512 fits in 32 signed bits.
constexpr int32_t largest_input_length = (INT32_MAX - 512) / 2;

namespace {

// A null text counts as a mismatch, so a hook name given without its signature is fatal.
bool is_exactly(const char* text, const char* expected) {
    return text && strcmp(text, expected) == 0;
}

}  // namespace

void run_vellox(ClassContext* cx, uint32_t class_number, const char* class_name,
                const uint8_t* file_image, int32_t file_len, int32_t system_class,
                const char* tclass_name, const char* tclass_sig, const char* call_name,
                const char* call_sig, const char* return_name, const char* return_sig,
                const char* obj_init_name, const char* obj_init_sig, const char* newarray_name,
                const char* newarray_sig, uint8_t** pnew_file_image, int32_t* pnew_file_len,
                FatalHandler fatal_handler, MethodListCallback method_list_callback) {
    cx->call.fatal_handler = fatal_handler;
    cx->call.method_list_callback = method_list_callback;

    if (!pnew_file_image) VLX_FATAL(cx, "pnew_file_image==NULL");
    if (!pnew_file_len) VLX_FATAL(cx, "pnew_file_len==NULL");
    *pnew_file_image = nullptr;
    *pnew_file_len = 0;
    if (file_len == 0) return;
    if (!file_image) VLX_FATAL(cx, "file_image == NULL");
    if (file_len < 0) VLX_FATAL(cx, "file_len < 0");
    if (system_class != 0 && system_class != 1) VLX_FATAL(cx, "system_class is not 0 or 1");
    if (!tclass_name) VLX_FATAL(cx, "tclass_name == NULL");
    if (!tclass_sig || tclass_sig[0] != 'L')
        VLX_FATAL(cx, "tclass_sig is not a valid class signature");
    if (tclass_sig[strlen(tclass_sig) - 1] != ';')
        VLX_FATAL(cx, "tclass_sig is not a valid class signature");
    if (call_name && !is_exactly(call_sig, "(II)V")) VLX_FATAL(cx, "call_sig is not (II)V");
    if (return_name && !is_exactly(return_sig, "(II)V"))
        VLX_FATAL(cx, "return_sig is not (II)V");
    if (obj_init_name && !is_exactly(obj_init_sig, "(Ljava/lang/Object;)V"))
        VLX_FATAL(cx, "obj_init_sig is not (Ljava/lang/Object;)V");
    if (newarray_name && !is_exactly(newarray_sig, "(Ljava/lang/Object;)V"))
        VLX_FATAL(cx, "newarray_sig is not (Ljava/lang/Object;)V");

    // The appended texts carry their length in a u2 of the constant pool.
    const char* appended[] = {tclass_name, call_name, return_name, obj_init_name, newarray_name};
    const char* appended_messages[] = {
        "tclass_name is longer than 65535 bytes", "call_name is longer than 65535 bytes",
        "return_name is longer than 65535 bytes", "obj_init_name is longer than 65535 bytes",
        "newarray_name is longer than 65535 bytes"};
    for (int i = 0; i < 5; ++i) {
        if (appended[i] && strlen(appended[i]) > 0xffff) VLX_FATAL(cx, appended_messages[i]);
    }

    // Too long for an output buffer of 2 * file_len + 512 bytes in 32 bits:
    // no class file is that large, so it is refused like a broken one.
    if (file_len > largest_input_length) return;

    if (class_name) {
        cx->call.class_name = class_name;
        if (strcmp(class_name, "java/lang/Thread") == 0) cx->walk.is_thread_class = 1;
    }
    cx->input.length = file_len;
    cx->input.bytes = file_image;
    cx->call.class_number = class_number;

    // The new image grows in the result block, which is handed back as it
    // is: shrunk to its length, never copied.
    int32_t capacity = 2 * file_len + 512;
    uint8_t* buffer = static_cast<uint8_t*>(allocate_result(cx, capacity));
    int32_t length = rewrite_class(cx, system_class, tclass_name, tclass_sig, call_name, call_sig,
                                   return_name, return_sig, obj_init_name, obj_init_sig,
                                   newarray_name, newarray_sig, buffer, capacity);
    // The walk may have grown the buffer; the context holds the current block.
    buffer = cx->output.bytes;
    if (length == 0 || cx->input.malformed) {
        release(cx, buffer);
    } else {
        reallocate(cx, buffer, length);
        *pnew_file_image = static_cast<uint8_t*>(hand_back_result(cx));
        *pnew_file_len = length;
    }
    cx->output.bytes = nullptr;
    cx->output.capacity = 0;
    release_class_context(cx);
}

}  // namespace vlx

extern "C" VELLOX_API void vellox(uint32_t class_number, const char* class_name,
                                  const uint8_t* file_image, int32_t file_len,
                                  int32_t system_class, const char* tclass_name,
                                  const char* tclass_sig, const char* call_name,
                                  const char* call_sig, const char* return_name,
                                  const char* return_sig, const char* obj_init_name,
                                  const char* obj_init_sig, const char* newarray_name,
                                  const char* newarray_sig, uint8_t** pnew_file_image,
                                  int32_t* pnew_file_len, FatalHandler fatal_handler,
                                  MethodListCallback method_list_callback) {
    vlx::ClassContext context;
    // Zero is the starting state the library builds on: null pointers mean nothing is allocated
    // yet, and counts and flags start clear. Each call has its own context, so nothing carries
    // over to the next.
    memset(&context, 0, sizeof context);
    vlx::run_vellox(&context, class_number, class_name, file_image, file_len, system_class,
                    tclass_name, tclass_sig, call_name, call_sig, return_name, return_sig,
                    obj_init_name, obj_init_sig, newarray_name, newarray_sig, pnew_file_image,
                    pnew_file_len, fatal_handler, method_list_callback);
}

using namespace vlx;

extern "C" VELLOX_API char* vellox_classname(const uint8_t* file_image, int32_t file_len,
                                             FatalHandler fatal_handler) {
    if (file_len == 0 || !file_image) return nullptr;
    ClassContext context;
    memset(&context, 0, sizeof context);
    ClassContext* cx = &context;
    cx->input.bytes = file_image;
    // A negative length is no image at all: nothing of it may be read.
    cx->input.length = file_len < 0 ? 0 : file_len;
    cx->call.fatal_handler = fatal_handler;

    if (read_u4(cx) != 0xCAFEBABEu || cx->input.malformed) return nullptr;
    skip_input(cx, 4);
    read_constant_pool(cx);
    skip_input(cx, 2);
    uint32_t this_class = read_u2(cx);
    char* name = nullptr;
    if (!cx->input.malformed) {
        // The one text the call hands back: copied, with a NUL, only here.
        PoolText text = pool_text(cx, pool_class_name(cx, this_class));
        if (text.bytes) name = duplicate_text(cx, text.bytes, text.length);
    }
    release_class_context(cx);
    hand_back_result(cx);  // the name, when there is one: the caller's now
    return name;
}

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    // The library keeps no per-thread state. The call is only an optimisation,
    // so its result is not checked.
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
#endif
