// The agent's option parser: what each option sets, and the one line that
// names a bad one.
#include <gtest/gtest.h>

#include "agent_options.h"

namespace vellox_agent {
namespace {

// Feeds option texts to parse_agent_options and checks either the filled AgentOptions or the
// message that comes back. Two helpers split the work: parsed expects success and returns the
// options, refusal expects failure and returns the error. Both start from a fresh AgentOptions, so
// a field the text does not mention shows its default. Their own expectations are not fatal, so
// after a wrong outcome the test still goes on to its comparison.
AgentOptions parsed(const char* text) {
    AgentOptions options;
    std::string error;
    EXPECT_TRUE(parse_agent_options(text, &options, &error)) << text << ": " << error;
    return options;
}

// The options filled before the refusal are dropped, so these tests do not pin down what a refused
// text leaves in them.
std::string refusal(const char* text) {
    AgentOptions options;
    std::string error;
    EXPECT_FALSE(parse_agent_options(text, &options, &error)) << text;
    return error;
}

TEST(AgentOptions, NoTextGivesTheDefaults) {
    // The cast gives both list elements the type const char*; a bare nullptr beside a string
    // literal would leave the loop's list without a single element type.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        AgentOptions options = parsed(text);
        EXPECT_EQ(options.top, 20u);
        EXPECT_EQ(options.out, "");
        EXPECT_FALSE(options.objects);
        EXPECT_FALSE(options.arrays);
        EXPECT_FALSE(options.early);
        EXPECT_TRUE(options.filter.empty());
        EXPECT_EQ(options.duration, 0u);
        EXPECT_EQ(options.report, "");
    }
}

TEST(AgentOptions, WindowAndFilterOptionsSetTheirFields) {
    AgentOptions options =
        parsed("duration=30,report=calls.txt,include=com.acme.**:org.Main,exclude=com.acme.*Test");
    EXPECT_EQ(options.duration, 30u);
    EXPECT_EQ(options.report, "calls.txt");
    EXPECT_EQ(options.filter.include, (std::vector<std::string>{"com/acme/**", "org/Main"}));
    EXPECT_EQ(options.filter.exclude, (std::vector<std::string>{"com/acme/*Test"}));
    // As every option, a repeated filter replaces the one before.
    EXPECT_EQ(parsed("include=a.*,include=b.*").filter.include, (std::vector<std::string>{"b/*"}));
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
    // The later off must undo the earlier on, so a value is assigned and not merged. A top of 0 is
    // accepted here, while a duration of 0 is refused.
    AgentOptions options = parsed("objects=on,top=9,objects=off,top=0");
    EXPECT_FALSE(options.objects);
    EXPECT_EQ(options.top, 0u);
}

TEST(AgentOptions, AFileNameKeepsEverythingAfterTheFirstEqualsSign) {
    EXPECT_EQ(parsed("out=a=b.csv").out, "a=b.csv");
}

TEST(AgentOptions, TopTakesLargeCounts) {
    // Nine digits pass. The table below refuses the ten digits of 1234567890, although that number
    // would still fit in 32 unsigned bits.
    EXPECT_EQ(parsed("top=999999999").top, 999999999u);
}

TEST(AgentOptions, ABadOptionIsNamed) {
    // Messages are compared whole, so their wording is part of what is tested. A new option
    // changes the list of known keys in the first case and in the message for an item without a
    // value.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"colour=red",
         "unknown option 'colour' (known: top=N, out=FILE, report=FILE, objects=on|off, arrays=on|off, "
         "early=on|off, include=PATTERNS, exclude=PATTERNS, duration=SECONDS)"},
        {"top=x", "option top needs a whole number of methods, not 'x'"},
        {"top=-2", "option top needs a whole number of methods, not '-2'"},
        {"top=1e3", "option top needs a whole number of methods, not '1e3'"},
        {"top=1234567890", "option top needs a whole number of methods, not '1234567890'"},
        {"top=", "option top needs a whole number of methods, not ''"},
        {"objects=1", "option objects must be on or off, not '1'"},
        {"arrays=", "option arrays must be on or off, not ''"},
        {"early=On", "option early must be on or off, not 'On'"},
        {"out=", "option out needs a file name"},
        {"report=", "option report needs a file name"},
        {"duration=", "option duration needs a whole number of seconds, not ''"},
        {"duration=1.5", "option duration needs a whole number of seconds, not '1.5'"},
        {"duration=-3", "option duration needs a whole number of seconds, not '-3'"},
        {"duration=0", "option duration needs at least one second"},
        {"include=", "option include has a bad class pattern '': an empty pattern"},
        {"include=com.acme.*:", "option include has a bad class pattern '': an empty pattern"},
        {"exclude=com..acme", "option exclude has a bad class pattern 'com..acme': an empty package level"},
        {"exclude=.Foo", "option exclude has a bad class pattern '.Foo': an empty package level"},
        {"include=com.acme.", "option include has a bad class pattern 'com.acme.': an empty package level"},
        {"include=com/acme/*",
         "option include has a bad class pattern 'com/acme/*': a '/' (class names are written with dots)"},
        {"include=com.***",
         "option include has a bad class pattern 'com.***': three stars in a row (* or ** are meant)"},
        {"include=a.b:com.ac-me",
         "option include has a bad class pattern 'com.ac-me': a character that no class name holds"},
        {"exclude=java.lang.String[]",
         "option exclude has a bad class pattern 'java.lang.String[]': a character that no class name holds"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(AgentOptions, AnItemWithoutAValueIsRefused) {
    EXPECT_EQ(refusal("top"), "option 'top' is not of the form key=value (top=N, out=FILE, report=FILE, "
                              "objects=on|off, arrays=on|off, early=on|off, include=PATTERNS, "
                              "exclude=PATTERNS, duration=SECONDS)");
    // A comma at either end leaves an empty item, which is refused and not skipped. The 36
    // characters compared end at "key=val", ahead of the long list of keys.
    EXPECT_EQ(refusal("top=1,").substr(0, 36), "option '' is not of the form key=val");
    EXPECT_EQ(refusal(",top=1").substr(0, 36), "option '' is not of the form key=val");
}

TEST(AgentOptions, TheFirstBadOptionIsTheOneNamed) {
    // The second and third items are both bad, and the message must be about the second.
    EXPECT_EQ(refusal("top=1,objects=maybe,colour=red"),
              "option objects must be on or off, not 'maybe'");
}

}  // namespace
}  // namespace vellox_agent
