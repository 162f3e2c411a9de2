// The constant-pool table: where each entry is found and what stands there
// per tag, the entries appended for the trackers and their layout, the
// refusals, and the in-place text lookup and comparison that the class walk
// uses for attribute and method names.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "class_builder.h"
#include "class_reader.h"
#include "fatal_trap.h"
#include "sample_classes.h"
#include "vellox.h"
#include "vellox_call.h"
#include "vellox_internal.h"

namespace vlxtest {
namespace {

// One run of read_constant_pool over the pool bytes of a builder, with or
// without an output buffer. The buffer starts small so that the appended
// entries must grow it.
class PoolRun {
public:
    // cx.input points into input_, so the bytes must stay where they are while the context is in
    // use. Without an output buffer cx.output.bytes stays null, which selects parsing mode.
    explicit PoolRun(const Bytes& pool_bytes, bool with_output = true) : input_(pool_bytes) {
        cx.call.fatal_handler = trap_fatal;
        cx.input.bytes = input_.data();
        cx.input.length = int32_t(input_.size());
        if (with_output) {
            cx.output.bytes = static_cast<uint8_t*>(vlx::allocate(&cx, 16));
            cx.output.capacity = 16;
        }
    }
    // The output buffer is released separately from the context. Its address is taken from cx
    // here, not remembered from the constructor, because growing the buffer may have moved it.
    ~PoolRun() {
        vlx::release_class_context(&cx);
        if (cx.output.bytes) vlx::release(&cx, cx.output.bytes);
    }

    // Call this before read(), which takes the names from cx.call. Only pointers are stored, so a
    // temporary TrackerNames will do as long as the characters live on. Without this call nothing
    // is appended, and the output equals the input pool.
    PoolRun& name(const TrackerNames& t, uint32_t class_number) {
        cx.call.class_number = class_number;
        cx.call.tclass_name = t.tclass_name;
        cx.call.tclass_sig = t.tclass_sig;
        cx.call.call_name = t.call_name;
        cx.call.call_sig = t.call_sig;
        cx.call.return_name = t.return_name;
        cx.call.return_sig = t.return_sig;
        cx.call.obj_init_name = t.obj_init_name;
        cx.call.obj_init_sig = t.obj_init_sig;
        cx.call.newarray_name = t.newarray_name;
        cx.call.newarray_sig = t.newarray_sig;
        return *this;
    }

    FatalReport read() {
        return catch_fatal([this] { vlx::read_constant_pool(&cx); });
    }

    // The end is the write position, not the capacity, so unused room in the buffer is left out.
    // In parsing mode the result is empty.
    Bytes written() const { return Bytes(cx.output.bytes, cx.output.bytes + cx.output.position); }

    // What the table holds at index: the input's entry that stands at the
    // recorded position, as the tests' own reader (parse_pool) reads it, or
    // the appended entry.
    struct Slot {
        // Tag 0 is no defined kind, so a default Slot stands for "nothing here": slot 0, a second
        // slot of a wide entry, or an index outside the table.
        int tag = 0;
        // An Integer looks different by origin. An appended one is split into upper and lower 16
        // bits, while parse_pool puts the whole value of an input one into first.
        uint32_t index1 = 0, index2 = 0;
        bool has_text = false;
    };
    Slot slot(uint32_t index) const {
        Slot view;
        // Indexes below input_count belong to the input and those from there up to count to the
        // appended array. Anything higher falls through both branches and returns the empty view.
        if (index < cx.pool.input_count) {
            // Positions are offsets into the input. Offset 0 holds the pool's own count, never an
            // entry, so 0 is free to mean that no entry starts at this index.
            uint32_t position = cx.pool.positions[index];
            if (position == 0) return view;  // slot 0, or a Long's or Double's second
            // A pool of that one entry: two slots for a Long or Double.
            uint8_t tag = cx.input.bytes[position];
            // A pool count is one above the highest index, hence 2 for a single one-slot entry and
            // 3 for a wide one. The entry then always lands at index 1 of the small pool.
            Bytes one{0, uint8_t(tag == tag_long || tag == tag_double ? 3 : 2)};
            // The entry's length is not known here, so the rest of the input is copied along.
            // parse_pool stops after the declared count and leaves the surplus unread.
            one.insert(one.end(), cx.input.bytes + position, cx.input.bytes + cx.input.length);
            size_t end = 0;
            auto pool = parse_pool(one.data(), one.size(), &end);
            if (!pool) return view;
            const PoolSlot& entry = (*pool)[1];
            view.tag = entry.tag;
            view.index1 = entry.first;
            view.index2 = entry.second;
            // This goes by the tag and not by the length, since an empty Utf8 still has a text.
            view.has_text = entry.tag == tag_utf8;
        } else if (index < cx.pool.count) {
            // The appended array starts at index input_count: with 8 input slots, index 8 is
            // element 0 and index 9 element 1.
            const vlx::AppendedEntry& entry = cx.pool.appended[index - cx.pool.input_count];
            view.tag = entry.tag;
            view.index1 = entry.index1;
            view.index2 = entry.index2;
            view.has_text = entry.text != nullptr;
        }
        return view;
    }
    // The text as the library finds it (pool_text).
    std::string text(uint32_t index) const {
        // A null pointer means no text, whereas a length of 0 means an empty one. The length is
        // passed on because a text inside the input has no terminating zero.
        vlx::PoolText text = vlx::pool_text(&cx, index);
        return text.bytes ? std::string(text.bytes, size_t(text.length)) : "(none)";
    }

