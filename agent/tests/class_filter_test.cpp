// The class filters: what "*" and "**" match in a class name, and which
// classes the include and exclude lists select together.
#include <gtest/gtest.h>

#include "class_filter.h"

namespace vellox_agent {
namespace {

// Turns dotted pattern lists into a ClassFilter and checks its verdict on internal class names.
// filter_of parses the lists with parse_class_patterns; the tests then ask matches_class_pattern
// about a single pattern, or class_selected about both lists together. The last test calls the
// parser directly to see what it does to a list that already has entries.
ClassFilter filter_of(const char* include, const char* exclude) {
    ClassFilter filter;
    std::string error;
    // An empty text is kept from the parser, since an empty pattern is an error. The list then
    // stays empty, and an empty include list selects every class that no exclude matches.
    if (*include) {
        EXPECT_TRUE(parse_class_patterns("include", include, &filter.include, &error)) << error;
    }
    if (*exclude) {
        EXPECT_TRUE(parse_class_patterns("exclude", exclude, &filter.exclude, &error)) << error;
    }
    return filter;
}

TEST(ClassFilter, PatternsMatchWithinAndAcrossPackageLevels) {
    // A single star stops at a slash: com.*.Main matches com/acme/Main but not com/a/b/Main, which
    // needs two stars. A dollar sign is an ordinary character, so com.acme.* takes in Main$Inner
    // while the exact name com.acme.Main does not.
    const struct {
        const char* pattern;  // dotted, as a user writes it
        const char* name;     // internal, as the VM hands it
        bool matches;
    } cases[] = {
        {"com.acme.Main", "com/acme/Main", true},
        {"com.acme.Main", "com/acme/Mains", false},
        {"com.acme.Main", "com/acme/Main$Inner", false},
        {"com.acme.*", "com/acme/Main", true},
        {"com.acme.*", "com/acme/Main$Inner", true},
        {"com.acme.*", "com/acme/sub/Main", false},
        {"com.acme.*", "com/acme", false},
        {"com.acme.**", "com/acme/Main", true},
        {"com.acme.**", "com/acme/sub/deeper/Main", true},
        {"com.acme.**", "com/acmes/Main", false},
        {"com.*.Main", "com/acme/Main", true},
        {"com.*.Main", "com/a/b/Main", false},
        {"com.**.Main", "com/a/b/Main", true},
        {"*Test", "FooTest", true},
        {"*Test", "pkg/FooTest", false},
        {"**Test", "pkg/sub/FooTest", true},
        {"**Test", "pkg/FooTests", false},
        {"com.acme.*Test", "com/acme/ParserTest", true},
        {"com.acme.*Test", "com/acme/TestParser", false},
        {"*a*b*", "xaybz", true},
        {"*a*b*", "xbya", false},
        {"**", "any/thing/At/All", true},
        {"*", "Top", true},
        {"*", "one/Level", false},
        {"caf\xC3\xA9.*", "caf\xC3\xA9/Menu", true},
    };
    for (const auto& c : cases) {
        ClassFilter filter = filter_of(c.pattern, "");
        // Fatal on purpose, because the next line reads element 0.
        ASSERT_EQ(filter.include.size(), 1u);
        EXPECT_EQ(matches_class_pattern(filter.include[0], c.name), c.matches) << c.pattern << " on " << c.name;
    }
}

TEST(ClassFilter, AClassIsSelectedByAnIncludeAndNoExclude) {
    // An exclude wins over an include that matches the same class, as with app.one.Skipped under
    // app.**. Among several includes one match is enough.
    const struct {
        const char* include;
        const char* exclude;
        const char* name;
        bool selected;
    } cases[] = {
        {"", "", "java/lang/String", true},
        {"app.**", "", "app/Main", true},
        {"app.**", "", "java/lang/String", false},
        {"app.one.*:app.two.*", "", "app/two/B", true},
        {"app.one.*:app.two.*", "", "app/three/C", false},
        {"app.**", "app.one.Skipped", "app/one/Skipped", false},
        {"app.**", "app.one.Skipped", "app/one/Kept", true},
        {"", "java.**:jdk.**:sun.**", "java/util/HashMap", false},
        {"", "java.**:jdk.**:sun.**", "app/Main", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(class_selected(filter_of(c.include, c.exclude), c.name), c.selected)
            << "include=" << c.include << " exclude=" << c.exclude << " on " << c.name;
    }
}

TEST(ClassFilter, PatternsAreAppendedInTheirOrder) {
    // The list starts with an entry so that appending can be told from replacing. A repeated
    // option does replace the earlier list, so that step lies outside this parser.
    std::vector<std::string> patterns{"first/*"};
    std::string error;
    ASSERT_TRUE(parse_class_patterns("include", "a.B:c.**", &patterns, &error));
    EXPECT_EQ(patterns, (std::vector<std::string>{"first/*", "a/B", "c/**"}));
}

}  // namespace
}  // namespace vellox_agent
