// The agent's option parser: what each option sets, and the one line that
// names a bad one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agent_options.h"

namespace vellox_agent {
namespace {

// The expectation is not fatal: a refused text marks the test as failed and the function still
// returns the options, so the caller's own checks run too. The failure message shows both the text
// and the parser's error.
AgentOptions parsed(const char* text) {
    AgentOptions options;
    std::string error;
    EXPECT_TRUE(parse_agent_options(text, &options, &error)) << text << ": " << error;
    return options;
}

// The counterpart of parsed() for texts that must be refused. Options and error are fresh in each
// call, so the returned message comes from this text alone.
std::string refusal(const char* text) {
    AgentOptions options;
    std::string error;
    EXPECT_FALSE(parse_agent_options(text, &options, &error)) << text;
    return error;
}

TEST(AgentOptions, NoTextGivesTheDefaults) {
    // The cast is needed because the element type of a braced list is deduced: a bare nullptr and
    // "" would give two different types and not compile. Null and empty text must both succeed and
    // leave the same defaults.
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
    // The extra parentheses keep the macro from taking the comma inside the braces as the end of
    // its argument.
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
    // The repeats are interleaved to show that each key keeps its own last value: objects goes
    // from on to off, top from 9 to 0. A top of 0 is accepted, unlike a duration of 0.
    AgentOptions options = parsed("objects=on,top=9,objects=off,top=0");
    EXPECT_FALSE(options.objects);
    EXPECT_EQ(options.top, 0u);
}

TEST(AgentOptions, AFileNameKeepsEverythingAfterTheFirstEqualsSign) {
    // The item is split at its first equals sign only, so the key is out and the value is a=b.csv.
    EXPECT_EQ(parsed("out=a=b.csv").out, "a=b.csv");
}

TEST(AgentOptions, TopTakesLargeCounts) {
    // Nine digits are accepted, while the ten digits of 1234567890 are refused in the next test
    // although that value would fit in 32 bits.
    EXPECT_EQ(parsed("top=999999999").top, 999999999u);
}

TEST(AgentOptions, ABadOptionIsNamed) {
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
    // Messages are compared whole, so a change of wording in the parser has to be made here too.
    // For a list of patterns the message quotes the bad pattern and not the list:
    // include=a.b:com.ac-me names com.ac-me, and the colon at the end of include=com.acme.*:
    // leaves an empty pattern that is refused.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(AgentOptions, AnItemWithoutAValueIsRefused) {
    EXPECT_EQ(refusal("top"), "option 'top' is not of the form key=value (top=N, out=FILE, report=FILE, "
                              "objects=on|off, arrays=on|off, early=on|off, include=PATTERNS, "
                              "exclude=PATTERNS, duration=SECONDS)");
    // A comma at the end or the start leaves an empty item, which is refused instead of skipped.
    // The comparison covers the first 36 characters, exactly the length of the expected text, and
    // leaves out the list of known options.
    EXPECT_EQ(refusal("top=1,").substr(0, 36), "option '' is not of the form key=val");
    EXPECT_EQ(refusal(",top=1").substr(0, 36), "option '' is not of the form key=val");
}

TEST(AgentOptions, AnAttachWithoutAValueExplainsJcmdsQuoting) {
    // jcmd hands on an unquoted "duration=5" as "duration".
    AgentOptions options;
    // One error string serves both attach calls below. The exact comparison after the second call
    // shows that a new message replaces the old one and is not appended to it.
    std::string error;
    EXPECT_FALSE(parse_agent_options("duration", &options, &error, OptionSource::attach));
    EXPECT_EQ(error.substr(0, 46), "option 'duration' is not of the form key=value");
    EXPECT_NE(error.find("put the options in double quotes inside the shell's quotes, as in jcmd PID "
                         "JVMTI.agent_load /path/to/libvellox_agent.so '\"duration=60,top=10\"'"),
              std::string::npos)
        << error;
    // The longer message with the jcmd hint still has to be a single line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    // Other errors of an attach, and the same error at the VM's start, say nothing of jcmd.
    EXPECT_FALSE(parse_agent_options("top=x", &options, &error, OptionSource::attach));
    EXPECT_EQ(error, "option top needs a whole number of methods, not 'x'");
    // refusal() passes no source, so this is the parser's default: the same error, without the
    // hint.
    EXPECT_EQ(refusal("duration").find("jcmd"), std::string::npos);
}

// A fresh folder under the system's temporary one, removed at the end.
class OutputFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep test processes that run at the same time, and the
        // tests within one process, out of each other's folders.
        folder_ = std::filesystem::temp_directory_path() /
                  ("vellox-options-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process with the same id may have left this folder behind, and its files
        // would upset the checks for existence and content.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    // gtest calls this after a failed ASSERT as well, so the folder goes away in either case.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Joins the name to the folder and creates nothing. The result may still hold parts such as a
    // dot.
    std::string path(const char* name) const { return (folder_ / name).string(); }

    std::filesystem::path folder_;
};

TEST_F(OutputFiles, FilesThatCannotBeWrittenAreNamedInFullWithTheReason) {
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // check runs. As a plain file it makes plain/calls.txt fail with "Not a directory".
    std::ofstream(path("plain")) << "a file where a folder is meant\n";
    const struct {
        const char* key;
        const char* name;
        const char* reason;
    } cases[] = {
        {"out", "no/such/folder/calls.csv", "No such file or directory"},
        {"report", "plain/calls.txt", "Not a directory"},
        {"out", ".", "Is a directory"},
    };
    for (const auto& c : cases) {
        AgentOptions options;
        (std::string(c.key) == "out" ? options.out : options.report) = path(c.name);
        std::string error;
        EXPECT_FALSE(check_output_files(&options, &error)) << c.name;
        // The message gives the normalized name: for the case "." the path <folder>/. becomes
        // <folder>/ with the slash kept at its end.
        std::string full = std::filesystem::path(path(c.name)).lexically_normal().string();
        EXPECT_EQ(error, "option " + std::string(c.key) + ": cannot write " + full + " (" + c.reason + ")");
    }
}

TEST_F(OutputFiles, ARelativeNameBecomesFullAndTheFileIsMadeWithoutLosingWhatItHolds) {
    std::ofstream(path("kept.txt")) << "kept\n";
    std::filesystem::path before = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is changed just for the call that
    // resolves the relative names.
    std::filesystem::current_path(folder_);
    AgentOptions options;
    options.out = "./calls.csv";
    options.report = "kept.txt";
    std::string error;
    bool checked = check_output_files(&options, &error);
    // Read back from the system and not taken from folder_, because the two differ when the
    // temporary path contains a symbolic link.
    std::string working = std::filesystem::current_path().string();
    // Restored before the first ASSERT, which would leave the function at once and let TearDown
    // delete the folder the process is still working in.
    std::filesystem::current_path(before);
    ASSERT_TRUE(checked) << error;
    EXPECT_EQ(options.out, working + "/calls.csv");
    EXPECT_EQ(options.report, working + "/kept.txt");
    // Nothing has been written to calls.csv, so it is the check itself that creates the file.
    EXPECT_TRUE(std::filesystem::exists(path("calls.csv")));
    // The check has to open an existing file without truncating it: the line written at the start
    // must still be there.
    std::ifstream kept(path("kept.txt"));
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "kept");
}

TEST(AgentOptions, TheFirstBadOptionIsTheOneNamed) {
    // Two items are bad here. The parser stops at objects=maybe and does not get to report the
    // unknown key colour behind it.
    EXPECT_EQ(refusal("top=1,objects=maybe,colour=red"),
              "option objects must be on or off, not 'maybe'");
}

}  // namespace
}  // namespace vellox_agent
