// Fatal errors reached from malformed class files, left through the handler
// by longjmp as an agent does: the call releases everything it allocated
// before the handler runs (LeakSanitizer finds no block lost after each
// case), the handler is told what the default line on standard error says,
// and a handler that returns still ends in the abort.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "class_builder.h"
#include "class_reader.h"
#include "fatal_trap.h"
#include "leak_check.h"
#include "vellox.h"
#include "vellox_call.h"

namespace vlxtest {
namespace {

// A StackMapTable body: the frame count, then the frames' bytes.
Bytes frames(uint16_t count, const Bytes& bytes) {
    Bytes body;
    append_u2(body, count);
    append_bytes(body, bytes);
    return body;
}

// static (I)V: iload_0; ifeq T; goto P; P: 8000 newarrays and 16000 nops;
// T: return. With the new-array tracker the arrays grow by 32000 bytes, so
// that the branch no longer reaches T and takes a trampoline at P, behind
// the goto, where its stack map frame stands.
void add_far_branch_method(ClassBuilder& b) {
    Bytecode code;
    code.op(op::iload_0).branch(op::ifeq, 32006).branch(op::goto_, 3);
    for (int i = 0; i < 8000; ++i) code.op(op::newarray).u1(10);
    code.repeat(op::nop, 16000).op(op::return_);
    Code body = make_code(code, 2, 1);
    // P (7): same_frame; T (32007): same_frame_extended, 31999 behind P.
    Bytes table{7, 251};
    append_u2(table, 31999);
    body.attributes.push_back(b.attribute("StackMapTable", frames(2, table)));
    b.add_method(acc_public | acc_static, "far", "(I)V", body);
}

// What stands in the broken method.
enum class Break {
    none,
    pool_tag,      // a constant-pool entry with tag 2, which no version defines
    frame_type,    // a StackMapTable frame of the reserved type 200
    opcode,        // 0xcb, which no instruction has
    wide_opcode,   // wide in front of nop
};

struct BrokenClass {
    Bytes image;
    uint16_t pool_index = 0;  // the broken entry's, for Break::pool_tag
};

// A class with a method `run` that holds the break, behind the far-branch
// method when `after_trampolines` is set.
BrokenClass broken_class(Break what, bool after_trampolines) {
    ClassBuilder b("fatal/Broken");
    BrokenClass broken;
    if (what == Break::pool_tag) broken.pool_index = b.raw_entry(2, {0, 0});
    if (after_trampolines) add_far_branch_method(b);
    Code body;
    switch (what) {
        case Break::none:
        case Break::pool_tag:
            body = make_code(Bytecode().op(op::return_), 1, 1);
            break;
        case Break::frame_type:
            body = make_code(Bytecode().op(op::iconst_0).op(op::pop).op(op::return_), 1, 1);
            body.attributes.push_back(b.attribute("StackMapTable", frames(1, {200})));
            break;
        case Break::opcode:
            body = make_code(Bytecode().op(op::nop).op(op::first_unassigned).op(op::return_), 1, 1);
            break;
        case Break::wide_opcode:
            body = make_code(Bytecode().op(op::nop).op(op::wide).op(op::nop).op(op::return_), 1, 1);
            break;
    }
    b.add_method(acc_public | acc_static, "run", "()V", body);
    broken.image = b.build();
    return broken;
}

// Tracker names so long that the appended pool entries make the new image
// outgrow its first buffer before the methods are reached.
std::string long_name(const char* prefix) { return prefix + std::string(65535 - 16, 'x'); }

RewriteRequest with_long_trackers() {
    static const std::string tclass = long_name("vellox/Tracker");
    static const std::string tsig = "L" + tclass + ";";
    static const std::string call = long_name("onCall");
    static const std::string ret = long_name("onReturn");
    static const std::string newarray = long_name("onNewArray");
    RewriteRequest request;
    request.trackers.tclass_name = tclass.c_str();
    request.trackers.tclass_sig = tsig.c_str();
    request.trackers.call_name = call.c_str();
    request.trackers.return_name = ret.c_str();
    request.trackers.newarray_name = newarray.c_str();
    return request;
}

enum class Export { vellox, classname };

struct FatalCase {
    const char* what;
    Export through;
    Break break_kind;
    bool after_trampolines;
    bool long_trackers;
    const char* message;  // for a pool tag, the prefix in front of the index
    const char* file;
};

const FatalCase fatal_cases[] = {
    {"unknown pool tag", Export::vellox, Break::pool_tag, false, false, "Unknown tag: 2, at ipos ",
     "constant_pool.cpp"},
    {"unknown pool tag, class name", Export::classname, Break::pool_tag, false, false,
     "Unknown tag: 2, at ipos ", "constant_pool.cpp"},
    {"unknown frame type", Export::vellox, Break::frame_type, false, false,
     "Unknown frame type in StackMapTable attribute", "offset_tables.cpp"},
    {"invalid opcode", Export::vellox, Break::opcode, false, false,
     "Invalid opcode supplied to opcode_length()", "instruction_length.h"},
    {"bad opcode behind wide", Export::vellox, Break::wide_opcode, false, false,
     "Invalid opcode supplied to wide opcode", "instruction_length.cpp"},
    {"invalid opcode behind a method with trampolines", Export::vellox, Break::opcode, true, false,
     "Invalid opcode supplied to opcode_length()", "instruction_length.h"},
    {"unknown frame type behind a method with trampolines", Export::vellox, Break::frame_type, true,
     false, "Unknown frame type in StackMapTable attribute", "offset_tables.cpp"},
    {"bad opcode behind wide, trampolines and a grown output", Export::vellox, Break::wide_opcode,
     true, true, "Invalid opcode supplied to wide opcode", "instruction_length.cpp"},
    {"unknown frame type, trampolines and a grown output", Export::vellox, Break::frame_type, true,
     true, "Unknown frame type in StackMapTable attribute", "offset_tables.cpp"},
};

std::string expected_message(const FatalCase& c, const BrokenClass& broken) {
    std::string message = c.message;
    if (c.break_kind == Break::pool_tag) message += std::to_string(broken.pool_index);
    return message;
}

RewriteRequest request_for(const FatalCase& c) { return c.long_trackers ? with_long_trackers() : RewriteRequest{}; }

// What vellox hands back through its output pointers; set to other values
// first, so that a call that sets nothing shows.
struct HandedBack {
    uint8_t* image = reinterpret_cast<uint8_t*>(&image);
    int32_t length = -1;
};

// One call through the export the case names, with the given handler (null
// for the default line); a result that comes back is freed.
void call_export(const FatalCase& c, const Bytes& image, FatalHandler handler, HandedBack* handed) {
    if (c.through == Export::classname) {
        free(vellox_classname(image.data(), int32_t(image.size()), handler));
        return;
    }
    const RewriteRequest request = request_for(c);
    const TrackerNames& t = request.trackers;
    vellox(request.class_number, request.class_name, image.data(), int32_t(image.size()), 0,
           t.tclass_name, t.tclass_sig, t.call_name, t.call_sig, t.return_name, t.return_sig,
           t.obj_init_name, t.obj_init_sig, t.newarray_name, t.newarray_sig, &handed->image,
           &handed->length, handler, nullptr);
    free(handed->image);
}

void call_export(const FatalCase& c, const Bytes& image, FatalHandler handler) {
    HandedBack handed;
    call_export(c, image, handler, &handed);
}

// The fixture classes are what the cases say: without the break the class
// is rewritten, and the far-branch method then holds a trampoline (the
// goto_w that the input lacks) rather than its input code.
TEST(FatalRelease, TheFixtureClassesAreSoundWithoutTheirBreak) {
    for (bool after_trampolines : {false, true}) {
        SCOPED_TRACE(after_trampolines);
        BrokenClass sound = broken_class(Break::none, after_trampolines);
        RewriteResult result = rewrite(sound.image);
        ASSERT_FALSE(result.fatal.raised) << result.fatal.message;
        ASSERT_TRUE(result.handed_back);
        auto parsed = parse_class(result.image);
        ASSERT_TRUE(parsed);
        if (!after_trampolines) continue;
        ASSERT_EQ(parsed->methods.size(), 2u);
        ASSERT_TRUE(parsed->methods[0].code);
        const Bytes& code = parsed->methods[0].code->code;
        EXPECT_GT(code.size(), 64000u);
        // Behind the entry's tracker call: iload_0, ifeq, goto, and the
        // trampoline in front of P.
        size_t at = 0;
        while (at + 8 < code.size() &&
               !(code[at] == op::iload_0 && code[at + 1] == op::ifeq && code[at + 4] == op::goto_))
            ++at;
        ASSERT_LT(at, 16u);
        EXPECT_EQ(code[at + 7], op::goto_w);
    }
}

TEST(FatalRelease, ACallLeftByLongjmpFromTheHandlerLeaksNothing) {
    if (!leak_detection_works()) GTEST_SKIP() << "no LeakSanitizer in this build or run";
    for (const FatalCase& c : fatal_cases) {
        SCOPED_TRACE(c.what);
        BrokenClass broken = broken_class(c.break_kind, c.after_trampolines);
        HandedBack handed;
        FatalReport report = catch_fatal([&] { call_export(c, broken.image, trap_fatal, &handed); });
        ASSERT_TRUE(report.raised);
        EXPECT_EQ(report.message, expected_message(c, broken));
        EXPECT_EQ(base_name(report.file), c.file);
        EXPECT_GT(report.line, 0);
        EXPECT_FALSE(blocks_leaked());
        // The image that was being built went with the rest: nothing is
        // handed back.
        if (c.through == Export::vellox) {
            EXPECT_EQ(handed.image, nullptr);
            EXPECT_EQ(handed.length, 0);
        }
    }
}

#if defined(_WIN32)
const auto aborted = ::testing::ExitedWithCode(3);
#else
const auto aborted = ::testing::KilledBySignal(SIGABRT);
#endif

std::string escaped(const std::string& text) {
    std::string pattern;
    for (char ch : text) {
        if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) pattern += '\\';
        pattern += ch;
    }
    return pattern;
}

void print_and_return(const char* message, const char* file, int32_t line) {
    fprintf(stderr, "handler saw <%s> in %s at %d\n", message, file, int(line));
    fflush(stderr);
}

// What the handler is told is what the default line says: message, file and
// line alike. And a handler that returns, after the call's blocks are gone,
// still ends in the abort.
TEST(FatalReleaseDeathTest, TheHandlerIsToldTheDefaultLineAndAReturnStillAborts) {
    for (const FatalCase& c : fatal_cases) {
        SCOPED_TRACE(c.what);
        BrokenClass broken = broken_class(c.break_kind, c.after_trampolines);
        FatalReport report = catch_fatal([&] { call_export(c, broken.image, trap_fatal); });
        ASSERT_TRUE(report.raised);
        std::string file = escaped(base_name(report.file));
        std::string line = std::to_string(report.line);
        EXPECT_EXIT(call_export(c, broken.image, nullptr), aborted,
                    "VLX: " + escaped(report.message) + " \\[.*" + file + ":" + line + "\\]");
        EXPECT_EXIT(call_export(c, broken.image, print_and_return), aborted,
                    "handler saw <" + escaped(report.message) + "> in .*" + file + " at " + line);
    }
}

}  // namespace
}  // namespace vlxtest
