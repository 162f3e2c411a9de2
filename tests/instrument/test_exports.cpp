// The export vellox(): its argument tests and their order, the early return
// for an empty image, the fatal-error path with and without a handler, and
// what a call hands back.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "class_builder.h"
#include "class_reader.h"
#include "fatal_trap.h"
#include "vellox.h"
#include "vellox_call.h"

namespace vlxtest {
namespace {

// A class with one method that every tracker set rewrites.
Bytes simple_class() {
    ClassBuilder b("demo/Simple");
    b.add_method(acc_public | acc_static, "run", "()V", make_code(Bytecode().op(op::return_), 0, 0));
    return b.build();
}

// All nineteen arguments of one call, valid unless a case spoils them.
struct ExportArgs {
    Bytes image = simple_class();
    uint32_t class_number = 7;
    const char* class_name = nullptr;
    const uint8_t* file_image = nullptr;  // image.data() unless spoiled
    // The flag is separate because null is itself a value that cases pass: without it,
    // set_image(nullptr) could not be told from a pointer nobody has set.
    bool image_spoiled = false;
    int32_t file_len = -2;                // image.size() unless spoiled
    // Needed for the same reason as image_spoiled: a case may ask for any int32_t, INT32_MIN
    // included, so no length is left over to mean "not set".
    bool length_spoiled = false;
    int32_t system_class = 0;
    TrackerNames trackers;
    // When false, call() passes null instead of the address of its own image slot. pass_length_out
    // does the same for the length.
    bool pass_image_out = true;
    bool pass_length_out = true;
    // The default handler belongs with the catch_fatal around the library call. The death tests
    // replace it and therefore run call() in a child process.
    FatalHandler handler = trap_fatal;

