// The report at VM death and the CSV table.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "report.h"

namespace vellox_agent {
namespace {

// Runs print_report against an in-memory stream and hands back the text, so that a test can search
// it for whole lines. Leaving out the window passes a value-initialized CountWindow, for which the
// "counted for" line is absent.
std::string printed(const ClassRegistry& registry, const RewriteStats& stats,
                    const AgentOptions& options, const CountWindow& window = {}) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    print_report(out, registry, stats, options, window);
    // open_memstream brings text and size up to date on a flush or close, so the stream has to be
    // closed before the two are read.
    std::fclose(out);
    std::string report(text, size);
    // The buffer was allocated by open_memstream and belongs to the caller; the string above
    // already holds its own copy.
    std::free(text);
    return report;
}

// Three classes with known counts: p/A has the most called method.
void fill(ClassRegistry& registry) {
    // Three numbers are taken but records are published just for 1 and 3, so the registry the
    // tests read has a gap at 2.
    for (int i = 0; i < 3; ++i) registry.take_class_number();
    registry.publish(std::make_unique<ClassRecord>(
        1, "p/A", std::vector<std::string>{"<init>", "hot"}, std::vector<std::string>{"()V", "(I)I"}));
    // The comma in the class name is deliberate: the CSV table has to quote this name, while the
    // report prints it bare.
    registry.publish(std::make_unique<ClassRecord>(
        3, "q/B,C", std::vector<std::string>{"cold"}, std::vector<std::string>{"()V"}));
    // Counters are indexed by the method's position in the record, so [1] is "hot"; the pair is
    // calls, then returns. Over the whole registry that makes 1234567 + 1 + 3 = 1234571 calls and
    // 1234560 returns.
    registry.find(1)->counters[1] = {1234567, 1234560};
    registry.find(3)->counters[0] = {3, 0};
    registry.find(1)->counters[0] = {1, 0};
}

// The cases sit on the edges: 999 is the longest number without a separator, 1000 the first with
// one, and the last is the largest 64-bit value, whose leading group has just two digits.
TEST(Report, NumbersAreGroupedByThousands) {
    EXPECT_EQ(with_separators(0), "0");
    EXPECT_EQ(with_separators(999), "999");
    EXPECT_EQ(with_separators(1000), "1,000");
    EXPECT_EQ(with_separators(1234567), "1,234,567");
    EXPECT_EQ(with_separators(18446744073709551615ull), "18,446,744,073,709,551,615");
}

TEST(Report, CsvFieldsAreQuotedOnlyWhenTheyMustBe) {
    EXPECT_EQ(csv_field("java/lang/String"), "java/lang/String");
    // Semicolons, brackets and parentheses in a descriptor don't call for quoting. A comma, a
    // quote or a line break does; inner quotes are doubled and the line break stays as it is.
    EXPECT_EQ(csv_field("(I[Ljava/lang/Object;)V"), "(I[Ljava/lang/Object;)V");
    EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csv_field("two\nlines"), "\"two\nlines\"");
}

TEST(Report, TheReportCountsClassesCallsAndTheTopMethods) {
    ClassRegistry registry;
    fill(registry);
    RewriteStats stats;
    stats.seen = 9;
    stats.rewritten = 2;
    stats.unchanged = 3;
    // The passed counts are kept per reason; the report adds them up, 1 + 2 = 3, and also names
    // them one by one.
    stats.passed[int(PassReason::tracker_class)] = 1;
    stats.passed[int(PassReason::counting_class)] = 2;
    stats.failed = 1;
    AgentOptions options;
    options.top = 2;
    std::string report = printed(registry, stats, options);

    EXPECT_NE(report.find("vellox agent report\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  classes seen                 9\n"), std::string::npos) << report;
    EXPECT_NE(report.find("    passed through             3  (tracker class 1, tracker's Unsafe 2)\n"),
              std::string::npos) << report;
    EXPECT_NE(report.find("    failed                     1  (vellox errors, see above)\n"),
              std::string::npos) << report;
    EXPECT_NE(report.find("  tracked calls        1,234,571  (returns 1,234,560)\n"),
              std::string::npos) << report;
    EXPECT_NE(report.find("  top 2 methods by calls:\n"), std::string::npos) << report;
    // Slashes in the class name become dots, and the descriptor follows the method name directly.
    // The positions are kept to check the order of the two rows below.
    size_t hot = report.find("      1,234,567       1,234,560  p.A.hot(I)I\n");
    size_t cold = report.find("              3               0  q.B,C.cold()V\n");
    EXPECT_NE(hot, std::string::npos) << report;
    EXPECT_NE(cold, std::string::npos) << report;
    EXPECT_LT(hot, cold);
    // With one call, <init> ranks third behind hot (1234567) and cold (3), so top = 2 cuts it off.
    EXPECT_EQ(report.find("p.A.<init>"), std::string::npos) << "beyond top=2: " << report;
    EXPECT_EQ(report.find("objects created"), std::string::npos);
    EXPECT_EQ(report.find("arrays created"), std::string::npos);
    // A count from the VM's start to its end, without filters, where no
    // class was rewritten while it ran.
    EXPECT_EQ(report.find("counted for"), std::string::npos) << report;
    EXPECT_EQ(report.find("filtered"), std::string::npos) << report;
    EXPECT_EQ(report.find("not modifiable"), std::string::npos) << report;
    EXPECT_EQ(report.find("returns without a call"), std::string::npos) << report;
}

