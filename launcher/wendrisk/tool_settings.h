/* Built-in settings of wendrisk, the launcher of the remote debugging server
 * tool. Read by launcher.cpp and by launcher.rc, so plain macros. */
#ifndef TOOL_SETTINGS_H
#define TOOL_SETTINGS_H

#define TOOL_NAME "wendrisk"
#define TOOL_FILE_NAME "wendrisk.exe"
#define TOOL_DESCRIPTION "wendrisk: launcher of the remote debugging server tool"

/* The launcher's own arguments: a machine option and the tool's main class. */
#define TOOL_BUILTIN_ARGUMENTS "-J-ms8m", "wendrisk.Main"
/* Relative to the runtime home. */
#define TOOL_CLASS_PATH_ENTRIES "/lib/morvask.jar", "/lib/trevane.jar", "/classes"

#define TOOL_FULL_VERSION "1.8.0_302-b01"
#define TOOL_SHORT_VERSION "1.8"
#define TOOL_PROGRAM_NAME "java"
#define TOOL_LAUNCHER_NAME "zembrel"

/* The version resource: the same version in the fixed part and the string table. */
#define TOOL_FILE_VERSION 8, 0, 3020, 1
#define TOOL_FILE_VERSION_TEXT "8.0.3020.1"

#endif
