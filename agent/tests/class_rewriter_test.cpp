// One class through the agent's rewriter, with the real vellox library:
// what is kept away from vellox, what vellox rewrites, the records built from
// its method lists, and its fatal errors, which the rewriter survives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "class_rewriter.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vellox_agent {
namespace {

// Names entry and return methods but no object tracker, so the rewriter inserts no objectInit
// calls. A test that wants them copies this and sets object_init.
constexpr TrackerNames test_trackers{"vellox/agent/Tracker", "Lvellox/agent/Tracker;",
                                     "jdk/internal/misc/Unsafe", "methodEntry", "methodReturn",
                                     nullptr, nullptr};

// One method for ClassImage::build. The code holds the bare instructions; build() adds the lengths
// and the empty tables around them.
struct Method {
    uint16_t access;
    std::string name;
    std::string descriptor;
    std::vector<uint8_t> code;
};

// A class file with the given methods, each with max_stack and max_locals
// of 2 and no attribute but Code.
class ClassImage {
  public:
    // Appends a text entry, made of tag, two-byte length and bytes, and returns its index. Equal
    // texts are not merged, so each call uses up a new index. The length field limits a text to
    // 65535 bytes.
    uint16_t utf8(const std::string& text) {
        pool_.push_back(1);
        put_u2(pool_, uint16_t(text.size()));
        pool_.insert(pool_.end(), text.begin(), text.end());
        return count_++;
    }
    // Adds two entries, the name first and then the class entry that refers to it, and returns the
    // index of the second. On a fresh image the name gets index 1 and the class index 2.
    uint16_t class_entry(const std::string& name) {
        uint16_t name_index = utf8(name);
        pool_.push_back(7);
        put_u2(pool_, name_index);
        return count_++;
    }
    // A CONSTANT_Dynamic; the agent looks at no bootstrap method, so the
    // class needs none.
    void dynamic_constant() {
        // Entries are appended in the order of their dependence: the two texts, the name-and-type
        // pair that refers to them, and last the constant that refers to the pair.
        uint16_t name = utf8("value");
        uint16_t type = utf8("I");
        pool_.push_back(12);
        put_u2(pool_, name);
        put_u2(pool_, type);
        uint16_t name_and_type = count_++;
        pool_.push_back(17);
        put_u2(pool_, 0);
        put_u2(pool_, name_and_type);
        ++count_;
    }
    // The CONSTANT_Module and CONSTANT_Package entries of a module-info.
    void module_entries() {
        uint16_t module_name = utf8("a.module");
        pool_.push_back(19);
        put_u2(pool_, module_name);
        uint16_t package_name = utf8("a/pkg");
        pool_.push_back(20);
        put_u2(pool_, package_name);
        count_ += 2;
    }

    // Writes the class file from front to back. The pool comes before everything that refers to
    // it, so all names are entered first and their indexes kept. Entries that a test wants in
    // addition must be added before this call.
    std::vector<uint8_t> build(uint16_t access, const std::string& name,
                               const std::vector<Method>& methods) {
        uint16_t this_class = class_entry(name);
        uint16_t super_class = class_entry("java/lang/Object");
        uint16_t code_name = utf8("Code");
        std::vector<uint16_t> names, descriptors;
        // A separate pass over the methods, because the pool and its size are written before the
        // first method.
        for (const Method& method : methods) {
            names.push_back(utf8(method.name));
            descriptors.push_back(utf8(method.descriptor));
        }
        std::vector<uint8_t> file{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52};
        // The format wants the number of entries plus one. The counter starts at one, so it
        // already has that value.
        put_u2(file, count_);
        file.insert(file.end(), pool_.begin(), pool_.end());
        put_u2(file, access);
        put_u2(file, this_class);
        put_u2(file, super_class);
        put_u2(file, 0);  // interfaces
        put_u2(file, 0);  // fields
        put_u2(file, uint16_t(methods.size()));
        for (size_t i = 0; i < methods.size(); ++i) {
            put_u2(file, methods[i].access);
            put_u2(file, names[i]);
            put_u2(file, descriptors[i]);
            put_u2(file, 1);
            put_u2(file, code_name);
            // The attribute's length without its own header: 2 + 2 for the limits, 4 for the code
            // length, the code, and 2 + 2 for the empty tables, thus 12 plus the code. A single
            // return instruction gives 13.
            put_u4(file, uint32_t(12 + methods[i].code.size()));
            put_u2(file, 2);  // max_stack
            put_u2(file, 2);  // max_locals
            put_u4(file, uint32_t(methods[i].code.size()));
            file.insert(file.end(), methods[i].code.begin(), methods[i].code.end());
            put_u2(file, 0);  // exception table
            put_u2(file, 0);  // attributes
        }
        put_u2(file, 0);  // class attributes
        return file;
    }