TEST(Report, AnAttachedCountShowsItsWindowAndWhatItLeftAlone) {
    ClassRegistry registry;
    fill(registry);
    // A call that was running when p/A was rewritten returned through it.
    registry.find(1)->counters[0] = {4, 5};
    RewriteStats stats;
    stats.seen = 20;
    stats.filtered = 7;
    stats.not_modifiable = 3;
    AgentOptions options;
    options.filter.include = {"p/**"};
    // 12.25 is exact in binary and lies halfway between two printed values, so it rounds to the
    // even digit: 12.2, not 12.3.
    CountWindow window{true, true, 12.25};
    std::string report = printed(registry, stats, options, window);
    EXPECT_NE(report.find("  counted for             12.2 s  (from the attach)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("    filtered                   7  (left alone by include= and exclude=)\n"),
              std::string::npos) << report;
    EXPECT_NE(report.find("    not modifiable             3  (loaded before the agent, not retransformable)\n"),
              std::string::npos) << report;
    EXPECT_NE(report.find("  returns without a call in 1 methods: calls that were running when their class "
                          "was rewritten\n"),
              std::string::npos) << report;

    // Changing this one flag changes the origin named in the line, while the rest of the window
    // stays as it was.
    window.attached = false;
    EXPECT_NE(printed(registry, stats, options, window).find("(from the VM's start)"), std::string::npos);
}

TEST(Report, ObjectsAndArraysAppearWhenTheyAreCounted) {
    ClassRegistry registry;
    fill(registry);
    // The totals are objects first, then arrays. They are set apart from the per-method counters
    // that fill() writes.
    registry.set_totals({1, 2});
    AgentOptions options;
    options.objects = true;
    options.arrays = true;
    // A top of zero drops the whole method table, heading included.
    options.top = 0;
    std::string report = printed(registry, RewriteStats(), options);
    EXPECT_NE(report.find("  objects created              1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  arrays created               2\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("methods by calls"), std::string::npos) << report;
}

TEST(Report, TheCountersMemoryIsStatedInKilobytesRoundedUp) {
    ClassRegistry registry;
    fill(registry);
    RewriteStats stats;
    AgentOptions options;
    EXPECT_EQ(printed(registry, stats, options).find("counter memory"), std::string::npos)
        << "no line before the tracker has made any counters";
    // 1025 bytes round up to 2 KB, and with the 2048 bytes of the arrays the total is 3073 bytes,
    // shown as 4 KB. The peak of 1234567 bytes is a little over 1205 KB and so becomes 1,206.
    CounterMemory memory;
    memory.class_bytes = 2048;
    memory.thread_bytes = 1025;
    memory.peak_thread_bytes = 1234567;
    memory.blocks_made = 100008;
    memory.blocks_folded = 100000;
    memory.peak_blocks = 9;
    registry.set_counter_memory(memory);
    std::string report = printed(registry, stats, options);
    EXPECT_NE(report.find("  counter memory            4 KB  (classes' arrays 2 KB, running threads' blocks 2 KB)\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("  thread blocks          100,008  (100,000 folded as their threads ended; at most 9 at "
                          "once, 1,206 KB)\n"),
              std::string::npos)
        << report;
}

TEST(Report, TheTableHoldsEveryMethodOfEveryRecord) {
    ClassRegistry registry;
    fill(registry);
    std::string path = testing::TempDir() + "/vellox_agent_report_test.csv";
    std::string error;
    // An ASSERT rather than an EXPECT, since comparing the contents makes no sense if the table
    // wasn't written.
    ASSERT_TRUE(write_csv(path, registry, &error)) << error;
    std::ifstream file(path);
    std::stringstream table;
    table << file.rdbuf();
    // Unlike the report, the table keeps slashes and plain digits. Rows follow class number and
    // then method position, not the call count: <init> with 1 call comes before hot.
    EXPECT_EQ(table.str(),
              "class,method,descriptor,calls,returns\n"
              "p/A,<init>,()V,1,0\n"
              "p/A,hot,(I)I,1234567,1234560\n"
              "\"q/B,C\",cold,()V,3,0\n");
    std::remove(path.c_str());
}

TEST(Report, ATableThatCannotBeWrittenIsAnError) {
    ClassRegistry registry;
    std::string error;
    EXPECT_FALSE(write_csv("/nonexistent-folder/table.csv", registry, &error));
    // rfind with position 0 matches at the start alone, so this is a prefix check; the reason
    // after the colon is left open.
    EXPECT_EQ(error.rfind("cannot write /nonexistent-folder/table.csv: ", 0), 0u) << error;
}

}  // namespace
}  // namespace vellox_agent
