/*
 * vellox: rewrites a Java class file so that its methods call static tracker
 * methods of a tracker class that the caller names.
 *
 * Usable from C and from C++. Every text is NUL-terminated and is only lent to
 * the library for the duration of a call. What the library hands back belongs
 * to the caller, who releases it with the C runtime's free().
 */
#ifndef VELLOX_H
#define VELLOX_H

#include <stdint.h>

/* VELLOX_STATIC: the caller links the library's objects into its own
   program (the static archive) rather than loading the DLL. */
#if defined(_WIN32)
#  if defined(VELLOX_BUILDING_LIBRARY)
#    define VELLOX_API __declspec(dllexport)
#  elif defined(VELLOX_STATIC)
#    define VELLOX_API
#  else
#    define VELLOX_API __declspec(dllimport)
#  endif
#else
#  define VELLOX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Called on any fatal error, on the calling thread. When it returns, the
 * library aborts the process; a handler that wants to survive must leave the
 * call another way (for example with longjmp). Before the handler is called,
 * the library has released everything it allocated for the failing call
 * (vellox's new image included, which is then not handed back): a handler
 * that leaves the call loses no memory.
 *   message: what failed; lies in a buffer of the library, valid only while the handler runs.
 *   file:    name of the library source file that holds the failing check.
 *   line:    line of that check, positive.
 */
typedef void (*FatalHandler)(const char* message, const char* file, int32_t line);

/*
 * Receives the method list of a class, once per call of vellox() for every
 * class that is a class file and not an interface.
 *   class_number:       the caller's number for the class, as passed to vellox().
 *   method_names:       method_count names, in the order of the class file's
 *                       methods table (index = method number); null when the class
 *                       has no methods. Lent until vellox() returns: copy to keep.
 *   method_descriptors: the descriptors, in the same order; null when there are none.
 *   method_count:       number of entries of both arrays, 0 to 65535.
 */
typedef void (*MethodListCallback)(uint32_t class_number,
                                   const char* const* method_names,
                                   const char* const* method_descriptors,
                                   uint32_t method_count);

/*
 * Rewrites one class file image. The new image, or nothing when the class
 * needs no change (not a class file, an interface, no tracker call inserted,
 * or a structurally broken class file), is handed back through the last
 * output pointers; both are always set when vellox() returns.
 *   class_number:    the caller's number for the class, passed to the call and
 *                    return trackers and to method_list_callback.
 *   class_name:      the class's internal name ("java/lang/Thread"), or null to
 *                    take it from the class file.
 *   file_image:      the input class file, only read.
 *   file_len:        its length in bytes; 0 hands back nothing and examines nothing.
 *   system_class:    1 for the runtime's own system classes (more methods are
 *                    left alone), else 0.
 *   tclass_name:     internal name of the tracker class.
 *   tclass_sig:      its signature, "L" name ";".
 *   call_name:       static method called at every method entry, or null for none.
 *   call_sig:        its descriptor, "(II)V" (class number, method number).
 *   return_name:     static method called before every return, or null.
 *   return_sig:      its descriptor, "(II)V".
 *   obj_init_name:   static method called with the new object at the start of
 *                    java/lang/Object's no-argument constructor, or null.
 *   obj_init_sig:    its descriptor, "(Ljava/lang/Object;)V".
 *   newarray_name:   static method called with every newly created array, or null.
 *   newarray_sig:    its descriptor, "(Ljava/lang/Object;)V".
 *   pnew_file_image: receives the new image (a malloc'ed block the caller frees), or null.
 *   pnew_file_len:   receives the new image's exact length, or 0.
 *   fatal_handler:   called on a fatal error, or null to print one line on stderr.
 *   method_list_callback: receives the class's method list, or null.
 */
VELLOX_API void vellox(uint32_t class_number,
                       const char* class_name,
                       const uint8_t* file_image,
                       int32_t file_len,
                       int32_t system_class,
                       const char* tclass_name,
                       const char* tclass_sig,
                       const char* call_name,
                       const char* call_sig,
                       const char* return_name,
                       const char* return_sig,
                       const char* obj_init_name,
                       const char* obj_init_sig,
                       const char* newarray_name,
                       const char* newarray_sig,
                       uint8_t** pnew_file_image,
                       int32_t* pnew_file_len,
                       FatalHandler fatal_handler,
                       MethodListCallback method_list_callback);

/*
 * Returns the internal name of the class in a class file image ("a/b/C"), as
 * a malloc'ed text the caller frees; null for a null or empty image, a wrong
 * magic or a structurally broken class file.
 *   file_image:    the class file, only read.
 *   file_len:      its length in bytes.
 *   fatal_handler: called on a fatal error, or null to print one line on stderr.
 */
VELLOX_API char* vellox_classname(const uint8_t* file_image, int32_t file_len,
                                  FatalHandler fatal_handler);

#ifdef __cplusplus
}
#endif

#endif /* VELLOX_H */
