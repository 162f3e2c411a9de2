/*
 * quorl: the launcher library of the runtime. A tool launcher hands it the raw
 * command line of its process and its built-in settings; the library splits
 * the command line, starts the Java virtual machine with the tool's main
 * class and returns the tool's exit status.
 *
 * Usable from C and from C++. Texts are NUL-terminated. The library keeps one
 * standard argument list for the process; it is not safe to call from several
 * threads at once.
 */
#ifndef QUORL_H
#define QUORL_H

#include <stddef.h>

#if defined(_WIN32)
#  if defined(QUORL_BUILDING_LIBRARY)
#    define QUORL_API __declspec(dllexport)
#  else
#    define QUORL_API __declspec(dllimport)
#  endif
#else
#  define QUORL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Exit status of QUORL_Launch when no virtual machine could be started (the
 * status a shell gives for a command it cannot run). */
#define QUORL_STATUS_NO_VM 127

/* Exit status with which QUORL_MemAlloc ends the process when memory is exhausted. */
#define QUORL_STATUS_OUT_OF_MEMORY 3

/*
 * One argument of the standard argument list. The records lie back to back in
 * one array owned by the library.
 *   text:   the argument, with quotes and escaping removed. Always the first
 *           member: a caller may rely on it alone.
 *   quoted: 1 when any part of the argument stood inside double quotes (so
 *           that "" can be told from no argument and a quoted "*" from a
 *           pattern), else 0.
 */
typedef struct QUORL_StdArg {
    char *text;
    unsigned char quoted;
} QUORL_StdArg;

/*
 * Splits a raw command line by the rules of the Windows C runtime and keeps
 * the result as the process's standard argument list, replacing any earlier
 * list (whose records and texts are released).
 *   command_line: the text, only read; null or "" hold no argument at all.
 *                 The first argument is the program name: it ends at white
 *                 space outside double quotes, and backslashes in it are
 *                 taken literally. In every later argument 2n backslashes
 *                 before a double quote give n backslashes and the quote
 *                 opens or closes a quoted part, 2n + 1 give n backslashes
 *                 and a literal quote, and other backslashes are literal.
 * Returns the number of arguments in the new list.
 */
QUORL_API int QUORL_CmdToArgs(const char *command_line);

/* Returns the number of records in the standard argument list (0 before the first QUORL_CmdToArgs). */
QUORL_API int QUORL_GetStdArgc(void);

/*
 * Returns the first record of the standard argument list, or null before the
 * first QUORL_CmdToArgs. The array holds QUORL_GetStdArgc() records followed
 * by one whose text is null. It stays valid until the next QUORL_CmdToArgs.
 */
QUORL_API QUORL_StdArg *QUORL_GetStdArgs(void);

/*
 * Allocates a block of at least size bytes (one byte when size is 0), to be
 * released with the C runtime's free(). Never returns null: when memory is
 * exhausted it writes one line to standard error and ends the process with
 * QUORL_STATUS_OUT_OF_MEMORY.
 */
QUORL_API void *QUORL_MemAlloc(size_t size);

/*
 * Starts the Java virtual machine for a tool, waits for it and returns its
 * exit status. The machine program is the java in the bin folder of the
 * runtime home (the folder above the one that holds the running executable)
 * when there is one, else $JAVA_HOME/bin/java when JAVA_HOME is set, else the
 * first java on the PATH. Its arguments, passed as a vector and never through
 * a shell: every built-in and then every user argument that begins with -J,
 * without the -J, as a machine option; "-cp" and the class path entries, each
 * appended to the runtime home, joined by the platform's path separator; the
 * built-in arguments without -J (the tool's main class first); the user's
 * other arguments in their order.
 *   argc:             number of entries in argv; argv[0] is the program name,
 *                     the rest are the user's arguments.
 *   argv:             argc texts followed by a null entry; only read.
 *   builtin_argc:     number of entries in builtin_argv.
 *   builtin_argv:     the launcher's built-in arguments: machine options
 *                     (-J...) and the tool's main class.
 *   class_path_count: number of entries in class_path.
 *   class_path:       class path entries relative to the runtime home,
 *                     written with '/' ("/lib/tool.jar").
 *   full_version:     the runtime's full version text ("1.8.0_302-b01").
 *   short_version:    the runtime's short version text ("1.8").
 *   program_name:     the name under which the runtime's programs present themselves.
 *   launcher_name:    the launcher's name; it begins the library's messages.
 *   flag_1, flag_2, flag_3, last_value:
 *                     further settings of a launcher (1, 0, 0 and 0 in every
 *                     launcher of this runtime). They select nothing in this
 *                     library; like every argument above, they are reported
 *                     in the debug listing.
 * When the environment variable _JAVA_LAUNCHER_DEBUG is set (to any value),
 * every argument received and then the command about to run are listed on
 * standard output first. When no virtual machine can be started, one line on
 * standard error says why and the result is QUORL_STATUS_NO_VM. A machine
 * ended by a signal gives 128 + the signal number.
 */
QUORL_API int QUORL_Launch(int argc, char **argv,
                           int builtin_argc, const char *const *builtin_argv,
                           int class_path_count, const char *const *class_path,
                           const char *full_version, const char *short_version,
                           const char *program_name, const char *launcher_name,
                           unsigned char flag_1, unsigned char flag_2,
                           unsigned char flag_3, int last_value);

#ifdef __cplusplus
}
#endif

#endif /* QUORL_H */
