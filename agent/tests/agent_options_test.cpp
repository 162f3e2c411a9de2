// The agent's option parser: what each option sets, and the one line that
// names a bad one.
#include <gtest/gtest.h>

#include "agent_options.h"

namespace vellox_agent {
namespace {

AgentOptions parsed(const char* text) {
    AgentOptions options;
    std::string error;
    EXPECT_TRUE(parse_agent_options(text, &options, &error)) << text << ": " << error;
    return options;
}

std::string refusal(const char* text) {
    AgentOptions options;
    std::string error;
    EXPECT_FALSE(parse_agent_options(text, &options, &error)) << text;
    return error;
}

TEST(AgentOptions, NoTextGivesTheDefaults) {
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        AgentOptions options = parsed(text);
        EXPECT_EQ(options.top, 20u);
        EXPECT_EQ(options.out, "");
        EXPECT_FALSE(options.objects);
        EXPECT_FALSE(options.arrays);
        EXPECT_FALSE(options.early);
    }
}

TEST(AgentOptions, EachKeySetsItsField) {
    AgentOptions options = parsed("top=3,out=/tmp/calls.csv,objects=on,arrays=on,early=on");
    EXPECT_EQ(options.top, 3u);
    EXPECT_EQ(options.out, "/tmp/calls.csv");
    EXPECT_TRUE(options.objects);
    EXPECT_TRUE(options.arrays);
    EXPECT_TRUE(options.early);
}

TEST(AgentOptions, TheLastOfARepeatedKeyWins) {
    AgentOptions options = parsed("objects=on,top=9,objects=off,top=0");
    EXPECT_FALSE(options.objects);
    EXPECT_EQ(options.top, 0u);
}

TEST(AgentOptions, AFileNameKeepsEverythingAfterTheFirstEqualsSign) {
    EXPECT_EQ(parsed("out=a=b.csv").out, "a=b.csv");
}

TEST(AgentOptions, TopTakesLargeCounts) {
    EXPECT_EQ(parsed("top=999999999").top, 999999999u);
}

TEST(AgentOptions, ABadOptionIsNamed) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"colour=red",
         "unknown option 'colour' (known: top=N, out=FILE, objects=on|off, arrays=on|off, "
         "early=on|off)"},
        {"top=x", "option top needs a whole number of methods, not 'x'"},
        {"top=-2", "option top needs a whole number of methods, not '-2'"},
        {"top=1e3", "option top needs a whole number of methods, not '1e3'"},
        {"top=1234567890", "option top needs a whole number of methods, not '1234567890'"},
        {"top=", "option top needs a whole number of methods, not ''"},
        {"objects=1", "option objects must be on or off, not '1'"},
        {"arrays=", "option arrays must be on or off, not ''"},
        {"early=On", "option early must be on or off, not 'On'"},
        {"out=", "option out needs a file name"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(AgentOptions, AnItemWithoutAValueIsRefused) {
    EXPECT_EQ(refusal("top"), "option 'top' is not of the form key=value (top=N, out=FILE, "
                              "objects=on|off, arrays=on|off, early=on|off)");
    EXPECT_EQ(refusal("top=1,").substr(0, 36), "option '' is not of the form key=val");
    EXPECT_EQ(refusal(",top=1").substr(0, 36), "option '' is not of the form key=val");
}

TEST(AgentOptions, TheFirstBadOptionIsTheOneNamed) {
    EXPECT_EQ(refusal("top=1,objects=maybe,colour=red"),
              "option objects must be on or off, not 'maybe'");
}

}  // namespace
}  // namespace vellox_agent
