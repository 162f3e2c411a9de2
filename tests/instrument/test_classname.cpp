// The export vellox_classname(): the this_class name of real class files
// written by javac, and nothing for what is no class file.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "class_builder.h"
#include "class_reader.h"
#include "fatal_trap.h"
#include "sample_classes.h"
#include "vellox.h"
#include "vellox_call.h"

namespace vlxtest {
namespace {

// The name, copied, and the returned block freed as a caller must; "(null)"
// when nothing came back.
std::string class_name_of(const uint8_t* image, int32_t length) {
    // A fatal is looked at before the pointer, because name is still null when the handler fired.
    // Each outcome gets its own text, so a test that expects "(null)" also shows that no fatal was
    // raised.
    FatalReport report;
    char* name = nullptr;
    report = catch_fatal([&] { name = vellox_classname(image, length, trap_fatal); });
    if (report.raised) return "fatal: " + report.message;
    if (!name) return "(null)";
    std::string copy = name;
    free(name);
    return copy;
}

std::string class_name_of(const Bytes& image) {
    return class_name_of(image.data(), int32_t(image.size()));
}

TEST(ClassName, NamesEveryCompiledSampleClass) {
    for (const SampleClass& sample : sample_classes()) {
        SCOPED_TRACE(sample.path);
        Bytes image = load_sample_class(sample.path);
        ASSERT_FALSE(image.empty()) << "cannot read " << VLXTEST_SAMPLE_CLASS_DIR << "/" << sample.path;
        EXPECT_EQ(class_name_of(image), sample.internal_name);
    }
}

// javac's module descriptor holds Module and Package entries and no
// methods: it has a name, and vellox hands it back as needing no change.
TEST(ClassName, ModuleDescriptorIsNamedAndNeedsNoChange) {
    Bytes image = load_sample_class("module/module-info.class");
    ASSERT_FALSE(image.empty());
    auto parsed = parse_class(image);
    ASSERT_TRUE(parsed);
    int modules = 0, packages = 0;
    // Adding the comparison result, 0 or 1, counts the matching slots.
    for (const PoolSlot& slot : parsed->pool) {
        modules += slot.tag == tag_module;
        packages += slot.tag == tag_package;
    }
    EXPECT_GT(modules, 0);
    EXPECT_GT(packages, 0);
    EXPECT_EQ(class_name_of(image), "module-info");

    // "No change" shows in three places at once: no fatal, no image handed back, and a reported
    // length of 0.
    RewriteResult result = rewrite(image);
    EXPECT_FALSE(result.fatal.raised) << result.fatal.message;
    EXPECT_FALSE(result.handed_back);
    EXPECT_EQ(result.reported_length, 0);
}

TEST(ClassName, ReadsNothingBehindThisClass) {
    // Only the header, the pool, the access flags and this_class are needed.
    ClassBuilder b("a/b/Header");
    Bytes image = b.build();
    // 8 is the magic (4) plus the two version fields (2 + 2). pool_bytes() already includes the u2
    // entry count, and the last 4 are access_flags and this_class.
    size_t through_this_class = 8 + b.pool_bytes().size() + 4;
    Bytes header(image.begin(), image.begin() + through_this_class);
    EXPECT_EQ(class_name_of(header), "a/b/Header");
    // One byte less cuts this_class in half, so the result must turn to nothing rather than to a
    // name built from a partial index.
    header.pop_back();
    EXPECT_EQ(class_name_of(header), "(null)");
}

TEST(ClassName, NothingForWhatIsNoClassFile) {
    const Bytes magic_only{0xCA, 0xFE, 0xBA, 0xBE};
    // The first two magic bytes match and only the last two differ, so a comparison of just half
    // the magic would let this through.
    const Bytes wrong_magic{0xCA, 0xFE, 0xD0, 0x0D, 0, 0, 0, 52, 0, 1};
    Bytes image = ClassBuilder("a/Valid").build();
    // A null image is paired with a positive length, and the two calls after it pair a real image
    // with lengths 0 and -1, so pointer and length are tested apart.
    EXPECT_EQ(class_name_of(nullptr, 100), "(null)");
    EXPECT_EQ(class_name_of(image.data(), 0), "(null)");
    EXPECT_EQ(class_name_of(image.data(), -1), "(null)");
    EXPECT_EQ(class_name_of(wrong_magic), "(null)");
    EXPECT_EQ(class_name_of(magic_only), "(null)");
}

TEST(ClassName, NothingWhenThisClassLeadsToNoName) {
    // Each spoil function runs on a builder that is valid so far. pool_count() is one above the
    // highest index, so using it as this_class hits the first index outside the pool.
    const struct {
        const char* what;
        void (*spoil)(ClassBuilder&);
    } cases[] = {
        {"this_class 0", [](ClassBuilder& b) { b.this_class_index(0); }},
        {"this_class past the pool", [](ClassBuilder& b) { b.this_class_index(b.pool_count()); }},
        {"this_class far past the pool", [](ClassBuilder& b) { b.this_class_index(65535); }},
        {"this_class names a Utf8", [](ClassBuilder& b) { b.this_class_index(b.utf8("a/Named")); }},
        {"this_class names the second slot of a Long",
         [](ClassBuilder& b) { b.this_class_index(uint16_t(b.long_value(7) + 1)); }},
        {"Class entry naming an Integer",
         [](ClassBuilder& b) {
             // The Integer is added first because its index becomes the operand of the Class
             // entry, which is then well formed but leads to an entry without text.
             Bytes operands;
             append_u2(operands, b.integer(12));
             b.this_class_index(b.raw_entry(tag_class, operands));
         }},
        {"Class entry naming slot 0",
         [](ClassBuilder& b) { b.this_class_index(b.raw_entry(tag_class, {0, 0})); }},
        {"Class entry naming past the pool",
         [](ClassBuilder& b) { b.this_class_index(b.raw_entry(tag_class, {0xff, 0xf0})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClassBuilder b("a/Named");
        // The valid name a/Named stays in the pool. Only the route to it is broken, so a result
        // other than "(null)" means that an index was not checked.
        c.spoil(b);
        EXPECT_EQ(class_name_of(b.build()), "(null)");
    }
}

TEST(ClassName, EmptyAndUnusualNamesAreCopiedWhole) {
    // 65535 is the largest length a Utf8 entry's u2 can hold. The empty name must come back as an
    // allocated empty string, which class_name_of keeps apart from "(null)".
    const std::string names[] = {"", "x", std::string(65535, 'q'), "caf\xc3\xa9/Cr\xc3\xa8me"};
    for (const std::string& name : names) {
        // The size identifies the case (0, 1, 65535 or 12 bytes) without printing the longest
        // name.
        SCOPED_TRACE(name.size());
        EXPECT_EQ(class_name_of(ClassBuilder(name).build()), name);
    }
}

}  // namespace
}  // namespace vlxtest