    // Only the pointer is kept, so the bytes behind it must outlive the call. The length is left
    // alone and still follows image.size() unless set_length is used too.
    void set_image(const uint8_t* image_pointer) {
        file_image = image_pointer;
        image_spoiled = true;
    }
    void set_length(int32_t length) {
        file_len = length;
        length_spoiled = true;
    }
};

// The sentinel stored in the outputs before the call, to see whether the
// library wrote them.
uint8_t sentinel_byte;
// The address of a real object can equal neither null nor a block the library allocates, so an
// untouched output stays recognisable.
uint8_t* const sentinel_image = &sentinel_byte;
// Negative, so it cannot be mistaken for the length of an image or for the 0 that goes with no
// image.
constexpr int32_t sentinel_length = -12345;

// What one call left behind: the fatal report and the two outputs, which start as sentinels.
// call() frees the image block itself, so a test has nothing to release.
struct Outcome {
    FatalReport fatal;
    uint8_t* image = sentinel_image;
    int32_t length = sentinel_length;
};

// Runs vellox once with the arguments in a. The returned image is null if the library stored null.
// It is the sentinel both when nothing was stored and when a block was handed back and freed here.
// The length is passed on as the library left it.
Outcome call(ExportArgs& a) {
    static Outcome outcome;  // static: it must survive the jump out of the library
    // The static object still holds the previous call's results, so both sentinels and the report
    // must be restored before each call.
    outcome = Outcome{};
    // The defaults are read from a.image only now, so pointer and length describe the same bytes
    // unless a case has replaced one of them.
    const uint8_t* image = a.image_spoiled ? a.file_image : a.image.data();
    int32_t length = a.length_spoiled ? a.file_len : int32_t(a.image.size());
    const TrackerNames& t = a.trackers;
    outcome.fatal = catch_fatal([&] {
        // The two output addresses point into the static outcome, which is still valid after a
        // jump out of vellox. The last argument is null in each call made from here.
        vellox(a.class_number, a.class_name, image, length, a.system_class, t.tclass_name,
               t.tclass_sig, t.call_name, t.call_sig, t.return_name, t.return_sig,
               t.obj_init_name, t.obj_init_sig, t.newarray_name, t.newarray_sig,
               a.pass_image_out ? &outcome.image : nullptr,
               a.pass_length_out ? &outcome.length : nullptr, a.handler, nullptr);
    });
    // Work on a copy from here on, so that the freed pointer can be replaced in what the caller
    // receives.
    Outcome result = outcome;
    // Three states are possible: the sentinel (never written), null (written, no image) and a
    // block to release. Only the last may go to free(), since the sentinel is the address of a
    // static byte.
    if (result.image != sentinel_image && result.image) {
        free(result.image);
        result.image = sentinel_image;  // freed; only its length is still of interest
    }
    return result;
}

using Spoil = void (*)(ExportArgs&);

// One way of breaking one argument test, numbered as the tests are made.
struct ArgumentCase {
    const char* what;
    int test;  // 1 to 12, the order in which vellox tests its arguments
    // A plain function pointer, which a lambda converts to only if it captures nothing. The cases
    // therefore work on the ExportArgs they are given and on static data.
    Spoil spoil;
    const char* message;
};

// Several cases may share a test number. They differ in how the value is wrong: "(II)V " with a
// trailing blank passes a comparison of the first five characters and fails only a comparison of
// the whole text. For tclass_sig, "" already lacks the leading L (test 7), while "L" has it and
// lacks the closing semicolon (test 8).
const ArgumentCase argument_cases[] = {
    {"no pnew_file_image", 1, [](ExportArgs& a) { a.pass_image_out = false; }, "pnew_file_image==NULL"},
    {"no pnew_file_len", 2, [](ExportArgs& a) { a.pass_length_out = false; }, "pnew_file_len==NULL"},
    {"no file_image", 3, [](ExportArgs& a) { a.set_image(nullptr); }, "file_image == NULL"},
    {"negative file_len", 4, [](ExportArgs& a) { a.set_length(-1); }, "file_len < 0"},
    {"most negative file_len", 4, [](ExportArgs& a) { a.set_length(INT32_MIN); }, "file_len < 0"},
    {"system_class 2", 5, [](ExportArgs& a) { a.system_class = 2; }, "system_class is not 0 or 1"},
    {"system_class -1", 5, [](ExportArgs& a) { a.system_class = -1; }, "system_class is not 0 or 1"},
    {"no tclass_name", 6, [](ExportArgs& a) { a.trackers.tclass_name = nullptr; }, "tclass_name == NULL"},
    {"no tclass_sig", 7, [](ExportArgs& a) { a.trackers.tclass_sig = nullptr; },
     "tclass_sig is not a valid class signature"},
    {"empty tclass_sig", 7, [](ExportArgs& a) { a.trackers.tclass_sig = ""; },
     "tclass_sig is not a valid class signature"},
    {"tclass_sig without L", 7, [](ExportArgs& a) { a.trackers.tclass_sig = "vellox/Tracker;"; },
     "tclass_sig is not a valid class signature"},
    {"tclass_sig the letter L", 8, [](ExportArgs& a) { a.trackers.tclass_sig = "L"; },
     "tclass_sig is not a valid class signature"},
    {"tclass_sig without ;", 8, [](ExportArgs& a) { a.trackers.tclass_sig = "Lvellox/Tracker"; },
     "tclass_sig is not a valid class signature"},
    {"no call_sig", 9, [](ExportArgs& a) { a.trackers.call_sig = nullptr; }, "call_sig is not (II)V"},
    {"call_sig with a blank", 9, [](ExportArgs& a) { a.trackers.call_sig = "(II)V "; }, "call_sig is not (II)V"},
    {"call_sig (I)V", 9, [](ExportArgs& a) { a.trackers.call_sig = "(I)V"; }, "call_sig is not (II)V"},
    {"no return_sig", 10, [](ExportArgs& a) { a.trackers.return_sig = nullptr; }, "return_sig is not (II)V"},
    {"return_sig (II)I", 10, [](ExportArgs& a) { a.trackers.return_sig = "(II)I"; }, "return_sig is not (II)V"},
    {"no obj_init_sig", 11, [](ExportArgs& a) { a.trackers.obj_init_sig = nullptr; },
     "obj_init_sig is not (Ljava/lang/Object;)V"},
    {"obj_init_sig with a blank", 11, [](ExportArgs& a) { a.trackers.obj_init_sig = "(Ljava/lang/Object;)V "; },
     "obj_init_sig is not (Ljava/lang/Object;)V"},
    {"no newarray_sig", 12, [](ExportArgs& a) { a.trackers.newarray_sig = nullptr; },
     "newarray_sig is not (Ljava/lang/Object;)V"},
    {"newarray_sig (II)V", 12, [](ExportArgs& a) { a.trackers.newarray_sig = "(II)V"; },
     "newarray_sig is not (Ljava/lang/Object;)V"},
};

// Breaks one argument at a time in an otherwise valid call and checks the message, the source
// location and the state of both outputs.
TEST(VelloxArguments, EachFailedTestReportsItsMessageAndLocation) {
    for (const ArgumentCase& c : argument_cases) {
        SCOPED_TRACE(c.what);
        ExportArgs args;
        c.spoil(args);
        Outcome outcome = call(args);
        // An assertion that ends the test, because the message and location below mean nothing if
        // no fatal error was raised.
        ASSERT_TRUE(outcome.fatal.raised);
        EXPECT_EQ(outcome.fatal.message, c.message);
        // Only the last part of the path is compared, since the directory in front of it depends
        // on how the library was built.
        EXPECT_EQ(base_name(outcome.fatal.file), "vellox.cpp");
        EXPECT_GT(outcome.fatal.line, 0);
        // For example, a null file_image is test 3: by then both output pointers have passed tests
        // 1 and 2 and can be written through.
        if (c.test >= 3) {
            // The outputs are defined before the first test that may end the
            // call quietly, so they hold null and 0 here.
            EXPECT_EQ(outcome.image, nullptr);
            EXPECT_EQ(outcome.length, 0);
        } else {
            // Tests 1 and 2 look at the output pointers themselves. With pnew_file_image null, the
            // length must still be -12345, which shows that nothing is stored before both pointers
            // are known to be there.
            EXPECT_EQ(outcome.image, sentinel_image);
            EXPECT_EQ(outcome.length, sentinel_length);
        }
    }
}

// Finds a case by its text, compared by content. The reference points into the static table and
// stays valid.
const ArgumentCase& argument_case(std::string_view what) {
    for (const ArgumentCase& c : argument_cases)
        if (what == c.what) return c;
    // A name that is not in the table is a mistake in the test itself, so the process ends here
    // instead of going on with some other case.
    abort();
}

// Runs one case on fresh arguments and keeps only the report, for tests that compare two reports
// with each other.
FatalReport report_of(const ArgumentCase& c) {
    ExportArgs args;
    c.spoil(args);
    return call(args).fatal;
}

// Tests 7 and 8 share one message, so only the reported line can show which of them failed. "" is
// stopped at the first letter; "L" gets past it and is stopped at the last.
TEST(VelloxArguments, BothEndsOfTheTrackerSignatureAreSeparateChecks) {
    FatalReport first_letter = report_of(argument_case("empty tclass_sig"));
    FatalReport last_letter = report_of(argument_case("tclass_sig the letter L"));
    ASSERT_TRUE(first_letter.raised && last_letter.raised);
    EXPECT_EQ(first_letter.message, last_letter.message);
    EXPECT_NE(first_letter.line, last_letter.line);
}

// Pins the order of the tests. The case "system_class 2" is test 5, so tests 6 to 12 are broken as
// well, and the report must still be the one that test 5 gives alone.
TEST(VelloxArguments, OnlyTheFirstFailedTestIsReported) {
    for (const ArgumentCase& c : argument_cases) {
        SCOPED_TRACE(c.what);
        // The report with nothing else broken is the yardstick for the combined call below.
        FatalReport alone = report_of(c);
        // Break every later test as well (the later ones first, so that the
        // case's own spoil wins where two tests look at one argument).
        ExportArgs args;
        // Counts down from 12 to the test just after the case's own. For a case of test 12 the
        // loop does not run at all.
        for (int later = 12; later > c.test; --later)
            for (const ArgumentCase& other : argument_cases)
                if (other.test == later) {
                    // The first case listed for a number is enough to break that test. For test 4
                    // this is the length -1 and not 0, so the early return for an empty image
                    // plays no part.
                    other.spoil(args);
                    break;
                }
        // This must come last. For "empty tclass_sig" (test 7) the loop has already stored "L" for
        // test 8; if that stayed, test 7 would pass and test 8 would report from another line.
        c.spoil(args);
        FatalReport together = call(args).fatal;
        ASSERT_TRUE(together.raised);
        EXPECT_EQ(together.message, alone.message);
        // The message alone would not do, because tests 7 and 8 use the same text.
        EXPECT_EQ(together.line, alone.line);
    }
}

// The counterpart of the failing table: values that look odd but must raise no fatal error. "L;"
// is the shortest text that passes both signature tests, with its first and last letters in place
// and nothing between. Only the absence of an error is asked for, not what is handed back.
TEST(VelloxArguments, UnusedDescriptorsAndMinimalSignaturesAreAccepted) {
    const struct {
        const char* what;
        Spoil change;
    } accepted[] = {
        {"tracker names off, descriptors null",
         [](ExportArgs& a) {
             // With class_only() the four descriptors have no tracker to describe, so null must be
             // accepted here although it is an error for the default trackers.
             a.trackers = TrackerNames::class_only();
             a.trackers.call_sig = a.trackers.return_sig = nullptr;
             a.trackers.obj_init_sig = a.trackers.newarray_sig = nullptr;
         }},
        {"tracker names off, descriptors wrong",
         [](ExportArgs& a) {
             a.trackers = TrackerNames::class_only();
             // The same with texts that are present but wrong, which shows that unused descriptors
             // are not compared either.
             a.trackers.call_sig = a.trackers.return_sig = "junk";
             a.trackers.obj_init_sig = a.trackers.newarray_sig = "(II)V";
         }},
        {"tclass_sig L;", [](ExportArgs& a) { a.trackers.tclass_sig = "L;"; }},
        {"tracker class name not examined", [](ExportArgs& a) { a.trackers.tclass_name = ""; }},
        {"system_class 1", [](ExportArgs& a) { a.system_class = 1; }},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.what);
        ExportArgs args;
        c.change(args);
        Outcome outcome = call(args);
        EXPECT_FALSE(outcome.fatal.raised) << outcome.fatal.message;
    }
}

// A length of 0 ends the call quietly, but only after the two output pointers have been tested.
// The last two cases show that those errors still come first.
TEST(VelloxArguments, EmptyImageReturnsBeforeTheOtherTests) {
    const struct {
        const char* what;
        Spoil spoil;
        const char* message;  // null: no error
    } cases[] = {
        {"null image", [](ExportArgs& a) { a.set_image(nullptr); }, nullptr},
        {"every later argument wrong",
         [](ExportArgs& a) {
             // Each of these values would fail a test of its own (3, 5, 6, 7, 9 and 12) if the
             // call got that far, so a quiet return proves that none of them was reached.
             a.set_image(nullptr);
             a.system_class = 9;
             a.trackers.tclass_name = nullptr;
             a.trackers.tclass_sig = "x";
             a.trackers.call_sig = a.trackers.newarray_sig = nullptr;
         },
         nullptr},
        {"no pnew_file_len", [](ExportArgs& a) { a.pass_length_out = false; }, "pnew_file_len==NULL"},
        {"no pnew_file_image", [](ExportArgs& a) { a.pass_image_out = false; }, "pnew_file_image==NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExportArgs args;
        // Set before the spoil runs. None of the cases changes the length again, so it is 0 in
        // each call.
        args.set_length(0);
        c.spoil(args);
        Outcome outcome = call(args);
        if (c.message) {
            ASSERT_TRUE(outcome.fatal.raised);
            EXPECT_EQ(outcome.fatal.message, c.message);
        } else {
            EXPECT_FALSE(outcome.fatal.raised) << outcome.fatal.message;
            // Null and 0 instead of the sentinels: the outputs are written even when there is
            // nothing to do, so a caller may read them after the early return.
            EXPECT_EQ(outcome.image, nullptr);
            EXPECT_EQ(outcome.length, 0);
        }
    }
}

// Appended texts carry their length in a u2 of the constant pool.
TEST(VelloxArguments, TextsLongerThan65535BytesAreRefusedByName) {
    // One byte more than a u2 can count. It is static so that the lambdas below can use it without
    // a capture, which would keep them from converting to Spoil, and so that the pointers stay
    // valid during the calls.
    static const std::string too_long(65536, 'x');
    const struct {
        const char* argument;
        Spoil spoil;
    } cases[] = {
        {"tclass_name", [](ExportArgs& a) { a.trackers.tclass_name = too_long.c_str(); }},
        {"call_name", [](ExportArgs& a) { a.trackers.call_name = too_long.c_str(); }},
        {"return_name", [](ExportArgs& a) { a.trackers.return_name = too_long.c_str(); }},
        {"obj_init_name", [](ExportArgs& a) { a.trackers.obj_init_name = too_long.c_str(); }},
        {"newarray_name", [](ExportArgs& a) { a.trackers.newarray_name = too_long.c_str(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        ExportArgs args;
        c.spoil(args);
        Outcome outcome = call(args);
        ASSERT_TRUE(outcome.fatal.raised);
        // Only the argument's name and the limit are looked for, which leaves the rest of the
        // wording free to change.
        EXPECT_NE(outcome.fatal.message.find(c.argument), std::string::npos) << outcome.fatal.message;
        EXPECT_NE(outcome.fatal.message.find("65535"), std::string::npos) << outcome.fatal.message;
        EXPECT_EQ(outcome.image, nullptr);
    }
}

TEST(VelloxArguments, TextsOf65535BytesAreAppended) {
    // The largest length a u2 can hold, so this is the last text that must still be accepted.
    const std::string longest(65535, 'n');
    // One text of 65535 bytes is already more than 2 * file_len + 512 for any image of up to 32511
    // bytes, and this class is far smaller. The output therefore has to grow, and its contents
    // must survive that.
    TrackerNames trackers;
    trackers.tclass_name = longest.c_str();
    trackers.call_name = longest.c_str();
    // The new pool outgrows the first output buffer of 2 * file_len + 512 bytes.
    RewriteResult result = rewrite(simple_class(), RewriteRequest{3, nullptr, 0, trackers});
    ASSERT_FALSE(result.fatal.raised) << result.fatal.message;
    ASSERT_TRUE(result.handed_back);
    // A negative block_size carries no size to compare, so the check is left out then.
    if (result.block_size >= 0) {
        EXPECT_EQ(result.block_size, result.reported_length);
    }
    auto parsed = parse_class(result.image);
    ASSERT_TRUE(parsed);
    // Index 0 is never a usable constant pool entry, so it can stand for "no such method
    // reference".
    uint16_t call_tracker = parsed->methodref_named(longest);
    ASSERT_NE(call_tracker, 0);
    // Follows the pool by hand: the first index of the method reference leads to a Class entry,
    // and the first index of that leads to the Utf8 with the class name. Both long texts are thus
    // checked, the method's by the lookup above and the class's here.
    const PoolSlot& owner = parsed->pool[parsed->pool[call_tracker].first];
    ASSERT_EQ(owner.tag, tag_class);
    EXPECT_EQ(parsed->pool[owner.first].text, longest);
}

#if defined(_WIN32)
// The C runtime's abort() ends the process with status 3.
const auto aborted = ::testing::ExitedWithCode(3);
#else
// On POSIX systems abort() raises SIGABRT, so the child is ended by a signal and has no exit
// status to compare.
const auto aborted = ::testing::KilledBySignal(SIGABRT);
#endif

#if defined(GTEST_USES_POSIX_RE)
// A macro rather than a constant, so that it joins the neighbouring string literals into one
// pattern. POSIX extended expressions have bracket sets but no \d.
#define VLXTEST_DIGITS "[0-9]+"
#else
// GoogleTest's own simple matcher knows \d but no bracket sets, so the pattern needs this second
// spelling.
#define VLXTEST_DIGITS "\\d+"
#endif

// Unlike trap_fatal, this handler comes back to the library, which is the situation the first
// death test needs.
void print_and_return(const char* message, const char* file, int32_t line) {
    fprintf(stderr, "handler saw <%s> in %s at %d\n", message, file, int(line));
    // abort() need not flush open streams, so the text is pushed out before control returns to the
    // library.
    fflush(stderr);
}

// The handler's line must appear and the process must still abort. If vellox came back, the child
// would reach exit(0), whose status 0 does not match the expected end.
TEST(VelloxFatalDeathTest, ProcessAbortsWhenTheHandlerReturns) {
    EXPECT_EXIT(
        {
            ExportArgs args;
            args.system_class = 5;
            args.handler = print_and_return;
            call(args);
            fprintf(stderr, "vellox returned\n");
            exit(0);
        },
        aborted, "handler saw <system_class is not 0 or 1> in .*vellox\\.cpp at " VLXTEST_DIGITS);
}

// With a null handler the library itself has to print. The leading ^ ties the match to the start
// of the child's error output, so nothing may come before "VLX: ".
TEST(VelloxFatalDeathTest, WithoutHandlerOneLineGoesToStandardError) {
    EXPECT_EXIT(
        {
            ExportArgs args;
            args.set_length(-7);
            args.handler = nullptr;
            call(args);
            exit(0);
        },
        aborted, "^VLX: file_len < 0 \\[.*vellox\\.cpp:" VLXTEST_DIGITS "\\]");
}

TEST(VelloxResult, NewImageIsABlockOfExactlyTheReportedLength) {
    RewriteResult result = rewrite(simple_class());
    ASSERT_FALSE(result.fatal.raised) << result.fatal.message;
    ASSERT_TRUE(result.handed_back);
    EXPECT_EQ(result.reported_length, int32_t(result.image.size()));
    // Where the size of the block is known it must equal the reported length, so a working buffer
    // with an unused tail does not pass.
    if (result.block_size >= 0) {
        EXPECT_EQ(result.block_size, result.reported_length);
    }
    // The length is that of a whole class file, as an independent reader sees it.
    EXPECT_TRUE(parse_class(result.image));
}

TEST(VelloxResult, WrongMagicHandsBackNothingAndCallsNothing) {
    // The first image differs from the magic number in its last bit only (BF for BE), the second
    // has the magic's bytes in reverse order, and the last two end before four bytes are there to
    // compare.
    const Bytes images[] = {
        {0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 52},
        {0xBE, 0xBA, 0xFE, 0xCA, 0, 0, 0, 52},
        {0xCA, 0xFE, 0xBA},
        {0x00},
    };
    for (const Bytes& image : images) {
        SCOPED_TRACE(testing::PrintToString(image));
        RewriteResult result = rewrite(image);
        EXPECT_FALSE(result.fatal.raised) << result.fatal.message;
        EXPECT_FALSE(result.handed_back);
        EXPECT_EQ(result.reported_length, 0);
        // No method list was delivered either, so the refusal comes before any reporting to the
        // caller.
        EXPECT_TRUE(result.method_lists.empty());
    }
}

// 2 * file_len + 512 must fit in 32 signed bits; a longer image is refused
// before anything of it is read or allocated.
TEST(VelloxResult, ImageTooLongForTheOutputBufferIsRefused) {
    // The first value is 1073741568, the smallest that is too long: 2 * 1073741568 + 512 is
    // 2147483648, one more than INT32_MAX. One less would give 2147483646, which fits.
    const int32_t lengths[] = {(INT32_MAX - 512) / 2 + 1, INT32_MAX};
    for (int32_t length : lengths) {
        SCOPED_TRACE(length);
        ExportArgs args;
        // The pointer leads to the small valid class while the length claims over a gigabyte, so a
        // library that trusted the length would read far outside the block.
        args.set_image(args.image.data());
        args.set_length(length);
        Outcome outcome = call(args);
        EXPECT_FALSE(outcome.fatal.raised) << outcome.fatal.message;
        EXPECT_EQ(outcome.image, nullptr);
        EXPECT_EQ(outcome.length, 0);
    }
}

}  // namespace
}  // namespace vlxtest
