// The evaluation interface and the machine's state across evaluations.
#include <gtest/gtest.h>

#include <string>

#include "natives/native_table.hpp"
#include "natives/printer.hpp"
#include "runtime/runtime.hpp"

namespace qv {
namespace {

// Evaluates small programs and compares their printed value or error text, checking what one
// evaluation leaves behind for the next. Each RuntimeTest test gets its own Runtime, built without
// the stdlib, so definitions carry over between eval calls of one test but not between tests.
// Errors pass through the same machine, which must end with empty stacks and stay usable. Host
// functions and effect handlers are registered on that Runtime and then reached from evaluated
// text. The VMState tests leave the Runtime out and build a VM from the builtin natives to check
// its slots, ids and keys.
class RuntimeTest : public ::testing::Test {
 protected:
  // The readable form of the text's value, or "!" and the error's text.
  std::string eval(std::string_view text) {
    auto v = rt.eval_str(text);
    if (!v) return "!" + v.error().display();
    return value_to_pr_string(rt.vm, *v);
  }
  // Meant for use between evaluations, when nothing runs. The checks are EXPECTs, so one call
  // reports every stack that still holds something.
  void expect_clean() {
    EXPECT_TRUE(rt.vm.stack.empty());
    EXPECT_TRUE(rt.vm.frames.empty());
    EXPECT_TRUE(rt.vm.handlers.empty());
    EXPECT_TRUE(rt.vm.run_bases().empty());
  }
  Runtime rt;
};

// A text without forms has no last value to return, so the result is nil rather than an error.
TEST_F(RuntimeTest, EmptyTextsGiveNilAndTheLastFormWins) {
  EXPECT_EQ(eval(""), "nil");
  EXPECT_EQ(eval("  ; only a comment\n"), "nil");
  EXPECT_EQ(eval("1 2 3"), "3");
}

// Forms run one after another and the first failure ends the text without undoing anything: a
// stays 1, while b is undefined because its form never ran.
TEST_F(RuntimeTest, AFailedFormKeepsWhatEarlierFormsDid) {
  EXPECT_EQ(eval("(def a 1) (undefined-name) (def b 2)"), "!Undefined variable: undefined-name");
  expect_clean();
  EXPECT_EQ(eval("a"), "1");
  EXPECT_EQ(eval("b"), "!Undefined variable: b");
  EXPECT_EQ(eval("(+ a 1)"), "2");
}

// Failures inside callbacks that a native runs (in its own frame, or on a
// nested run) and inside guards leave nothing of the call behind.
TEST_F(RuntimeTest, FailuresInsideCallbacksAndGuardsLeaveTheMachineClean) {
  // The last case nests the most: (+ 1 ...) waits with its operand while h's guard calls apply,
  // which calls a closure that divides 1 by 0. The waiting operand, the guard and the native's
  // frame must all be gone afterwards.
  const char* cases[][2] = {
      {"(apply (fn [x] (/ 1 x)) [0])", "!Division by zero"},
      {"(apply apply [(fn [x] (undefined-name)) [1]])", "!Undefined variable: undefined-name"},
      {"(defn g [x :when (/ 1 x)] x) (g 0)", "!Division by zero"},
      {"(defn h [x :when (apply (fn [y] (/ 1 y)) [x])] x) (+ 1 (h 0))", "!Division by zero"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(eval(text), want) << text;
    expect_clean();
  }
  // The machine must still run natives and callbacks after these failures, with the same answer
  // each time.
  EXPECT_EQ(eval("(apply + [1 2])"), eval("(apply + [1 2])"));
  EXPECT_EQ(eval("(apply (fn [a b] (* a b)) [6 7])"), "42");
}

// The trace of an error inside a callback names the native's frame.
TEST_F(RuntimeTest, ATraceThroughANativeNamesIt) {
  auto v = rt.eval_str("(defn inner [x] (/ 1 x))\n(apply inner [0])");
  ASSERT_FALSE(v.has_value());
  const auto& err = std::get<RichVMError>(v.error().error);
  // An ASSERT, because the entries are indexed below. The trace runs from the innermost frame
  // outward.
  ASSERT_GE(err.stack_trace.size(), 3u);
  EXPECT_EQ(err.stack_trace[0].name, "inner");
  EXPECT_EQ(err.stack_trace[1].name, "apply");
  ASSERT_TRUE(err.span.has_value());
  EXPECT_EQ(err.span->line, 0u);
}

// The whole text is read before its first form runs. So (def a 1) has no effect here, unlike the
// definition that comes before a form failing at run time.
TEST_F(RuntimeTest, AReaderErrorEvaluatesNothing) {
  EXPECT_EQ(eval("(def a 1) (unclosed"), "!Reader error: Unclosed list");
  EXPECT_EQ(eval("a"), "!Undefined variable: a");
}

TEST_F(RuntimeTest, CompileErrorsDisplayTheirKindOnly) {
  auto v = rt.eval_str("(if)");
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().is_compile());
  EXPECT_EQ(v.error().display(), "compile error: invalid syntax: if requires a test expression");
}

TEST_F(RuntimeTest, RuntimeErrorsCarryTheFailingSpanAndATrace) {
  auto v = rt.eval_str("(defn inner [] (undefined-name))\n(defn outer [] (inner))\n(outer)");
  ASSERT_FALSE(v.has_value());
  ASSERT_TRUE(v.error().is_runtime());
  const auto& err = std::get<RichVMError>(v.error().error);
  ASSERT_TRUE(err.span.has_value());
  EXPECT_EQ(err.span->line, 0u);
  // Columns count from 0: "(defn inner [] " fills 0 to 14, the parenthesis is at 15 and the symbol
  // starts at 16.
  EXPECT_EQ(err.span->col, 16u);  // the symbol undefined-name
  ASSERT_EQ(err.stack_trace.size(), 3u);
  EXPECT_EQ(err.stack_trace[0].name, "inner");
  EXPECT_EQ(err.stack_trace[1].name, "outer");
  // The outermost entry is the top-level form (outer), which belongs to no named function.
  EXPECT_FALSE(err.stack_trace[2].name.has_value());
  expect_clean();
}

// The quoted vector in the map and the one in the lookup come from separate evaluations, so the
// lookup must go by content and not by object identity. It is tried through get and by calling the
// map.
TEST_F(RuntimeTest, QuotedKeysFromDifferentEvaluationsAreTheSameKey) {
  EXPECT_EQ(eval("(def m {'[1 2] :v \"s\" :w}) nil"), "nil");
  EXPECT_EQ(eval("[(get m '[1 2]) (m '[1 2]) (get m \"s\")]"), "[:v :v :w]");
}

TEST_F(RuntimeTest, EffectIds) {
  EXPECT_EQ(rt.get_effect_id("random"), std::optional<EffectId>(0xFFFF0004));
  EXPECT_EQ(rt.get_effect_id("exn"), std::optional<EffectId>(0xFFFF0001));
  // Two kinds of miss: nth is a known name bound to a native, while the next name has no symbol at
  // all.
  EXPECT_EQ(rt.get_effect_id("nth"), std::nullopt);
  EXPECT_EQ(rt.get_effect_id("never-interned-name"), std::nullopt);
}

TEST_F(RuntimeTest, HostHandlersAnswerPerforms) {
  auto missing = rt.register_native_handler_by_name("nope", [](VM&, uint32_t, std::vector<VMValue>) {
    return Result<HandlerAction, VMError>(HandlerAction::resume(VMValue::nil()));
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Type error: effect not found");

  EXPECT_EQ(eval("(console/println 1)"), "!Unhandled effect: console");
  std::string seen;
  // The handler captures seen by reference, so it may only be called while this test body runs.
  auto ok = rt.register_native_handler_by_name("console", [&](VM& vm, uint32_t op, std::vector<VMValue> args) {
    seen = std::string(vm.interner.text(op)) + " " + value_to_pr_string(vm, args.at(0));
    return Result<HandlerAction, VMError>(HandlerAction::abort(VMValue::integer(42)));
  });
  ASSERT_TRUE(ok.has_value());
  // 43 is 1 + 42: the value given to abort becomes the value of the perform expression and the
  // addition still runs.
  EXPECT_EQ(eval("(+ 1 (console/println \"hi\"))"), "43");
  EXPECT_EQ(seen, "println \"hi\"");

  // A second registration replaces the first.
  ASSERT_TRUE(rt.register_native_handler_by_name("console", [](VM&, uint32_t, std::vector<VMValue>) {
                  return Result<HandlerAction, VMError>(HandlerAction::resume(VMValue::integer(7)));
                }).has_value());
  // A handler serves its whole effect, so print reaches it as println did. Operations are told
  // apart by the op argument.
  EXPECT_EQ(eval("(console/print 0)"), "7");
}

TEST_F(RuntimeTest, HostNativesAndDefinitions) {
  rt.define("answer", VMValue::integer(42));
  EXPECT_EQ(eval("answer"), "42");
  auto first = rt.define_fn("f", [](VM&, NativeArgs) { return NativeResult(VMValue::integer(1)); });
  auto second = rt.define_fn("f", [](VM&, NativeArgs) { return NativeResult(VMValue::integer(2)); });
  ASSERT_TRUE(first && second);
  // The builtin natives end at index 158, so host natives start at 159. Defining f again takes a
  // new index and rebinds the name; the first function keeps its index, which old-f uses below.
  EXPECT_EQ(*first, 159);
  EXPECT_EQ(*second, 160);
  EXPECT_EQ(eval("(f)"), "2");
  rt.define("old-f", VMValue::native(*first));
  EXPECT_EQ(eval("(old-f)"), "1");
  // A host native's error fails at its call site like any native error.
  ASSERT_TRUE(rt.define_fn("boom", [](VM&, NativeArgs) {
                  return NativeResult(fail(VMError::value_error("handler error: RuntimeError: no")));
                }).has_value());
  EXPECT_EQ(eval("(boom)"), "!Value error: handler error: RuntimeError: no");
}

TEST_F(RuntimeTest, HostNativesCallBackIntoTheLanguage) {
  // Takes a function and one value and applies the function to its own result: 2 gives 6, then 18.
  // An error from the first call is returned unchanged, so the caller sees the language's own
  // error.
  ASSERT_TRUE(rt.define_fn("call-twice", [](VM& vm, NativeArgs args) -> NativeResult {
                  auto a = vm.apply(args[0], std::span<const VMValue>(args.data() + 1, 1));
                  if (!a) return a;
                  return vm.apply(args[0], std::span<const VMValue>(&*a, 1));
                }).has_value());
  EXPECT_EQ(eval("(call-twice (fn [x] (* x 3)) 2)"), "18");
  size_t frames = rt.vm.frames.size();
  EXPECT_EQ(eval("(call-twice (fn [x] (undefined-name)) 2)"), "!Undefined variable: undefined-name");
  EXPECT_EQ(rt.vm.frames.size(), frames);
  expect_clean();
}

TEST(VMState, AFreshMachine) {
  VM vm{builtin_natives()};
  EXPECT_EQ(vm.globals.size(), 168u);
  // Dereferences the lookup, so it may only be given names the machine has already interned.
  auto global = [&](const char* name) { return vm.get_global(*vm.interner.lookup(name)); };
  EXPECT_EQ(global("nth")->native_index(), 0);
  EXPECT_EQ(global("get")->native_index(), 8);
  EXPECT_EQ(global("drop")->native_index(), 67);
  EXPECT_EQ(global("nano-time")->native_index(), 158);
  // Slot order does not follow the ids: slots 159 and 161 are two apart, their ids three. Neither
  // can be computed from the other.
  EXPECT_EQ(vm.object_as<Effect>(vm.globals[159])->id, 0xFFFF0001u);
  EXPECT_EQ(vm.object_as<Effect>(vm.globals[161])->id, 0xFFFF0004u);
  EXPECT_EQ(global("deep")->key(), global("DEEP")->key());
  // Builtin effect ids sit near the top of the 32-bit range and leave this counter at its start.
  EXPECT_EQ(vm.next_effect_id, 1u);
  EXPECT_EQ(vm.heap.live_count(), 8u);
  EXPECT_EQ(vm.docs.count(*vm.interner.lookup("__make_effect__")), 0u);
  EXPECT_EQ(vm.docs.count(*vm.interner.lookup("assert-failed")), 0u);
  // The ASSERT must come first, since operator[] below would insert an empty entry for a missing
  // name.
  ASSERT_EQ(vm.docs.count(*vm.interner.lookup("nth")), 1u);
  EXPECT_EQ(vm.docs[*vm.interner.lookup("nth")].kind, DefKind::Native);
}

TEST(VMState, SetGlobalKeepsSlots) {
  VM vm{builtin_natives()};
  uint32_t x = vm.interner.intern("x");
  vm.set_global(x, VMValue::integer(1));
  // Measured after the first store, which may add a slot; the second store must reuse it.
  size_t n = vm.globals.size();
  vm.set_global(x, VMValue::integer(2));
  EXPECT_EQ(vm.globals.size(), n);
  EXPECT_EQ(vm.get_global(x)->i(), 2);
}

TEST(VMState, CanonicalKeys) {
  VM vm{builtin_natives()};
  // Values held here are outside the machine's roots: keep them rooted, since
  // every allocation may collect (the GC-stress build collects at each one).
  VMValue a = vm.alloc_string("key");
  VM::RootGuard keep_a(vm, a);
  VMValue b = vm.alloc_string("key");
  VM::RootGuard keep_b(vm, b);
  // Equal strings allocated separately have different raw keys. Only their canonical forms agree,
  // which is how the map below finds under b what was stored under a.
  EXPECT_NE(a.key(), b.key());
  VMValue canon = vm.canonicalize_key(a);
  VM::RootGuard keep_canon_a(vm, canon);
  EXPECT_EQ(canon.key(), vm.canonicalize_key(b).key());
  VMap m = vm.map_insert(vm.heap.empty_map(), a, VMValue::integer(1));
  ASSERT_TRUE(vm.map_get(m, b).has_value());
  EXPECT_EQ(vm.map_get(m, b)->i(), 1);

  // Identity objects stay as they are; a list and a vector are two keys.
  VMValue atom = VMValue::heap(vm.heap.alloc_no_gc(AtomCell{VMValue::nil()}));
  VM::RootGuard keep_atom(vm, atom);
  EXPECT_EQ(vm.canonicalize_key(atom).key(), atom.key());
  VMValue list = vm.make_seq(VVec{VMValue::integer(1)}, SeqKind::List);
  VM::RootGuard keep_list(vm, list);
  VMValue vec = vm.make_seq(VVec{VMValue::integer(1)}, SeqKind::Vector);
  VM::RootGuard keep_vec(vm, vec);
  VMValue canon_list = vm.canonicalize_key(list);
  VM::RootGuard keep_canon(vm, canon_list);
  EXPECT_NE(canon_list.key(), vm.canonicalize_key(vec).key());

  // A vector holding an identity object is unhashable: a new key every time.
  VMValue holder = vm.make_seq(VVec{atom}, SeqKind::Vector);
  VM::RootGuard keep_holder(vm, holder);
  VMValue first = vm.canonicalize_key(holder);
  // Without this root the next call could collect first and reuse its place, and the two keys
  // might then compare equal.
  VM::RootGuard keep_first(vm, first);
  EXPECT_NE(first.key(), vm.canonicalize_key(holder).key());
}

}  // namespace
}  // namespace qv
