// A ClassContext and a MethodContext around raw method code, so that the
// code rewriting (rewrite_method_code, or its three phases one by one) can
// be run on a few bytes, and the table rewriters on raw table bytes behind
// the code whose rewrite they follow.
#ifndef VELLOX_TESTS_CODE_FIXTURE_H
#define VELLOX_TESTS_CODE_FIXTURE_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "instruction_length.h"
#include "opcodes.h"
#include "vellox_internal.h"

namespace code_test {

using namespace vlx;

using Bytes = std::vector<uint8_t>;

// Big-endian operands inside a braced list of bytes:
//   Bytes{op_sipush, U2(300)}, Bytes{op_goto_w, U4(-40000)}
#define U2(v) uint8_t(uint32_t(v) >> 8), uint8_t(uint32_t(v))
#define U4(v)                                                                             \
    uint8_t(uint32_t(v) >> 24), uint8_t(uint32_t(v) >> 16), uint8_t(uint32_t(v) >> 8), \
        uint8_t(uint32_t(v))

Bytes operator+(Bytes left, const Bytes& right);
// n bytes of nop: filler that moves what follows to a chosen offset.
Bytes nops(int32_t n);
// A tableswitch or lookupswitch whose opcode stands at code offset p, with
// the padding that offset needs, filled with padding_byte. Counts and bounds
// are written as given, so that malformed switches can be built too.
Bytes tableswitch(int32_t p, int32_t default_offset, int32_t low, int32_t high,
                  const std::vector<int32_t>& jumps, uint8_t padding_byte = 0);
Bytes lookupswitch(int32_t p, int32_t default_offset, int32_t npairs,
                   const std::vector<std::pair<int32_t, int32_t>>& pairs,
                   uint8_t padding_byte = 0);
// Hexadecimal dump for failure messages ("c8 00 00 9c 40").
std::string hex(const Bytes& bytes);

// Pool indexes of the tracker Methodrefs in these tests: distinct, each with
// a non-zero high byte so that the order of an index's two bytes shows.
inline constexpr uint16_t obj_init_index = 0x0121;
inline constexpr uint16_t newarray_index = 0x0122;
inline constexpr uint16_t call_index = 0x0123;
inline constexpr uint16_t return_index = 0x0124;

// How the class and the method around the code are set up. Tracker indexes
// left 0 are trackers the caller did not name.
struct MethodSetup {
    uint16_t call_tracker = 0;
    uint16_t return_tracker = 0;
    uint16_t obj_init_tracker = 0;
    uint16_t newarray_tracker = 0;
    uint32_t class_number = 0;
    uint16_t class_number_index = 0;
    uint32_t method_number = 0;
    uint32_t max_stack = 0;
    // The root class's no-argument constructor; like the Code attribute
    // driver, it also sets skip_call_return.
    bool object_init = false;
    bool skip_call_return = false;
    // Input bytes in front of the code (code_start is their count) and
    // behind it, so that the code is not the whole input.
    Bytes before_code = {};
    Bytes after_code = {};
};

// Common trackers: a call and a return tracker for class number 0 and method
// number 0, whose sequences are iconst_0, iconst_0, invokestatic (5 bytes).
MethodSetup call_and_return();

// The context of one call around an input image: zeroed like the export's,
// with an output buffer from the library's allocate, released afterwards
// together with the method context if one was created.
class ContextFixture {
  public:
    explicit ContextFixture(const Bytes& input);
    ~ContextFixture();
    ContextFixture(const ContextFixture&) = delete;
    ContextFixture& operator=(const ContextFixture&) = delete;

    // Everything written to the output so far.
    Bytes output() const;
    bool malformed() const { return cx.input.malformed != 0; }

    ClassContext cx{};
    MethodContext* mc = nullptr;

  private:
    Bytes input_;
};

// One method: the code of a Code attribute at code_start of the input.
class MethodFixture : public ContextFixture {
  public:
    explicit MethodFixture(const Bytes& code, const MethodSetup& setup = {});

    // All three phases: entry sequence and injection pass, widening, emission.
    void rewrite();
    // The phases one by one, as rewrite_method_code runs them.
    void plan();
    void widen();
    void emit();

    // The offset map, code_length + 1 entries, through mapped_offset.
    std::vector<uint32_t> offset_map() const;
    // The injected bytes that stand in front of the instruction at input
    // offset o: the entry sequence at 0, the newarray-tracker sequence of an
    // array creation right in front of o, the return-tracker sequence of a
    // return at o, in that order.
    Bytes slot(int32_t o) const;
    // The site of the instruction at input offset p, or null.
    CodeSite* site_at(int32_t p) const;
    // The growth given to the instruction at input offset p.
    int32_t growth_at(int32_t p) const;
    const Bytes& code() const { return code_; }

  private:
    Bytes code_;
};

// A table behind the code of a method: the code is rewritten first, as the
// Code attribute driver does, then a table rewriter runs on the table.
class TableFixture : public MethodFixture {
  public:
    TableFixture(const Bytes& table, const Bytes& code, const MethodSetup& setup = {});
    void run(void (*rewriter)(MethodContext*));
    // What the rewriter wrote (the new code in front of it left out).
    Bytes table_output() const;
    // Input bytes the rewriter went over.
    int32_t consumed() const { return cx.input.position - table_start_; }

  private:
    int32_t table_start_;
    int32_t table_output_start_ = 0;
};

// Code of code_length bytes for the tables: nops, with a newarray (2 bytes)
// at each of the given offsets, and a return last.
Bytes code_with_arrays(int32_t code_length, const std::vector<int32_t>& arrays = {});

// The call tracker (a 5-byte entry sequence, class and method number 0) and
// the newarray tracker (4 bytes behind each array creation), no return
// tracker: every offset of code_with_arrays moves by 5, and by 4 more behind
// each newarray.
MethodSetup call_and_newarray();

// Walks the input code and the emitted code together and checks that the
// emitted code agrees with the final offset_map: every instruction stands at
// its mapped offset, every branch, switch default, jump and pair offset
// reaches the mapped offset of its input target, every widened branch has the
// right form, and the code is offset_map[code_length] bytes long.
void expect_code_agrees_with_map(const MethodFixture& method);

// A pattern that matches a fatal error's line on standard error, with the
// message's regex characters escaped.
std::string fatal_line(const std::string& message);

}  // namespace code_test

#endif  // VELLOX_TESTS_CODE_FIXTURE_H
