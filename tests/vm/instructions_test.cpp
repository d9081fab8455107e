// Instructions run from hand-built prototypes: the corner cases that compiled
// code never reaches but the machine must still handle in an orderly way.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "natives/native_table.hpp"
#include "heap/opcode.hpp"
#include "natives/printer.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

// Wraps raw instruction words in prototypes, runs them on one machine and turns each outcome into
// a string to compare. add() returns the index that run() passes to the machine. A failure comes
// back as "!" and its text, and is also kept so that a test can read its span. The machine lives
// as long as the test, so its stacks can be checked after a run.
class InstructionsTest : public ::testing::Test {
 protected:
  // Appends a prototype; every instruction gets a span starting at its index.
  uint32_t add(std::initializer_list<uint32_t> code, std::vector<VMValue> constants = {}, uint8_t locals = 0,
               uint8_t arity = 0, bool variadic = false) {
    Prototype p;
    p.code = code;
    p.constants = std::move(constants);
    p.locals = locals;
    p.arity = arity;
    p.is_variadic = variadic;
    // Word 1 gets the span from 1 to 2, so a reported start names the failing word. The loop reads
    // p.code, which must be set first.
    for (uint32_t i = 0; i < p.code.size(); ++i) p.spans.push_back({i, CompactSpan{i, i + 1, 0, i, {}}});
    return vm.add_prototype(std::move(p));
  }
  // The readable result, or "!" and the error's text.
  std::string run(uint32_t proto, std::vector<VMValue> args = {}) {
    auto v = vm.run(proto, std::move(args));
    if (!v) {
      // Written only on failure: a later run that succeeds leaves the old error here.
      last_error = v.error();
      return "!" + v.error().display();
    }
    return value_to_pr_string(vm, *v);
  }
  static VMValue i(int64_t n) { return VMValue::integer(n); }

  VM vm{builtin_natives()};
  std::optional<RichVMError> last_error;
};

TEST_F(InstructionsTest, InvalidOpcodeCarriesTheSpanOfTheWord) {
  // The bare 46 is at index 1, after a Const has pushed a value, so the empty stack checked below
  // shows that the error cleared it.
  uint32_t p = add({encode(OpCode::Const), 46u, encode(OpCode::Return)}, {i(1)});
  EXPECT_EQ(run(p), "!Invalid opcode: 46");
  ASSERT_TRUE(last_error && last_error->span);
  EXPECT_EQ(last_error->span->start, 1u);
  EXPECT_TRUE(vm.stack.empty() && vm.frames.empty());
}

TEST_F(InstructionsTest, StackUnderflowAndSlotsOutOfRange) {
  EXPECT_EQ(run(add({encode(OpCode::Pop), encode(OpCode::Return)})), "!Stack underflow");
  EXPECT_EQ(run(add({encode(OpCode::Add), encode(OpCode::Return)})), "!Stack underflow");
  // With one local only slot 0 exists, so slot 2 is refused.
  EXPECT_EQ(run(add({encode(OpCode::GetLocal, 2), encode(OpCode::Return)}, {}, 1)),
            "!Index 2 out of bounds for length 1");
  EXPECT_EQ(run(add({encode_ab(OpCode::GetGlobalSlot, 60000), encode(OpCode::Return)})),
            "!Value error: invalid global slot 60000");
}

TEST_F(InstructionsTest, CollectionsTakeWhatTheStackHolds) {
  // MakeList asks for three values while the stack holds two; it takes those two instead of
  // failing as Pop does.
  uint32_t p = add({encode_ab(OpCode::Const, 0), encode_ab(OpCode::Const, 1), encode_ab(OpCode::MakeList, 3),
                    encode(OpCode::Return)},
                   {i(1), i(2)});
  EXPECT_EQ(run(p), "(1 2)");
}