  private:
    // Class files are big-endian, so the high byte goes first: 0x0021 becomes 00 21.
    static void put_u2(std::vector<uint8_t>& out, uint16_t value) {
        out.push_back(uint8_t(value >> 8));
        out.push_back(uint8_t(value));
    }
    static void put_u4(std::vector<uint8_t>& out, uint32_t value) {
        put_u2(out, uint16_t(value >> 16));
        put_u2(out, uint16_t(value));
    }

    std::vector<uint8_t> pool_;
    // The index the next pool entry gets. Index 0 is reserved by the format, hence the start at
    // one.
    uint16_t count_ = 1;
};

constexpr uint8_t op_return = 0xB1;
constexpr uint16_t public_static = 0x0009;

// The standard class that is rewritten without trouble. It has two methods, so the tests can check
// the order and the number of the recorded ones.
std::vector<uint8_t> simple_class(const std::string& name) {
    return ClassImage().build(0x0021, name,
                              {{public_static, "run", "()V", {op_return}},
                               {public_static, "twice", "(I)I", {0x1A, 0x05, 0x68, 0xAC}}});
}

// Like the first method of simple_class but with one more byte in front of the return, on which
// vellox ends in its fatal error.
std::vector<uint8_t> broken_class(const std::string& name) {
    return ClassImage().build(0x0021, name, {{public_static, "run", "()V", {0xCB, op_return}}});
}

// Owns the image of a result, which is released with free() and not delete. The outcomes without
// an image leave the pointer null, which free() accepts.
struct Rewrite {
    explicit Rewrite(RewriteResult r) : result(r) {}
    ~Rewrite() { std::free(result.image); }
    // A copy would free the same image twice.
    Rewrite(const Rewrite&) = delete;
    RewriteResult result;
};

// Hands the bytes to the rewriter, which takes a pointer and a 32-bit length. The caller has to
// free the image of the result, as the Rewrite guard does.
RewriteResult rewrite(ClassRewriter& rewriter, const char* name, const std::vector<uint8_t>& image,
                      bool boot = false) {
    return rewriter.rewrite(name, image.data(), int32_t(image.size()), boot);
}

// What vellox allocated for a call that ends in a fatal error is never
// released: the guard leaves the library by a jump. The leak checker is told
// to let those blocks be.
RewriteResult rewrite_failing(ClassRewriter& rewriter, const char* name,
                              const std::vector<uint8_t>& image) {
#if defined(__SANITIZE_ADDRESS__)
    // Acts until the function returns and for this thread alone, so leaks from rewrites on other
    // threads are still reported.
    __lsan::ScopedDisabler lost_by_design;
#endif
    return rewrite(rewriter, name, image);
}

// Names stand as plain bytes in the constant pool, so a search finds them without parsing. The
// length is passed on because the image is full of zero bytes. The image must not be null.
bool holds_text(const RewriteResult& result, const char* text) {
    std::string bytes(reinterpret_cast<const char*>(result.image), size_t(result.length));
    return bytes.find(text) != std::string::npos;
}

TEST(ClassRewriter, AClassIsRewrittenAndRecordedWithItsMethods) {
    ClassRegistry registry;
    ClassRewriter rewriter(registry, test_trackers);
    std::vector<uint8_t> image = simple_class("t/Simple");
    Rewrite done(rewrite(rewriter, "t/Simple", image));

    // Fatal, like the check below it, because the image is read further down.
    ASSERT_EQ(done.result.outcome, RewriteOutcome::rewritten);
    ASSERT_NE(done.result.image, nullptr);
    EXPECT_EQ(done.result.class_number, 1u);
    // The added calls and the names they refer to make the class file longer.
    EXPECT_GT(done.result.length, int32_t(image.size()));
    EXPECT_EQ(std::memcmp(done.result.image, "\xCA\xFE\xBA\xBE", 4), 0);
    EXPECT_TRUE(holds_text(done.result, "vellox/agent/Tracker"));
    EXPECT_TRUE(holds_text(done.result, "methodEntry"));
    EXPECT_FALSE(holds_text(done.result, "objectInit"));

    ClassRecord* record = registry.find(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->class_name, "t/Simple");
    // The records keep the methods in the order of the class file, which is what ties a method
    // number to its name.
    EXPECT_EQ(record->method_names, (std::vector<std::string>{"run", "twice"}));
    EXPECT_EQ(record->method_descriptors, (std::vector<std::string>{"()V", "(I)I"}));
    EXPECT_EQ(rewriter.stats().seen, 1u);
    EXPECT_EQ(rewriter.stats().rewritten, 1u);
    EXPECT_EQ(rewriter.stats().vellox_calls, 1u);
}

TEST(ClassRewriter, AClassWithoutANameFromTheVmIsNamedFromItsImage) {
    ClassRegistry registry;
    ClassRewriter rewriter(registry, test_trackers);
    // With a null name the record can take its name from the class file alone.
    Rewrite done(rewrite(rewriter, nullptr, simple_class("t/Nameless")));
    ASSERT_EQ(done.result.outcome, RewriteOutcome::rewritten);
    EXPECT_EQ(registry.find(1)->class_name, "t/Nameless");
}

TEST(ClassRewriter, TheTrackerClassAndItsCountingClassArePassedThrough) {
    struct Case {
        const char* name;
        PassReason reason;
    };
    for (Case one : {Case{"vellox/agent/Tracker", PassReason::tracker_class},
                     Case{"jdk/internal/misc/Unsafe", PassReason::counting_class}}) {
        // New for each of the two classes, so the counts below cover exactly the two attempts of
        // the inner loop.
        ClassRegistry registry;
        ClassRewriter rewriter(registry, test_trackers);
        // Named by the VM, and named only in the image.
        for (const char* name : {one.name, static_cast<const char*>(nullptr)}) {
            Rewrite done(rewrite(rewriter, name, simple_class(one.name)));
            EXPECT_EQ(done.result.outcome, RewriteOutcome::passed_through) << one.name;
            EXPECT_EQ(done.result.reason, one.reason) << one.name;
            EXPECT_EQ(done.result.image, nullptr);
        }
        // The counts are indexed by the reason's integer value. One attempt had the name from the
        // VM and one had it from the image alone, and both must be recognized.
        EXPECT_EQ(rewriter.stats().passed[int(one.reason)], 2u);
        EXPECT_EQ(rewriter.stats().vellox_calls, 0u);
        // A class that is passed through does not use up a class number.
        EXPECT_EQ(registry.highest_class_number(), 0u);
    }
}

TEST(ClassRewriter, AClassWithADynamicConstantIsRewritten) {
    ClassRegistry registry;
    ClassRewriter rewriter(registry, test_trackers);
    ClassImage image;
    // Must come before build(), which writes the pool as it is at that time.
    image.dynamic_constant();
    std::vector<uint8_t> bytes = image.build(0x0021, "t/Condy", {{public_static, "run", "()V", {op_return}}});
    Rewrite done(rewrite(rewriter, "t/Condy", bytes));
    EXPECT_EQ(done.result.outcome, RewriteOutcome::rewritten);
    EXPECT_EQ(done.result.class_number, 1u);
    ASSERT_NE(registry.find(1), nullptr);
    EXPECT_EQ(registry.find(1)->method_names, std::vector<std::string>{"run"});
    // The constant is no reason to keep the class away from vellox.
    EXPECT_EQ(rewriter.stats().passed_through(), 0u);
}

TEST(ClassRewriter, AModuleInfoIsUnchanged) {
    ClassRegistry registry;
    ClassRewriter rewriter(registry, test_trackers);
    ClassImage image;
    image.module_entries();
    std::vector<uint8_t> bytes = image.build(0x8000, "module-info", {});
    // Defined through a class loader, a module-info comes without a name.
    Rewrite done(rewrite(rewriter, nullptr, bytes));
    EXPECT_EQ(done.result.outcome, RewriteOutcome::unchanged);
    EXPECT_EQ(done.result.image, nullptr);
    EXPECT_EQ(rewriter.stats().unchanged, 1u);
    // Unchanged and passed through are counted separately: this class went through the rewriter
    // normally and had nothing to track.
    EXPECT_EQ(rewriter.stats().passed_through(), 0u);
    EXPECT_EQ(registry.find(1), nullptr);
}

TEST(ClassRewriter, NotAClassFileIsPassedThroughAsMalformed) {
    ClassRegistry registry;
    ClassRewriter rewriter(registry, test_trackers);
    std::vector<uint8_t> junk{'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(rewrite(rewriter, "t/Junk", junk).reason, PassReason::malformed);
    // A null image of length 0 gets the same reason as junk and is not read.
    EXPECT_EQ(rewriter.rewrite("t/Nothing", nullptr, 0, false).reason, PassReason::malformed);
}

TEST(ClassRewriter, AnInterfaceIsLeftUnchanged) {
    ClassRegistry registry;
    ClassRewriter rewriter(registry, test_trackers);
    // An interface without methods has nothing to track, so no image is returned and no record is
    // published.
    std::vector<uint8_t> image = ClassImage().build(0x0601, "t/Shape", {});
    Rewrite done(rewrite(rewriter, "t/Shape", image));
    EXPECT_EQ(done.result.outcome, RewriteOutcome::unchanged);
    EXPECT_EQ(done.result.image, nullptr);
    EXPECT_EQ(registry.find(1), nullptr);
    EXPECT_EQ(rewriter.stats().unchanged, 1u);
}

TEST(ClassRewriter, BootClassesGetTheRulesOfSystemClasses) {
    // vellox leaves a system class's static initializer alone, so a boot
    // class with nothing else has nothing to track; an application class
    // with the same bytes is rewritten.
    ClassRegistry registry;
    ClassRewriter rewriter(registry, test_trackers);
    std::vector<uint8_t> image =
        ClassImage().build(0x0021, "t/Init", {{0x0008, "<clinit>", "()V", {op_return}}});
    // Name and bytes are the same in both calls. Just the last argument differs, so it alone
    // decides between unchanged and rewritten.
    Rewrite boot(rewrite(rewriter, "t/Init", image, true));
    Rewrite application(rewrite(rewriter, "t/Init", image, false));
    EXPECT_EQ(boot.result.outcome, RewriteOutcome::unchanged);
    EXPECT_EQ(application.result.outcome, RewriteOutcome::rewritten);
}

TEST(ClassRewriter, AFatalErrorOfVelloxFailsOnlyThatClass) {
    ClassRegistry registry;
    ClassRewriter rewriter(registry, test_trackers);
    Rewrite failed(rewrite_failing(rewriter, "t/Broken", broken_class("t/Broken")));
    EXPECT_EQ(failed.result.outcome, RewriteOutcome::failed);
    EXPECT_EQ(failed.result.image, nullptr);
    // The failed class was given number 1 but its record is not published, so the number remains a
    // hole.
    EXPECT_EQ(registry.find(1), nullptr);
    EXPECT_EQ(rewriter.stats().failed, 1u);

    // The guard is ready again for the next class on the same thread.
    Rewrite next(rewrite(rewriter, "t/Simple", simple_class("t/Simple")));
    EXPECT_EQ(next.result.outcome, RewriteOutcome::rewritten);
    // Number 2 and not 1: a number spent on a failed class is not handed out again.
    ASSERT_NE(registry.find(2), nullptr);
    EXPECT_EQ(registry.find(2)->class_name, "t/Simple");
}

TEST(ClassRewriter, TheFiltersLeaveAClassAloneBeforeVelloxSeesIt) {
    ClassFilter filter;
    filter.include = {"app/**"};
    filter.exclude = {"app/Skipped"};
    ClassRegistry registry;
    ClassRewriter rewriter(registry, test_trackers, filter);
    const struct {
        const char* vm_name;  // null: the VM gave none, the name is in the image
        const char* image_name;
        RewriteOutcome outcome;
    } cases[] = {
        {"app/Kept", "app/Kept", RewriteOutcome::rewritten},
        {"app/Skipped", "app/Skipped", RewriteOutcome::filtered},
        {"lib/Other", "lib/Other", RewriteOutcome::filtered},
        {nullptr, "lib/Nameless", RewriteOutcome::filtered},
        {nullptr, "app/sub/Nameless", RewriteOutcome::rewritten},
    };
    for (const auto& c : cases) {
        Rewrite done(rewrite(rewriter, c.vm_name, simple_class(c.image_name)));
        EXPECT_EQ(done.result.outcome, c.outcome) << c.image_name;
        // Checks both directions: a rewritten class has an image and a filtered one has none.
        EXPECT_EQ(done.result.image != nullptr, c.outcome == RewriteOutcome::rewritten) << c.image_name;
    }
    // Asks by name alone, without an image. A true answer also counts the class as seen and
    // filtered, a false one counts nothing.
    EXPECT_TRUE(rewriter.filter_out("lib/Loaded"));
    EXPECT_FALSE(rewriter.filter_out("app/Loaded"));
    const RewriteStats& stats = rewriter.stats();
    // Five classes came through rewrite() and lib/Loaded was counted by filter_out, which makes 6.
    // Filtered are app/Skipped, lib/Other, lib/Nameless and lib/Loaded; the two others were
    // rewritten. app/Loaded is not included, since it was let through.
    EXPECT_EQ(stats.seen, 6u);
    EXPECT_EQ(stats.filtered, 4u);
    EXPECT_EQ(stats.rewritten, 2u);
    // Only the nameless class left alone went as far as vellox_classname.
    EXPECT_EQ(stats.vellox_calls, 2u);
    // Filtered classes take no number, so the two rewritten ones have 1 and 2.
    EXPECT_EQ(registry.highest_class_number(), 2u);
}

TEST(ClassRewriter, ObjectIsRewrittenForTheObjectTrackerWhateverTheFilters) {
    ClassFilter filter;
    filter.include = {"app/**"};
    // A copy, so that the object tracker is named for this one rewriter.
    TrackerNames with_objects = test_trackers;
    with_objects.object_init = "objectInit";
    ClassRegistry registry;
    ClassRewriter counting_objects(registry, with_objects, filter);
    ClassRewriter counting_calls(registry, test_trackers, filter);
    EXPECT_FALSE(counting_objects.filter_out("java/lang/Object"));
    EXPECT_TRUE(counting_calls.filter_out("java/lang/Object"));
}

TEST(ClassRewriter, AClassRewrittenAgainKeepsItsNumberAndRecord) {
    ClassRegistry registry;
    ClassRewriter rewriter(registry, test_trackers);
    std::vector<uint8_t> image = simple_class("t/Again");
    Rewrite first(rewrite(rewriter, "t/Again", image));
    ASSERT_EQ(first.result.outcome, RewriteOutcome::rewritten);
    const ClassRecord* record = registry.find(first.result.class_number);
    // The last argument is the number the class already has. With it the rewriter takes no new
    // number and publishes no second record.
    Rewrite again(rewriter.rewrite("t/Again", image.data(), int32_t(image.size()), false,
                                   first.result.class_number));
    ASSERT_EQ(again.result.outcome, RewriteOutcome::rewritten);
    EXPECT_EQ(again.result.class_number, first.result.class_number);
    ASSERT_EQ(again.result.length, first.result.length);
    // The class number is part of the inserted code, so keeping it is what makes both results
    // equal byte for byte.
    EXPECT_EQ(std::memcmp(again.result.image, first.result.image, size_t(first.result.length)), 0);
    // Compares addresses: it must be the same record and not an equal one, because its counters go
    // on being used.
    EXPECT_EQ(registry.find(first.result.class_number), record);
    EXPECT_EQ(registry.highest_class_number(), 1u);
    // Still 1: a repeat within the same count does not raise the statistics.
    EXPECT_EQ(rewriter.stats().seen, 1u);
    EXPECT_EQ(rewriter.stats().rewritten, 1u);
}

// A later count: the class comes again, as the VM rebuilds it (here a
// class file with another method), and is rewritten from the class file
// the first count kept, under its number, counted once in the new count,
// and left alone where that count's filters say so.
TEST(ClassRewriter, ALaterCountRewritesAClassFromTheClassFileFirstSeen) {
    ClassRegistry registry;
    // The last argument asks for the class file to be kept in the record, which the later counts
    // below depend on.
    ClassRewriter first_count(registry, test_trackers, {}, true);
    std::vector<uint8_t> image = simple_class("t/Again");
    Rewrite first(rewrite(first_count, "t/Again", image));
    ASSERT_EQ(first.result.outcome, RewriteOutcome::rewritten);
    ClassRecord* record = registry.find(first.result.class_number);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->original_image, image);

    // Differs from the first class file in its one method, other, so the result shows which of the
    // two files was used.
    std::vector<uint8_t> offered_now = ClassImage().build(0x0021, "t/Again", {{public_static, "other", "()V", {op_return}}});
    registry.begin_count();
    // Each count has its own rewriter with statistics starting from zero, while registry and
    // records are shared. That is why seen is 1 again below.
    ClassRewriter later_count(registry, test_trackers, {}, true);
    Rewrite again(later_count.rewrite("t/Again", offered_now.data(), int32_t(offered_now.size()), false,
                                      first.result.class_number));
    ASSERT_EQ(again.result.outcome, RewriteOutcome::rewritten);
    EXPECT_EQ(again.result.class_number, first.result.class_number);
    // Equal to the first result, although the bytes handed in were different: the input was the
    // kept file.
    ASSERT_EQ(again.result.length, first.result.length);
    EXPECT_EQ(std::memcmp(again.result.image, first.result.image, size_t(first.result.length)), 0);
    EXPECT_FALSE(holds_text(again.result, "other"));
    EXPECT_EQ(registry.find(first.result.class_number), record);
    // The record still lists the methods of the first file, so the method numbers in the rewritten
    // code keep their meaning.
    EXPECT_EQ(record->method_names, (std::vector<std::string>{"run", "twice"}));
    EXPECT_EQ(registry.highest_class_number(), 1u);
    // Rewriting has selected the record for this count, which begin_count had cleared.
    EXPECT_TRUE(registry.selected(*record));
    EXPECT_EQ(later_count.stats().seen, 1u);
    EXPECT_EQ(later_count.stats().rewritten, 1u);
    // Once more in the same count (retransformed by the program), not counted again.
    Rewrite third(later_count.rewrite("t/Again", offered_now.data(), int32_t(offered_now.size()), false,
                                      first.result.class_number));
    EXPECT_EQ(third.result.outcome, RewriteOutcome::rewritten);
    EXPECT_EQ(later_count.stats().seen, 1u);
    EXPECT_EQ(later_count.stats().rewritten, 1u);

    // A class whose kept file the VM refused goes by what the VM offers.
    record->original_image_refused.store(true);
    // Starts another count, so the class is again new to the rewriter below.
    registry.begin_count();
    ClassRewriter refused_count(registry, test_trackers, {}, true);
    Rewrite offered(refused_count.rewrite("t/Again", offered_now.data(), int32_t(offered_now.size()), false,
                                          first.result.class_number));
    ASSERT_EQ(offered.result.outcome, RewriteOutcome::rewritten);
    // The method other exists in the offered file alone, so its name proves that the kept file was
    // not used.
    EXPECT_TRUE(holds_text(offered.result, "other"));

    ClassFilter elsewhere;
    // The pattern does not match t/Again. A class that already has a number and a record gets no
    // exemption from the filters of a new count.
    elsewhere.include = {"u/**"};
    registry.begin_count();
    ClassRewriter filtered_count(registry, test_trackers, elsewhere, true);
    Rewrite left(filtered_count.rewrite("t/Again", offered_now.data(), int32_t(offered_now.size()), false,
                                        first.result.class_number));
    EXPECT_EQ(left.result.outcome, RewriteOutcome::filtered);
    EXPECT_EQ(filtered_count.stats().filtered, 1u);
    // The record stays in the registry for later counts but is not part of this one.
    EXPECT_FALSE(registry.selected(*record));
}

TEST(ClassRewriter, ARecordKeepsItsClassFileOnlyWhenAsked) {
    ClassRegistry registry;
    // The argument for keeping class files is left out here, and its default must be not to keep
    // them, which saves their memory.
    ClassRewriter rewriter(registry, test_trackers);
    Rewrite done(rewrite(rewriter, "t/Simple", simple_class("t/Simple")));
    ASSERT_NE(registry.find(1), nullptr);
    EXPECT_TRUE(registry.find(1)->original_image.empty());
}

TEST(ClassRewriter, ManyThreadsRewriteAtOnce) {
    ClassRegistry registry;
    ClassRewriter rewriter(registry, test_trackers);
    // 8 threads times 150 classes make 1200 rewrites. Every tenth round adds a failing class, 15
    // in each thread and 120 in all.
    constexpr int threads = 8, classes = 150;
    // Both images are shared by all threads and only read, so they need no lock.
    std::vector<uint8_t> good = simple_class("t/Simple");
    std::vector<uint8_t> bad = broken_class("t/Broken");
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < classes; ++i) {
                Rewrite one(rewrite(rewriter, "t/Simple", good));
                EXPECT_EQ(one.result.outcome, RewriteOutcome::rewritten);
                // Failures are mixed in between good classes, so a jump out of vellox on one
                // thread must disturb neither the other threads nor the next class on its own
                // thread.
                if (i % 10 == 0) {
                    Rewrite failed(rewrite_failing(rewriter, "t/Broken", bad));
                    EXPECT_EQ(failed.result.outcome, RewriteOutcome::failed);
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(rewriter.stats().rewritten, uint64_t(threads * classes));
    EXPECT_EQ(rewriter.stats().failed, uint64_t(threads * classes / 10));
    std::set<uint32_t> numbers;
    // The failed classes have used up numbers but left no records, so the list holds good classes
    // alone and their numbers have gaps.
    for (const ClassRecord* record : registry.records()) {
        EXPECT_EQ(record->class_name, "t/Simple");
        EXPECT_EQ(record->method_count(), 2u);
        numbers.insert(record->class_number);
    }
    // A set drops repeated values, so 1200 entries mean that no two classes were given the same
    // number and that no record was lost.
    EXPECT_EQ(numbers.size(), size_t(threads * classes));
}

}  // namespace
}  // namespace vellox_agent
