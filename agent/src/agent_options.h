// The agent's options, given as "-agentpath:libvellox_agent.so=key=value,...".
#ifndef VELLOX_AGENT_OPTIONS_H
#define VELLOX_AGENT_OPTIONS_H

#include <cstdint>
#include <string>

namespace vellox_agent {

struct AgentOptions {
    uint32_t top = 20;        // how many methods the report lists
    std::string out;          // file for the full CSV table; empty for none
    bool objects = false;     // name the object-init tracker (rewrites java/lang/Object)
    bool arrays = false;      // name the newarray tracker
    bool early = false;       // also rewrite the classes loaded before the VM went live
};

// Parses the option text of the agent (null or empty for the defaults).
// Returns false and one line naming the offending option in *error when the
// text holds an option the agent does not know or a value it cannot use.
bool parse_agent_options(const char* text, AgentOptions* options, std::string* error);

}  // namespace vellox_agent

#endif