TEST_F(InstructionsTest, JumpsCountFromTheNextInstruction) {
  // Jump 0 goes on with the next instruction; Jump 1 skips one.
  uint32_t p = add({encode_ab(OpCode::Jump, 0), encode_ab(OpCode::Const, 0), encode_ab(OpCode::Jump, 1),
                    encode_ab(OpCode::Const, 1), encode(OpCode::Return)},
                   {i(1), i(2)});
  // Were offsets counted from the jump itself, Jump 0 would repeat forever and Jump 1 would reach
  // the second Const and give 2.
  EXPECT_EQ(run(p), "1");
}

TEST_F(InstructionsTest, EntryCallsFillLocalsAndCollectRestArguments) {
  // Three locals and no arguments: slot 2 was never written and reads as nil.
  uint32_t fixed = add({encode(OpCode::GetLocal, 2), encode(OpCode::Return)}, {}, 3);
  EXPECT_EQ(run(fixed), "nil");
  // Arity 1 puts the first argument in slot 0; the rest, 2 and 3, become a list in slot 1.
  uint32_t variadic = add({encode(OpCode::GetLocal, 0), encode(OpCode::GetLocal, 1), encode_ab(OpCode::MakeVector, 2),
                           encode(OpCode::Return)},
                          {}, 2, 1, true);
  EXPECT_EQ(run(variadic, {i(1), i(2), i(3)}), "[1 (2 3)]");
  EXPECT_EQ(run(variadic), "!Wrong number of arguments: expected 1, got 0");
}

TEST_F(InstructionsTest, UnknownVariantTypes) {
  EXPECT_EQ(run(add({encode_ab(OpCode::MakeVariant, 7, 0), encode(OpCode::Return)})),
            "!Type error: unknown variant type");
}

TEST_F(InstructionsTest, ATailCallOfANativeEndsTheRun) {
  // (nth [5 6] 1) as the frame's last act.
  uint32_t p = add({encode_ab(OpCode::Const, 0), encode_ab(OpCode::Const, 1), encode_ab(OpCode::MakeVector, 2),
                    encode_ab(OpCode::Const, 2), encode_ab(OpCode::Const, 3), encode(OpCode::TailCall, 2),
                    encode(OpCode::Return)},
                   {i(5), i(6), i(1), VMValue::native(kNativeNth)});
  // The callee is pushed last, above its arguments [5 6] and 1, and the operand 2 counts only the
  // arguments.
  EXPECT_EQ(run(p), "6");
  EXPECT_TRUE(vm.stack.empty() && vm.frames.empty());
}

// A machine whose own table puts other natives in the rows that the
// standard table gives nth and get: calls of those rows reach them.
TEST(InstructionsOwnTable, RowsOfNthAndGetRunTheTablesNatives) {
  auto second = [](VM&, NativeArgs args) -> NativeResult { return args[1]; };
  // The table is indexed by row, so its size makes the row of get the last one, and the row of nth
  // must not lie above it.
  std::vector<NativeEntry> rows(kNativeGet + 1, NativeEntry{"second", "", second});
  rows[kNativeNth].name = "row-of-nth";
  rows[kNativeGet].name = "row-of-get";
  VM vm(rows);
  for (uint16_t row : {kNativeNth, kNativeGet}) {
    Prototype p;
    // (row [5 6] 1)
    p.code = {encode_ab(OpCode::Const, 0), encode_ab(OpCode::Const, 1), encode_ab(OpCode::MakeVector, 2),
              encode_ab(OpCode::Const, 2), encode_ab(OpCode::CallNative, row, 2), encode(OpCode::Return)};
    p.constants = {VMValue::integer(5), VMValue::integer(6), VMValue::integer(1)};
    auto v = vm.run(vm.add_prototype(std::move(p)), {});
    ASSERT_TRUE(v) << row;
    // The table's function returns its second argument, 1; the standard nth would give 6, the
    // element at index 1.
    EXPECT_TRUE(v->is_int() && v->i() == 1) << row;
  }
}

}  // namespace
}  // namespace qv
