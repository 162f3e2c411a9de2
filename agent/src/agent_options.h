// The agent's options, given as "-agentpath:libvellox_agent.so=key=value,..."
// at the VM's start, or as the options of an attach.
#ifndef VELLOX_AGENT_OPTIONS_H
#define VELLOX_AGENT_OPTIONS_H

#include <cstdint>
#include <string>

#include "class_filter.h"

namespace vellox_agent {

struct AgentOptions {
    uint32_t top = 20;        // how many methods the report lists
    std::string out;          // file for the full CSV table; empty for none
    bool objects = false;     // name the object-init tracker (rewrites java/lang/Object)
    bool arrays = false;      // name the newarray tracker
    bool early = false;       // also rewrite the classes loaded before the VM went live
    ClassFilter filter;       // which classes are rewritten (include=, exclude=)
    uint32_t duration = 0;    // seconds until the count ends and the classes are restored; 0: at VM exit
    std::string report;       // file for the report's text, beside standard error; empty for none
};

// Where the option text comes from: jcmd cuts an option that is not quoted
// twice at its first '=', so an attach explains the quoting.
enum class OptionSource { vm_start, attach };

// Parses the option text of the agent (null or empty for the defaults).
// Returns false and one line naming the offending option in *error when the
// text holds an option the agent does not know or a value it cannot use.
bool parse_agent_options(const char* text, AgentOptions* options, std::string* error,
                         OptionSource source = OptionSource::vm_start);

// Makes the out= and report= files absolute, from the working directory,
// and checks that each can be written, before anything is counted: creates
// it if it is missing and opens it to append, which leaves what it holds.
// Returns false with one line that names the full path and the reason.
bool check_output_files(AgentOptions* options, std::string* error);

}  // namespace vellox_agent

#endif
