// A ClassContext and a MethodContext around raw method code, so that single
// phases of the code rewriting (planning, widening, emission) or the whole of
// rewrite_method_code can be run on a few bytes, and the table rewriters on
// raw table bytes with a chosen offset_map.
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
    bool malformed() const { return cx.malformed != 0; }

    ClassContext cx{};
    MethodContext* mc = nullptr;

  private:
    Bytes input_;
};

// One method: the code of a Code attribute at code_start of the input.
class MethodFixture : public ContextFixture {
  public:
    explicit MethodFixture(const Bytes& code, const MethodSetup& setup = {});

    // All four phases: entry sequence, injection pass, widening, emission.
    void rewrite();
    // The injection pass alone (no entry sequence): plan_injections_at over
    // the whole code.
    void plan();
    // One call of plan_injections_at, check_widening or emit_instruction on
    // the instruction at code offset p.
    void plan_at(int32_t p);
    int check_at(int32_t p);
    void emit_at(int32_t p);
    // The code offset at which the last pass left the input position.
    int32_t code_offset() const { return cx.input_position - mc->code_start; }

    std::vector<uint32_t> offset_map() const;
    // The injected bytes of the slot at input offset o.
    Bytes slot(int32_t o) const;
    const Bytes& code() const { return code_; }

  private:
    void move_to(int32_t p);
    Bytes code_;
};

// A method whose offset_map (code_length + 1 entries) and new code length
// are given, for the table rewriters, which read the table from the start
// of the input.
class TableFixture : public ContextFixture {
  public:
    TableFixture(const Bytes& table, const std::vector<uint32_t>& map, int32_t new_code_length);
    void run(void (*rewriter)(MethodContext*));
    // Input bytes the rewriter went over.
    int32_t consumed() const { return cx.input_position; }
};

// offset_map of a method of code_length bytes in which every offset moved by
// the same number of bytes (an entry sequence and no other change).
std::vector<uint32_t> shifted_map(int32_t code_length, uint32_t shift);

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