    // The braces zero the whole context, so names and buffers not set by the constructor or name()
    // are null. Tests read its counters and positions directly.
    vlx::ClassContext cx{};

private:
    // This is a copy of its own, so a temporary such as b.pool_bytes() can be passed in while cx
    // keeps pointing at live bytes.
    Bytes input_;
};

// A pool that starts with the four entries of the class header (this and
// super class with their names) and a few of the usual kinds.
ClassBuilder small_pool() {
    // Tests take pool_count() of this builder as the first appended index instead of a fixed
    // number. They do rely on the two class names standing at indexes 1 and 3.
    ClassBuilder b("demo/Pool");
    b.methodref("java/lang/Object", "<init>", "()V");
    b.integer(-2);
    b.string("hello");
    return b;
}

TEST(ConstantPool, LongAndDoubleTakeTwoSlots) {
    // high and low are the two big-endian halves of the 64-bit value. -2.5 is -1.25 * 2^1: the
    // sign and the biased exponent 1024 give 0xc00, and the fraction .25 follows as 4, so the
    // upper half is 0xc0040000 and the lower one 0.
    const struct {
        const char* what;
        uint8_t tag;
        void (*add)(ClassBuilder&);
        uint32_t high, low;
    } cases[] = {
        {"Long", tag_long, [](ClassBuilder& b) { b.long_value(0x0123456789abcdefLL); }, 0x01234567, 0x89abcdef},
        {"Double", tag_double, [](ClassBuilder& b) { b.double_value(-2.5); }, 0xc0040000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClassBuilder b("demo/Wide");  // indexes 1 to 4
        c.add(b);                     // 5 and 6
        uint16_t after = b.utf8("after");
        // This pins the builder's own numbering. Were the wide entry counted as one slot, "after"
        // would be 6 and the checks below would look at the wrong indexes.
        ASSERT_EQ(after, 7);
        PoolRun run(b.pool_bytes());
        ASSERT_FALSE(run.read().raised);
        EXPECT_EQ(run.slot(5).tag, c.tag);
        EXPECT_EQ(run.slot(5).index1, c.high);
        EXPECT_EQ(run.slot(5).index2, c.low);
        EXPECT_EQ(run.slot(6).tag, 0);
        EXPECT_FALSE(run.slot(6).has_text);
        EXPECT_EQ(run.slot(6).index1, 0u);
        EXPECT_EQ(run.slot(7).tag, tag_utf8);
        EXPECT_EQ(run.text(7), "after");
        // The count is one above the last index, 7.
        EXPECT_EQ(run.cx.pool.count, 8);
        // No tracker names were set, so even the leading count must come out unchanged.
        EXPECT_EQ(run.written(), b.pool_bytes());
    }
}

TEST(ConstantPool, KeepsEveryEntryOfACompiledClass) {
    Bytes image = load_sample_class("org/vellox/sample/Shapes.class");
    ASSERT_FALSE(image.empty());
    auto parsed = parse_class(image);
    ASSERT_TRUE(parsed);
    // The bytes run on to the end of the class file, so the reader has to stop after the last
    // entry by counting, not by running out of input.
    Bytes pool_bytes(image.begin() + 8, image.end());  // behind magic and versions
    PoolRun run(pool_bytes, false);
    ASSERT_FALSE(run.read().raised);
    ASSERT_EQ(run.cx.pool.count, parsed->pool.size());
    for (size_t i = 1; i < parsed->pool.size(); ++i) {
        SCOPED_TRACE(i);
        const PoolSlot& expected = parsed->pool[i];
        EXPECT_EQ(run.slot(uint32_t(i)).tag, expected.tag);
        if (expected.tag == tag_utf8) {
            EXPECT_EQ(run.text(uint32_t(i)), expected.text);
            // The text is found where it stands in the input, not copied.
            vlx::PoolText text = vlx::pool_text(&run.cx, uint32_t(i));
            // Both ends of the text must lie within the input buffer, which a copied text would
            // not satisfy.
            EXPECT_GE(reinterpret_cast<const uint8_t*>(text.bytes), run.cx.input.bytes);
            EXPECT_LE(reinterpret_cast<const uint8_t*>(text.bytes) + text.length,
                      run.cx.input.bytes + run.cx.input.length);
        } else if (expected.tag == tag_class) {
            EXPECT_EQ(run.slot(uint32_t(i)).index1, expected.first);
        }
    }
    // Parsing mode: nothing written, nothing appended, the input read up to
    // the access flags.
    EXPECT_EQ(run.cx.output.position, 0);
    EXPECT_EQ(run.cx.trackers.class_index, 0);
    size_t pool_end = 0;
    // The tests' own reader finds the end of the pool independently, and the library's input
    // position must agree with it.
    ASSERT_TRUE(parse_pool(pool_bytes.data(), pool_bytes.size(), &pool_end));
    EXPECT_EQ(size_t(run.cx.input.position), pool_end);
}

// The kinds of later class file versions: Dynamic has the shape of
// InvokeDynamic, Module and Package (module-info only) a u2 name index.
TEST(ConstantPool, DynamicModuleAndPackageEntriesAreKeptAndCopied) {
    // Operands are big-endian u2 values: {1, 2} gives 0x0102, or 258. Several of them point
    // outside this pool of count 7, and the entry must still be kept as it stands, since reading
    // does not follow references.
    const struct {
        uint8_t tag;
        Bytes operands;
        uint32_t index1, index2;
    } cases[] = {
        {tag_dynamic, {0, 3, 1, 2}, 3, 0x0102},
        {tag_module, {0, 7}, 7, 0},
        {tag_package, {1, 4}, 0x0104, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.tag));
        ClassBuilder b("demo/Tags");  // 1 to 4
        b.raw_entry(c.tag, c.operands);  // 5
        uint16_t after = b.utf8("after");
        ASSERT_EQ(after, 6);
        PoolRun run(b.pool_bytes());
        ASSERT_FALSE(run.read().raised);
        EXPECT_EQ(run.slot(5).tag, c.tag);
        EXPECT_EQ(run.slot(5).index1, c.index1);
        EXPECT_EQ(run.slot(5).index2, c.index2);
        EXPECT_FALSE(run.slot(5).has_text);
        // "after" is found at 6 only if the entry before it was skipped by its right size, 5 bytes
        // with the tag for Dynamic and 3 for Module and Package.
        EXPECT_EQ(run.text(6), "after");
        EXPECT_EQ(run.cx.pool.count, 7);
        EXPECT_EQ(run.written(), b.pool_bytes());
    }
}

TEST(ConstantPool, UndefinedTagsStopTheCallWithTagAndIndex) {
    // These are values in the gaps of the defined tags and values above the highest one, up to the
    // byte's maximum.
    const uint8_t unknown_tags[] = {0, 2, 13, 14, 21, 22, 100, 255};
    for (uint8_t tag : unknown_tags) {
        SCOPED_TRACE(int(tag));
        ClassBuilder b("demo/Tags");  // 1 to 4
        b.long_value(1);              // 5 and 6
        b.utf8("before");             // 7
        // The Long makes slots and entries differ. The bad entry is the seventh entry but stands
        // at index 8, and the message must give the index.
        b.raw_entry(tag, {0, 1, 0, 2});
        PoolRun run(b.pool_bytes());
        FatalReport report = run.read();
        ASSERT_TRUE(report.raised);
        EXPECT_EQ(report.message, "Unknown tag: " + std::to_string(tag) + ", at ipos 8");
        // Only the base name is compared, because the directory part may depend on the build.
        EXPECT_EQ(base_name(report.file), "constant_pool.cpp");
        EXPECT_GT(report.line, 0);
    }
}

#if defined(_WIN32)
// On Windows abort() ends the process with exit code 3, while elsewhere it shows as the signal
// SIGABRT.
const auto aborted = ::testing::ExitedWithCode(3);
#else
const auto aborted = ::testing::KilledBySignal(SIGABRT);
#endif

// Through the export the call ends with the default line.
TEST(ConstantPoolDeathTest, UnknownTagThroughTheExport) {
    // The class header takes indexes 1 to 4, so the unknown entry is at 5, as in the expected
    // message.
    ClassBuilder b("demo/Tags");
    b.raw_entry(21, {0, 1});
    Bytes image = b.build();
    // The block runs in a child process, which the abort ends. exit(0) is reached only if vellox()
    // returns, and that status then fails the test. The pattern leaves the source line number
    // open.
    EXPECT_EXIT(
        {
            uint8_t* out = nullptr;
            int32_t length = 0;
            vellox(1, nullptr, image.data(), int32_t(image.size()), 0, "T", "LT;", nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &out, &length, nullptr,
                   nullptr);
            exit(0);
        },
        aborted, "VLX: Unknown tag: 21, at ipos 5 \\[.*constant_pool\\.cpp:");
}

// All four trackers and a class number that needs an Integer entry: 19
// entries behind the input's n.
TEST(ConstantPool, AllTrackersAppendNineteenEntriesInOrder) {
    // The 19 are one Integer, a Utf8 and a Class for the tracker class, and four entries for each
    // of the four trackers: 1 + 2 + 4 * 4.
    ClassBuilder b = small_pool();
    const uint32_t n = b.pool_count();
    TrackerNames t;
    PoolRun run(b.pool_bytes());
    run.name(t, 40000);
    ASSERT_FALSE(run.read().raised);
    ASSERT_EQ(run.cx.pool.count, n + 19);

    EXPECT_EQ(run.cx.trackers.class_number_index, n);
    EXPECT_EQ(run.slot(n).tag, tag_integer);
    // The appended Integer is held as two 16-bit halves. 40000 is below 65536, so the upper half
    // is 0.
    EXPECT_EQ(run.slot(n).index1, 0u);
    EXPECT_EQ(run.slot(n).index2, 40000u);

    EXPECT_EQ(run.text(n + 1), t.tclass_name);
    EXPECT_EQ(run.slot(n + 2).tag, tag_class);
    EXPECT_EQ(run.slot(n + 2).index1, n + 1);
    EXPECT_EQ(run.cx.trackers.class_index, n + 2);

    // The rows stand in the order in which the trackers are appended, which the loop depends on
    // when it steps first along.
    const struct {
        const char* tracker;
        const char* name;
        const char* descriptor;
        uint16_t index;
    } trackers[] = {
        {"object-init", t.obj_init_name, t.obj_init_sig, run.cx.trackers.obj_init_index},
        {"newarray", t.newarray_name, t.newarray_sig, run.cx.trackers.newarray_index},
        {"call", t.call_name, t.call_sig, run.cx.trackers.call_index},
        {"return", t.return_name, t.return_sig, run.cx.trackers.return_index},
    };
    // A group is name, descriptor, NameAndType, Methodref, and the tracker's recorded index is
    // that of the Methodref. Object-init fills n + 3 to n + 6, and return ends the list at n + 18.
    uint32_t first = n + 3;
    for (const auto& tracker : trackers) {
        SCOPED_TRACE(tracker.tracker);
        EXPECT_EQ(tracker.index, first + 3);
        EXPECT_EQ(run.text(first), tracker.name);
        EXPECT_EQ(run.text(first + 1), tracker.descriptor);
        EXPECT_EQ(run.slot(first + 2).tag, tag_name_and_type);
        EXPECT_EQ(run.slot(first + 2).index1, first);
        EXPECT_EQ(run.slot(first + 2).index2, first + 1);
        EXPECT_EQ(run.slot(first + 3).tag, tag_methodref);
        // The four Methodrefs share the one Class entry at n + 2.
        EXPECT_EQ(run.slot(first + 3).index1, n + 2);
        EXPECT_EQ(run.slot(first + 3).index2, first + 2);
        first += 4;
    }

    // The output holds the input's entries unchanged, the patched count and
    // the same appended entries, as an independent reader sees them.
    Bytes out = run.written();
    Bytes in = b.pool_bytes();
    // The count is a big-endian u2 at the start of the pool. It can be right only if it was
    // rewritten after the appended entries were known.
    EXPECT_EQ(out[0] * 256 + out[1], int(n + 19));
    ASSERT_GT(out.size(), in.size());
    // The comparison skips the count, the only input bytes that may differ. The size check before
    // it keeps the range within out.
    EXPECT_TRUE(std::equal(in.begin() + 2, in.end(), out.begin() + 2));
    size_t end = 0;
    auto pool = parse_pool(out.data(), out.size(), &end);
    ASSERT_TRUE(pool);
    // No stray bytes may follow the last counted entry, since the rest of the class is read from
    // there.
    EXPECT_EQ(end, out.size());
    ASSERT_EQ(pool->size(), n + 19);
    EXPECT_EQ((*pool)[n].first, 40000u);
    EXPECT_EQ((*pool)[n + 1].text, t.tclass_name);
    EXPECT_EQ((*pool)[n + 18].tag, tag_methodref);
    // n + 17 is the return tracker's NameAndType, whose second operand leads to its descriptor at
    // n + 16.
    EXPECT_EQ((*pool)[(*pool)[n + 17].second].text, t.return_sig);
}

TEST(ConstantPool, ClassNumberGetsAnIntegerOnlyWhenAPassingTrackerNeedsOne) {
    const TrackerNames all;
    // A null name alone switches a tracker off: objects_only keeps its call and return descriptors
    // and still gets no entries for them.
    TrackerNames call_only = TrackerNames::class_only();
    call_only.call_name = "onCall";
    TrackerNames return_only = TrackerNames::class_only();
    return_only.return_name = "onReturn";
    TrackerNames objects_only = all;
    objects_only.call_name = objects_only.return_name = nullptr;
    // growth is 2 for the tracker class, 4 for each tracker with a name and 1 for the Integer.
    // Call only at 32768 gives 2 + 4 + 1 = 7, and the two object trackers give 2 + 8 = 10. The
    // limit is 32767, the largest signed 16-bit value, and only call and return make the Integer
    // necessary.
    const struct {
        const char* what;
        TrackerNames trackers;
        uint32_t class_number;
        bool integer;
        uint32_t growth;
    } cases[] = {
        {"32767, all trackers", all, 32767, false, 18},
        {"0, all trackers", all, 0, false, 18},
        {"32768, all trackers", all, 32768, true, 19},
        {"32768, call only", call_only, 32768, true, 7},
        {"32768, return only", return_only, 32768, true, 7},
        {"32768, object trackers only", objects_only, 32768, false, 10},
        {"40000, tracker class only", TrackerNames::class_only(), 40000, false, 2},
        {"all bits, call only", call_only, 0xffffffffu, true, 7},
    };
    ClassBuilder b = small_pool();
    const uint32_t n = b.pool_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PoolRun run(b.pool_bytes());
        run.name(c.trackers, c.class_number);
        ASSERT_FALSE(run.read().raised);
        EXPECT_EQ(run.cx.pool.count, n + c.growth);
        if (c.integer) {
            EXPECT_EQ(run.cx.trackers.class_number_index, n);
            EXPECT_EQ(run.slot(n).tag, tag_integer);
            // With all bits set both halves are 0xffff, which shows that the number is treated as
            // unsigned. 32768 gives 0 and 0x8000.
            EXPECT_EQ(run.slot(n).index1, c.class_number >> 16);
            EXPECT_EQ(run.slot(n).index2, c.class_number & 0xffff);
            // The Integer is appended before the tracker class and so moves the Class entry from n
            // + 1 to n + 2.
            EXPECT_EQ(run.cx.trackers.class_index, n + 2);
        } else {
            // Index 0 names no pool entry, so it serves as "none".
            EXPECT_EQ(run.cx.trackers.class_number_index, 0);
            EXPECT_EQ(run.cx.trackers.class_index, n + 1);
        }
    }
}

TEST(ConstantPool, TrackerClassAloneAddsUtf8AndClass) {
    ClassBuilder b = small_pool();
    const uint32_t n = b.pool_count();
    PoolRun run(b.pool_bytes());
    run.name(TrackerNames::class_only(), 5);
    ASSERT_FALSE(run.read().raised);
    EXPECT_EQ(run.cx.pool.count, n + 2);
    EXPECT_EQ(run.text(n), "vellox/Tracker");
    EXPECT_EQ(run.slot(n + 1).tag, tag_class);
    EXPECT_EQ(run.slot(n + 1).index1, n);
    // An index of 0 marks a tracker that was not asked for.
    EXPECT_EQ(run.cx.trackers.obj_init_index, 0);
    EXPECT_EQ(run.cx.trackers.newarray_index, 0);
    EXPECT_EQ(run.cx.trackers.call_index, 0);
    EXPECT_EQ(run.cx.trackers.return_index, 0);
}

TEST(ConstantPool, TwoTrackersWithOneDescriptorGetTwoUtf8Entries) {
    ClassBuilder b = small_pool();
    b.utf8("(II)V");  // already in the input: not reused either
    PoolRun run(b.pool_bytes());
    run.name(TrackerNames{}, 1);
    ASSERT_FALSE(run.read().raised);
    // The way leads from the Methodref's second operand to the NameAndType, and from that one's
    // second operand to the descriptor. Without an Integer these are n + 11 for call and n + 15
    // for return.
    uint32_t call_descriptor = run.slot(run.slot(run.cx.trackers.call_index).index2).index2;
    uint32_t return_descriptor = run.slot(run.slot(run.cx.trackers.return_index).index2).index2;
    EXPECT_NE(call_descriptor, return_descriptor);
    EXPECT_EQ(run.text(call_descriptor), "(II)V");
    EXPECT_EQ(run.text(return_descriptor), "(II)V");
    // An index from pool_count() on lies among the appended entries, so the input's own "(II)V"
    // was not used.
    EXPECT_GE(call_descriptor, uint32_t(b.pool_count()));
}

TEST(ConstantPool, ParsingModeAppendsNothingAndWritesNothing) {
    ClassBuilder b = small_pool();
    PoolRun run(b.pool_bytes(), false);
    ASSERT_FALSE(run.read().raised);
    EXPECT_EQ(run.cx.pool.count, b.pool_count());
    EXPECT_EQ(run.cx.output.position, 0);
    EXPECT_EQ(run.text(1), "demo/Pool");
    EXPECT_EQ(run.text(3), "java/lang/Object");
    // pool_bytes() ends with the last entry, so a complete read uses up the input exactly.
    EXPECT_EQ(run.cx.input.position, run.cx.input.length);
}

TEST(ConstantPool, EmptyUtf8IsAnEmptyTextWhereItStands) {
    ClassBuilder b("demo/Empty");
    uint16_t first = b.utf8("");
    // The length 0 is written by hand, which gives a second empty entry however utf8() treats a
    // repeated text.
    uint16_t second = b.raw_entry(tag_utf8, {0, 0});
    uint16_t number = b.integer(0);
    PoolRun run(b.pool_bytes());
    ASSERT_FALSE(run.read().raised);
    vlx::PoolText first_text = vlx::pool_text(&run.cx, first);
    vlx::PoolText second_text = vlx::pool_text(&run.cx, second);
    ASSERT_NE(first_text.bytes, nullptr);
    ASSERT_NE(second_text.bytes, nullptr);
    EXPECT_EQ(first_text.length, 0);
    EXPECT_EQ(second_text.length, 0);
    // An empty text still points behind its own length field, so two empty entries have different
    // addresses.
    EXPECT_NE(first_text.bytes, second_text.bytes);
    // An entry of another kind has no text, not an empty one.
    EXPECT_EQ(vlx::pool_text(&run.cx, number).bytes, nullptr);
    // Having no text must not pass for being empty, although both could be taken as length 0.
    EXPECT_EQ(vlx::pool_text_equals(&run.cx, number, ""), 0);
    EXPECT_EQ(vlx::pool_text_equals(&run.cx, first, ""), 1);
}

TEST(ConstantPool, TextEqualsComparesWholeTexts) {
    ClassBuilder b("demo/Text");  // 1 to 4
    uint16_t code = b.utf8("Code");
    uint16_t code_class = b.class_ref("Code");
    uint16_t empty = b.utf8("");
    uint16_t number = b.integer(4);
    PoolRun run(b.pool_bytes());
    ASSERT_FALSE(run.read().raised);
    // "Cod" and "Codes" catch a comparison that stops at the shorter text. code_class has "Code"
    // as its name but is a Class entry, and the reference is not followed. Index 0 and those
    // outside the pool give 0 and raise nothing.
    const struct {
        uint16_t index;
        const char* text;
        int equal;
    } cases[] = {
        {code, "Code", 1},   {code, "Cod", 0},         {code, "Codes", 0},  {code, "code", 0},
        {code, "", 0},       {code_class, "Code", 0},  {empty, "", 1},      {empty, "Code", 0},
        {number, "Code", 0}, {0, "Code", 0},           {999, "Code", 0},    {65535, "Code", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " " + c.text);
        EXPECT_EQ(vlx::pool_text_equals(&run.cx, c.index, c.text), c.equal);
    }
}

// Lookups by index across the input's entries and the appended ones: the
// input's texts where they stand, the appended texts as the caller's own.
TEST(ConstantPool, LookupsReachInputAndAppendedEntries) {
    ClassBuilder b("demo/Lookup");  // 1 to 4: Utf8 name, Class, Utf8 super name, Class
    b.long_value(7);                // 5 and 6
    uint16_t code = b.utf8("Code");
    const uint32_t n = b.pool_count();
    TrackerNames t;
    // Class number 1 needs no Integer. With n = 8 the tracker class takes 8 and 9, the four
    // trackers take 10 to 25, and 26 is the first free index.
    PoolRun run(b.pool_bytes());
    run.name(t, 1);
    ASSERT_FALSE(run.read().raised);
    ASSERT_EQ(run.cx.pool.input_count, n);
    ASSERT_EQ(run.cx.pool.count, n + 18);
    const vlx::ClassContext* cx = &run.cx;

    // class_name is the index of the name's Utf8, not the text, and is 0 for whatever is no Class
    // entry.
    const struct {
        const char* what;
        uint32_t index;
        uint32_t tag;
        uint32_t class_name;
    } cases[] = {
        {"slot 0", 0, 0, 0},
        {"input Utf8", 1, tag_utf8, 0},
        {"input Class", 2, tag_class, 1},
        {"Long", 5, tag_long, 0},
        {"Long's second slot", 6, 0, 0},
        {"appended Utf8", n, tag_utf8, 0},
        {"appended Class", n + 1, tag_class, n},
        {"appended Methodref", n + 17, tag_methodref, 0},
        {"first free index", n + 18, 0, 0},
        {"far outside", 65535, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vlx::pool_tag(cx, c.index), c.tag);
        EXPECT_EQ(vlx::pool_class_name(cx, c.index), c.class_name);
        EXPECT_EQ(vlx::pool_text(cx, c.index).bytes != nullptr, c.tag == tag_utf8);
    }
    EXPECT_EQ(run.text(1), "demo/Lookup");
    EXPECT_EQ(run.text(code), "Code");
    // The pointers themselves are compared. The caller's strings must therefore stay alive as long
    // as the pool is used.
    EXPECT_EQ(vlx::pool_text(cx, n).bytes, t.tclass_name);  // borrowed, not copied
    EXPECT_EQ(run.text(n + 2), t.obj_init_name);
    EXPECT_EQ(vlx::pool_text_equals(&run.cx, uint16_t(n + 2), t.obj_init_name), 1);
    EXPECT_EQ(vlx::pool_text_equals(&run.cx, uint16_t(n + 2), "Code"), 0);
    EXPECT_EQ(vlx::pool_text_equals(&run.cx, code, "Code"), 1);
}

TEST(ConstantPool, OnlyTheAppendableKindsCanBeAdded) {
    // Method handles, method types and InvokeDynamic are defined kinds of the class file format,
    // but add_pool_entry refuses them just like undefined tags.
    const int32_t tags[] = {0, 2, tag_method_handle, tag_method_type, tag_invoke_dynamic, 19};
    for (int32_t tag : tags) {
        SCOPED_TRACE(tag);
        PoolRun run(small_pool().pool_bytes());
        // The pool is read first so that the table exists and the refusal comes from the tag
        // alone.
        ASSERT_FALSE(run.read().raised);
        FatalReport report = catch_fatal([&] { vlx::add_pool_entry(&run.cx, tag, 1, 2, nullptr, 0); });
        ASSERT_TRUE(report.raised);
        EXPECT_EQ(report.message, "Unknown constant");
    }
}

// The table's size is held in 16 bits: constant_pool_count + 64 must fit.
TEST(ConstantPool, CountAbove65471IsRefusedAsBroken) {
    // 65472 + 64 is 65536, one more than 16 bits hold, while 65471 + 64 is 65535 and just fits.
    // 65472 is thus the lowest refused count, and 65535 the highest that can be declared.
    const uint16_t counts[] = {65472, 65535};
    for (uint16_t count : counts) {
        SCOPED_TRACE(count);
        ClassBuilder b = small_pool();
        b.add_method(acc_public | acc_static, "run", "()V", make_code(Bytecode().op(op::return_), 0, 0));
        // Only the declared count is changed, and the pool keeps its few real entries.
        b.declared.pool = count;
        PoolRun run(b.pool_bytes());
        run.name(TrackerNames{}, 1);
        // Unlike an unknown tag, a refused count raises no fatal. It sets the malformed flag,
        // which must be checked separately.
        ASSERT_FALSE(run.read().raised);
        EXPECT_TRUE(run.cx.input.malformed);
        EXPECT_EQ(run.cx.pool.positions, nullptr);  // refused before any room is made

        // Through the exports the same refusal appears as "no change" from the rewrite and as a
        // null name.
        RewriteResult result = rewrite(b.build());
        EXPECT_FALSE(result.fatal.raised);
        EXPECT_FALSE(result.handed_back);
        EXPECT_EQ(result.reported_length, 0);
        Bytes image = b.build();
        EXPECT_EQ(vellox_classname(image.data(), int32_t(image.size()), trap_fatal), nullptr);
    }
}

TEST(ConstantPool, CountOf65471TakesAllNineteenTrackerEntries) {
    ClassBuilder b("demo/Full");
    // The method comes before the filling because it adds pool entries of its own. The loop then
    // adds Integers with distinct values until the count is exactly 65471.
    b.add_method(acc_public | acc_static, "run", "()V", make_code(Bytecode().op(op::return_), 0, 0));
    while (b.pool_count() < 65471) b.integer(b.pool_count());
    ASSERT_EQ(b.pool_count(), 65471);
    // 40000 is above 32767 and all four trackers are named, so the largest possible growth is
    // requested.
    RewriteResult result = rewrite(b.build(), RewriteRequest{40000, nullptr, 0, TrackerNames{}});
    ASSERT_FALSE(result.fatal.raised) << result.fatal.message;
    ASSERT_TRUE(result.handed_back);
    auto parsed = parse_class(result.image);
    ASSERT_TRUE(parsed);
    // The parsed pool includes slot 0, so its size equals the count, here 65490.
    EXPECT_EQ(parsed->pool.size(), 65471u + 19);
    // The return tracker's Methodref is the last entry, at 65489.
    EXPECT_EQ(parsed->methodref_named("onReturn"), 65471 + 18);
}

}  // namespace
}  // namespace vlxtest
