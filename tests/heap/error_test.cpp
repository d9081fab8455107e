// Runtime error texts, keywords and catchability; stack traces; the type
// registry.
#include <gtest/gtest.h>

#include <vector>

#include "heap/error.hpp"
#include "heap/type_registry.hpp"

namespace qv {
namespace {

// Fixes what the runtime reports about errors and how data types are numbered. Table cases give a
// VMError's message, keyword and catchability; a RichVMError adds a span and frames without
// changing the message. Stack traces come from call frames, whose ip selects a span in the frame's
// prototype. The registry hands out type ids in order of registration, keeps the older type when a
// name is reused, and refuses definitions beyond its limits.
TEST(VMError, DisplayKeywordAndCatchability) {
  struct Case {
    VMError e;
    std::string_view display, keyword;
    bool catchable;
  };
  // Machine faults and unhandled effects or operations are the uncatchable cases. An effect
  // without a name is shown by its id as an unsigned decimal: 0xFFFF0002 gives 4294901762.
  const Case cases[] = {
      {VMError::type_error("expected numbers"), "Type error: expected numbers", "type-error", true},
      {VMError::value_error("bad"), "Value error: bad", "value-error", true},
      {VMError::stack_underflow(), "Stack underflow", "stack-underflow", false},
      {VMError::invalid_opcode(200), "Invalid opcode: 200", "invalid-opcode", false},
      {VMError::undefined_global("foo"), "Undefined variable: foo", "undefined-variable", true},
      {VMError::not_callable(), "Value is not callable", "not-callable", true},
      {VMError::arity(2, 3), "Wrong number of arguments: expected 2, got 3", "arity-error", true},
      {VMError::index_out_of_bounds(-1, 3), "Index -1 out of bounds for length 3",
       "index-out-of-bounds", true},
      {VMError::invalid_continuation(), "Invalid continuation", "invalid-continuation", false},
      {VMError::effect_not_handled(0xFFFF0002, std::nullopt),
       "Unhandled effect: effect #4294901762", "effect-not-handled", false},
      {VMError::effect_not_handled(3, "state"), "Unhandled effect: state", "effect-not-handled",
       false},
      {VMError::operation_not_handled(5, "state", "get"), "Unhandled operation 'state/get' ",
       "operation-not-handled", false},
      {VMError::operation_not_handled(5, std::nullopt, "get"),
       "Unhandled operation 'get' on effect #5", "operation-not-handled", false},
      {VMError::division_by_zero(), "Division by zero", "division-by-zero", true},
      {VMError::assertion_failed("x > 0"), "Assertion failed: x > 0", "assertion-failed", true},
      {VMError::no_matching_clause(), "No matching clause", "no-matching-clause", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.error_type(), c.keyword) << c.display;
    EXPECT_EQ(c.e.is_catchable(), c.catchable) << c.display;
  }
  // Counting the table's kinds from 0, with repeated kinds counted once, puts this one at 13.
  EXPECT_EQ(VMError::no_matching_clause().tag(), 13);
}

TEST(RichVMError, DisplaysOnlyTheKind) {
  RichVMError e{VMError::not_callable(), Span{1, 2, 0, 1, std::nullopt}, {VMStackFrame{"f", {}}}};
  EXPECT_EQ(e.display(), "Value is not callable");
}

TEST(StackTrace, InnermostFirstWithTheSpanBeforeIp) {
  Interner in;
  std::vector<Prototype> protos(2);
  // The first number in each pair is an instruction index. This prototype gets no name, so its
  // trace entry has none either.
  protos[0].spans = {{0, CompactSpan{0, 10, 0, 0, std::nullopt}}, {2, CompactSpan{4, 6, 0, 4, 1u}}};
  protos[1].name = in.intern("inner");
  protos[1].spans = {{0, CompactSpan{20, 30, 1, 2, std::nullopt}}};
  // Frames are stored outermost first and the trace reverses them: frames[1] becomes trace[0].
  std::vector<CallFrame> frames(2);
  frames[0].ip = 3;
  frames[0].proto_idx = 0;
  // Nothing precedes instruction 0, so the lookup must not step back to ip - 1 here.
  frames[1].ip = 0;
  frames[1].proto_idx = 1;
  auto trace = build_stack_trace(frames, protos, in);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].name, "inner");
  EXPECT_EQ(trace[0].span, (Span{20, 30, 1, 2, std::nullopt}));  // ip 0 uses instruction 0
  EXPECT_EQ(trace[1].name, std::nullopt);
  EXPECT_EQ(trace[1].span, (Span{4, 6, 0, 4, 1u}));  // the call at ip - 1 = 2
}

TEST(TypeRegistry, ReRegisteringANameMakesANewType) {
  TypeRegistry reg;
  auto shape = reg.register_type(1, {VariantDef::make(10, {20, 21}), VariantDef::make(11, {})});
  auto color = reg.register_type(2, {});
  // Reuses name 1 with a singleton key for its variant. Variant 11 above also has no fields, but
  // was given no key, so singleton_keys lists just this one.
  auto shape2 = reg.register_type(1, {VariantDef::make(12, {}, HeapKey{4, 1})});
  ASSERT_TRUE(shape && color && shape2);
  EXPECT_EQ(*shape, 0);
  EXPECT_EQ(*color, 1);
  EXPECT_EQ(*shape2, 2);
  // The name now leads to the newest type, while id 0 still reaches the old definition and its two
  // variants.
  EXPECT_EQ(reg.get_by_name(1), 2);
  EXPECT_EQ(reg.get_by_name(99), std::nullopt);
  ASSERT_NE(reg.get(0), nullptr);
  EXPECT_EQ(reg.get(0)->variants.size(), 2u);
  // Field names map to their positions: 21 comes second in {20, 21}, hence 1.
  EXPECT_EQ(reg.get(0)->variants[0].field_index.at(21), 1);
  EXPECT_EQ(reg.get(3), nullptr);
  EXPECT_EQ(reg.singleton_keys(), (std::vector<HeapKey>{HeapKey{4, 1}}));
  auto all = reg.iter_variants();
  // Two variants of type 0, none of type 1 and one of type 2, in id order, so all[2] belongs to
  // type 2.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].type, 2);
  EXPECT_EQ(all[1].variant, 1);
}

TEST(TypeRegistry, RefusesWhatItsIdsCannotName) {
  TypeRegistry reg;
  // 256 variants, with indexes 0 to 255, are the most a type can have; one more is refused.
  EXPECT_FALSE(reg.register_type(1, std::vector<VariantDef>(257)).has_value());
  EXPECT_TRUE(reg.register_type(1, std::vector<VariantDef>(256)).has_value());
  EXPECT_FALSE(reg.register_type(1, {VariantDef::make(2, std::vector<uint32_t>(256))}).has_value());
  while (reg.type_count() < TypeRegistry::kMaxTypes) ASSERT_TRUE(reg.register_type(1, {}));
  // The loop above could fill the registry with a single name because each registration takes a
  // new id. This one finds no id left.
  auto r = reg.register_type(7, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "too many data types: at most 65536 can be defined");
  // A refused registration must not leave its name behind, or the name would lead to a type that
  // does not exist.
  EXPECT_EQ(reg.get_by_name(7), std::nullopt);
}

}  // namespace
}  // namespace qv
