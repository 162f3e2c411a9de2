/* Built-in settings of the test-only launcher variant: different values from
 * both deliverables, and no program name and no launcher name, so that the
 * first entry of the argument vector stands in for both. */
#ifndef TOOL_SETTINGS_H
#define TOOL_SETTINGS_H

#define TOOL_NAME "launcher_probe"
#define TOOL_BUILTIN_ARGUMENTS "-J-Dprobe=1", "probe.Main", "-J-Xss2m"
#define TOOL_CLASS_PATH_ENTRIES "/probe.jar"
#define TOOL_FULL_VERSION "0.1.2_3-b4"
#define TOOL_SHORT_VERSION "0.1"

#endif
