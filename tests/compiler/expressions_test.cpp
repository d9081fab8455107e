// Emitted code of expressions, calls and the core special forms, and their
// compile errors.
#include <gtest/gtest.h>

#include "runtime/compile_env.hpp"
#include "compiler/compiler_test_util.hpp"

namespace qv {
namespace {

using test::Compiled;

class Expressions : public test::CompilerTest {};



TEST_F(Expressions, Literals) {
  check_code({
      {"nil", "Const nil"},
      {"true", "Const true"},
      {"42", "Const 42"},
      {"3/4", "Const 3/4"},
      {"4/2", "Const 2/1"},
      {"\"hi\"", "Const \"hi\""},
      {"#\"a+\"", "Const #\"a+\""},
      {":k", "Const :k"},
      {":ns/k", "Const :ns/k"},
      {"()", "MakeList 0"},
      {"[1 :a]", "Const 1; Const :a; MakeVector 2"},
      {"#{}", "MakeSet 0"},
      {"{:a 1}", "Const :a; Const 1; MakeMap 1"},
  });
}

TEST_F(Expressions, Variables) {
  // Natives the machine holds are read by slot; anything else by name.
  check_code({
      {"nth", "GetGlobalSlot 0"},
      {"get", "GetGlobalSlot 8"},
      {"ns/get", "GetGlobalSlot 8"},
      {"undefined-thing", "GetGlobal 'undefined-thing"},
  });
}

TEST_F(Expressions, Operators) {
  check_code({
      {"(+ 1 2 3)", "Const 1; Const 2; Add; Const 3; Add"},
      {"(- 5)", "Const 5; Neg"},
      {"(- 10 2 3)", "Const 10; Const 2; Sub; Const 3; Sub"},
      {"(< 1 2)", "Const 1; Const 2; Lt"},
      {"(not= 1 2)", "Const 1; Const 2; Ne"},
      {"(mod -7 2)", "Const -7; Const 2; Rem"},
      {"(not nil)", "Const nil; Not"},
      // Other operand counts call the native.
      {"(+ 1)", "Const 1; CallNative + 1"},
      {"(+)", "CallNative + 0"},
      {"(< 1 2 3)", "Const 1; Const 2; Const 3; CallNative < 3"},
      {"(mod 1 2 3)", "Const 1; Const 2; Const 3; CallNative mod 3"},
  });
}

TEST_F(Expressions, OperatorSpans) {
  Compiled c = ok("(+ 1 (* 2 3) (= 4 5))");
  const Prototype& p = c.entry_proto();
  // Add twice and Mul carry spans; Eq does not.
  ASSERT_EQ(p.spans.size(), 3u);
  EXPECT_EQ(listing(c, c.entry), "Const 1; Const 2; Const 3; Mul; Add; Const 4; Const 5; Eq; Add; Return");
  EXPECT_EQ(p.spans[0].first, 3u);
  EXPECT_EQ(p.spans[0].second.start, 5u);  // (* 2 3)
  EXPECT_EQ(p.spans[1].first, 4u);
  EXPECT_EQ(p.spans[1].second.start, 0u);
  EXPECT_EQ(p.spans[2].first, 8u);
}

TEST_F(Expressions, Calls) {
  check_code({
      // A native by name, a qualified effect operation, a general call.
      {"(count [1])", "Const 1; MakeVector 1; CallNative count 1"},
      {"(state/get 1 2)", "Const 1; Const 2; PerformOp 'state 'get 2"},
      {"(f 1 2)", "Const 1; Const 2; GetGlobal 'f; Call 2"},
      {"((f) 1)", "Const 1; GetGlobal 'f; Call 0; Call 1"},
      {"(:k m)", "GetGlobal 'm; Const :k; Call 1"},
      // The special form wins whatever the namespace.
      {"(x/if true 1 2)", "Const true; JumpIfFalse +2; Const 1; Jump +1; Const 2"},
      {"(state/do 1)", "Const 1"},
  });
}

TEST_F(Expressions, LocalsHideNativesButNotOperators) {
  // A local named like a native is called as a value; operators ignore
  // locals altogether.
  EXPECT_EQ(code("(let [str f] (str 1))"), "GetGlobal 'f; SetLocal 0; Const 1; GetLocal 0; Call 1");
  EXPECT_EQ(code("(let [+ str] (+ 1 2))"), "GetGlobalSlot 40; SetLocal 0; Const 1; Const 2; Add");
  // A native captured from an enclosing function is an upvalue.
  Compiled c = ok("(fn [str] (fn [] (str 1)))");
  EXPECT_EQ(listing(c, 0), "Const 1; GetUpvalue 0; Call 1; Return");
}

TEST_F(Expressions, CallSpans) {
  Compiled c = ok("(do (f 1) (count x))");
  const Prototype& p = c.entry_proto();
  // GetGlobal f, Call, GetGlobal x, CallNative.
  ASSERT_EQ(p.spans.size(), 4u);
  EXPECT_EQ(src.substr(p.spans[1].second.start, p.spans[1].second.end - p.spans[1].second.start), "(f 1)");
  EXPECT_EQ(src.substr(p.spans[3].second.start, p.spans[3].second.end - p.spans[3].second.start), "(count x)");
}

TEST_F(Expressions, IfDoAndOr) {
  check_code({
      {"(if x 1 2)", "GetGlobal 'x; JumpIfFalse +2; Const 1; Jump +1; Const 2"},
      {"(if x 1)", "GetGlobal 'x; JumpIfFalse +2; Const 1; Jump +1; Const nil"},
      {"(if x)", "GetGlobal 'x; JumpIfFalse +2; Const nil; Jump +1; Const nil"},
      {"(if true 1 2 3)", "Const true; JumpIfFalse +2; Const 1; Jump +1; Const 2"},
      {"(do)", "Const nil"},
      {"(do 1 2 3)", "Const 1; Pop; Const 2; Pop; Const 3"},
      {"(and)", "Const true"},
      {"(or)", "Const nil"},
      {"(and x)", "GetGlobal 'x"},
      {"(and 1 nil (f))", "Const 1; Dup; JumpIfFalse +7; Pop; Const nil; Dup; JumpIfFalse +3; Pop; GetGlobal 'f; Call 0"},
      {"(or a b)", "GetGlobal 'a; Dup; JumpIfTrue +2; Pop; GetGlobal 'b"},
  });
}

TEST_F(Expressions, LetDefQuoteAssert) {
  check_code({
      {"(let [a 1 b a] b)", "Const 1; SetLocal 0; GetLocal 0; SetLocal 1; GetLocal 1"},
      {"(let [a 1 a 2] a)", "Const 1; SetLocal 0; Const 2; SetLocal 1; GetLocal 1"},
      {"(let [_ 1])", "Const 1; Pop; Const nil"},
      {"(def x 1)", "Const 1; Dup; DefGlobal 'x"},
      {"(def ns/x \"doc\" 1)", "Const 1; Dup; DefGlobal 'x"},
      {"(def x \"just a string\")", "Const \"just a string\"; Dup; DefGlobal 'x"},
      {"(quote (a [b] {:k 1}))", "Const ('a ['b] {:k 1})"},
      {"(assert x)",
       "GetGlobal 'x; JumpIfTrue +4; Const \"assertion failed\"; GetGlobal 'assert-failed; Call 1; Jump +1; Const nil"},
      {"(assert x \"m\")", "GetGlobal 'x; JumpIfTrue +4; Const \"m\"; GetGlobal 'assert-failed; Call 1; Jump +1; Const nil"},
  });
}

TEST_F(Expressions, DefRecordsDocs) {
  VmCompileEnv env(vm);
  Compiler c = Compiler::with_env(env);
  auto forms = reader::read_str("(do (def a \"first\" 1) (def a \"second\" 2) (def b \"only\"))");
  ASSERT_TRUE(forms);
  ASSERT_TRUE(c.compile(forms->at(0)));
  uint32_t a = vm.interner.intern("a");
  ASSERT_TRUE(c.docs().contains(a));
  EXPECT_EQ(c.docs().at(a).docstring, "second");
  EXPECT_EQ(c.docs().at(a).kind, DefKind::Def);
  ASSERT_TRUE(c.docs().at(a).span);
  EXPECT_EQ(c.docs().at(a).span->start, 23u);  // the head of the second def
  EXPECT_FALSE(c.docs().contains(vm.interner.intern("b")));
}

TEST_F(Expressions, LoopAndRecur) {
  check_code({
      {"(loop [i 0] (if (< i 3) (recur (+ i 1)) i))",
       "Const 0; SetLocal 0; GetLocal 0; Const 3; Lt; JumpIfFalse +7; GetLocal 0; Const 1; Add; SetLocal 0; "
       "Jump -9; Const nil; Jump +1; GetLocal 0"},
      // recur stores into the slots the bindings got, last value first.
      {"(loop [x (let [t 1] t) y 2] (recur y x))",
       "Const 1; SetLocal 0; GetLocal 0; SetLocal 1; Const 2; SetLocal 2; GetLocal 2; GetLocal 1; SetLocal 2; "
       "SetLocal 1; Jump -5; Const nil"},
      {"(loop [] 1)", "Const 1"},
  });
}

TEST_F(Expressions, AccumulatingLoops) {
  // A loop binding that only feeds its own (assoc x ...) / (conj x ...) in
  // recur and is otherwise read only as the loop's value: its calls change
  // the collection in place, under a token the loop's entry takes (with its
  // first binding's initial value).
  check_code({
      {"(loop [i 0 m {}] (if (= i 3) m (recur (+ i 1) (assoc m i i))))",
       "Const 0; SetLocalToken 0 2 0; MakeMap 0; SetLocal 1; GetLocal 0; Const 3; Eq; JumpIfFalse +2; GetLocal 1; "
       "Jump +11; GetLocal 0; Const 1; Add; GetLocal 1; GetLocal 0; GetLocal 0; AssocOwned 2 1 3; SetLocal 1; "
       "SetLocal 0; Jump -16; Const nil"},
      // Read anywhere else, the binding keeps the plain native call.
      {"(loop [i 0 m {}] (if (= i 3) (count m) (recur (+ i 1) (assoc m i i))))",
       "Const 0; SetLocal 0; MakeMap 0; SetLocal 1; GetLocal 0; Const 3; Eq; JumpIfFalse +3; GetLocal 1; "
       "CallNative count 1; Jump +11; GetLocal 0; Const 1; Add; GetLocal 1; GetLocal 0; GetLocal 0; "
       "CallNative assoc 3; SetLocal 1; SetLocal 0; Jump -17; Const nil"},
  });
  struct Case {
    const char* text;
    size_t owned;   // AssocOwned and ConjOwned sites, in every prototype
    size_t tokens;  // SetLocalToken: one per accumulating loop
  };
  const Case cases[] = {
      {"(loop [i 0 v []] (if (= i 3) v (recur (+ i 1) (conj v i))))", 1, 1},
      {"(loop [m {} v []] (recur (assoc m 1 2 3 4) (conj v 1 2)))", 2, 1},
      // The loop's value through let and if.
      {"(loop [i 0 m {}] (let [j i] (if (= j 3) (if true m nil) (recur (+ i 1) (assoc m i i)))))", 1, 1},
      // Nested loops accumulate each on their own.
      {"(loop [i 0 acc []] (if (= i 2) acc (recur (+ i 1) (conj acc (loop [j 0 m {}] (if (= j 2) m "
       "(recur (+ j 1) (assoc m j j))))))))",
       2, 2},
      {"(fn [n] (loop [i 0 m {}] (if (= i n) m (recur (+ i 1) (assoc m i i)))))", 1, 1},
      // Passed on unchanged to its own slot, or looked into by contains?.
      {"(loop [i 0 m {}] (if (= i 1) (recur (+ i 1) m) (recur (+ i 1) (assoc m i i))))", 1, 1},
      {"(loop [i 0 s #{} out []] (if (= i 3) out (if (contains? s i) (recur (+ i 1) s out) "
       "(recur (+ i 1) (conj s i) (conj out i)))))",
       2, 1},
      {"(loop [i 0 m {}] (if (contains? m 3) m (recur (+ i 1) (assoc m i (contains? m i)))))", 1, 1},
      // Spoiled: read in a key or value, in another recur value, in a
      // non-tail position, captured, read as the value of a nested loop, as
      // contains?'s key or collection other than plainly, or passed on to
      // another binding's slot.
      {"(loop [i 0 m {}] (if (= i 3) m (recur (+ i 1) (assoc m i (count m)))))", 0, 0},
      {"(loop [i 0 m {}] (if (= i 3) m (recur (+ i 1) (assoc m m i))))", 0, 0},
      {"(loop [m {} n {}] (recur (assoc m 1 1) m))", 0, 0},
      {"(loop [i 0 m {}] (if (= i 3) [m] (recur (+ i 1) (assoc m i i))))", 0, 0},
      {"(loop [i 0 m {} f nil] (if (= i 3) f (recur (+ i 1) (assoc m i i) (fn [] m))))", 0, 0},
      {"(loop [i 0 m {}] (if (= i 3) (loop [k 0] m) (recur (+ i 1) (assoc m i i))))", 0, 0},
      {"(loop [a {} b {}] (recur (assoc b 1 1) b))", 0, 0},
      {"(loop [i 0 s #{}] (if (contains? #{} s) s (recur (+ i 1) (conj s i))))", 0, 0},
      {"(loop [i 0 s #{}] (if (contains? (do s) i) s (recur (+ i 1) (conj s i))))", 0, 0},
      {"(loop [s #{} t #{}] (if (contains? s 1) s (recur t (conj s 1))))", 0, 0},
      {"(let [contains? (fn [c k] c)] (loop [i 0 s #{}] (if (contains? s i) s (recur (+ i 1) (conj s i)))))", 0, 0},
      // Not the built-in call: a local assoc, a call that
      // is not directly recur's value, a function's own recur.
      {"(let [assoc (fn [m k v] m)] (loop [i 0 m {}] (if (= i 3) m (recur (+ i 1) (assoc m i i)))))", 0, 0},
      {"(loop [i 0 m {}] (if (= i 3) m (recur (+ i 1) (do (assoc m i i)))))", 0, 0},
      {"(fn [m] (recur (assoc m 1 1)))", 0, 0},
      // A let shadowing the binding: its assoc is not the binding's.
      {"(loop [i 0 m {}] (if (= i 3) m (let [m {:x 1}] (recur (+ i 1) (assoc m i i)))))", 0, 0},
  };
  for (const Case& c : cases) {
    Compiled u = ok(c.text);
    size_t owned = 0, tokens = 0;
    for (const Prototype& p : u.unit.prototypes) {
      owned += count_op(p, OpCode::AssocOwned) + count_op(p, OpCode::ConjOwned);
      tokens += count_op(p, OpCode::SetLocalToken);
    }
    EXPECT_EQ(owned, c.owned) << c.text;
    EXPECT_EQ(tokens, c.tokens) << c.text;
  }
}

TEST_F(Expressions, RecurInFunctionBody) {
  Compiled c = ok("(fn [a b] (recur b a))");
  EXPECT_EQ(listing(c, 0), "GetLocal 1; GetLocal 0; SetLocal 1; SetLocal 0; Jump -5; Const nil; Return");
  Compiled v = ok("(fn [a & r] (recur 1 r))");
  EXPECT_EQ(listing(v, 0), "Const 1; GetLocal 1; SetLocal 1; SetLocal 0; Jump -5; Const nil; Return");
}

TEST_F(Expressions, MatchInLoopBodyIsNotATailCallUnlessTheLoopIs) {
  // The loop is an operand: its body may recur, but a match there must
  // return into the addition.
  Compiled c = ok("(+ 1 (loop [x 1] (match x 1 10)))");
  EXPECT_EQ(count_op(c.entry_proto(), OpCode::TailCall), 0u);
  EXPECT_EQ(count_op(c.entry_proto(), OpCode::Call), 1u);
  // A loop in tail position keeps the tail call of its match.
  Compiled t = ok("(loop [x 1] (match x 1 10))");
  EXPECT_EQ(count_op(t.entry_proto(), OpCode::TailCall), 1u);
  // And recur still works in the non-tail loop.
  EXPECT_TRUE(compile("(+ 1 (loop [x 1] (if (< x 3) (recur (+ x 1)) x)))"));
}

TEST_F(Expressions, SlotPredictionOnlyForGlobalsTheMachineHolds) {
  // b is defined by this very form: its slot is not known for sure (the
  // def of a may never run), so b is read by name.
  EXPECT_EQ(code("(do (if false (def a 1)) (def b 2) b)"),
            "Const false; JumpIfFalse +4; Const 1; Dup; DefGlobal 'a; Jump +1; Const nil; Pop; "
            "Const 2; Dup; DefGlobal 'b; Pop; GetGlobal 'b");
  EXPECT_EQ(code("(do (defn f [n] (f n)) (f 1))"),
            "MakeClosure 0 0; Dup; DefGlobal 'f; Pop; Const 1; GetGlobal 'f; Call 1");
  // Once the machine holds the name, later compilers read it by slot.
  uint32_t b = vm.interner.intern("b");
  vm.set_global(b, VMValue::integer(2));
  EXPECT_EQ(code("b"), "GetGlobalSlot " + std::to_string(vm.global_index.at(b)));
}

TEST_F(Expressions, Errors) {
  check_errors({
                   {"(if)", "invalid syntax: if requires a test expression", "if"},
                   {"(let)", "invalid syntax: let requires bindings vector", "let"},
                   {"(let (a 1) a)", "invalid syntax: let bindings must be a vector", "(a 1)",
                    "use [name value ...] form"},
                   {"(let [a] a)", "invalid syntax: let bindings must have even count", "[a]"},
                   {"(def x)", "invalid syntax: def requires a name and value", "def"},
                   {"(def \"x\" 1)", "invalid syntax: def name must be a symbol", "\"x\"",
                    "def expects (def name value)"},
                   {"(quote)", "invalid syntax: quote expects exactly 1 argument", "quote"},
                   {"(quote a b)", "invalid syntax: quote expects exactly 1 argument", "quote"},
                   {"(assert)", "invalid syntax: assert requires an expression", "(assert)"},
                   {"(loop)", "invalid syntax: loop requires bindings vector", "loop"},
                   {"(loop x 1)", "invalid syntax: loop bindings must be a vector", "x"},
                   {"(loop [x] 1)", "invalid syntax: loop bindings must have even count", "[x]"},
                   {"(loop [[a] 1] a)", "invalid syntax: only simple symbol patterns supported in loop bindings",
                    "[a]"},
                   {"(loop [n/a 1] a)", "invalid syntax: only simple symbol patterns supported in loop bindings",
                    "n/a"},
                   {"(loop [i 0] (do (recur 1) 2))", "invalid syntax: recur must be in tail position", "recur"},
                   {"(recur 1)", "invalid syntax: recur outside of loop", "recur"},
                   {"(loop [a 1] (recur 1 2))", "invalid syntax: recur arity mismatch: expected 1, got 2", "recur"},
                   {"(loop [i 0] (match i 0 (recur 1) _ i))", "invalid syntax: recur outside of loop", "recur"},
                   {"(fn [[a b]] (recur 1 2))", "invalid syntax: recur arity mismatch: expected 1, got 2", "recur"},
                   {"(fn [x :when (recur 1)] x)", "invalid syntax: recur outside of loop", "recur"},
                   {"(unquote x)", "invalid syntax: unquote outside of syntax-quote", "unquote"},
                   {"(unquote-splicing x)", "invalid syntax: unquote-splicing outside of syntax-quote",
                    "unquote-splicing"},
               });
}

TEST_F(Expressions, UnsupportedValuesAndEmptyList) {
  Value atom = Value::meta(Value::atom(std::make_shared<SourceAtom>(Value())), Span{3, 7, 0, 3, {}});
  auto r = compile_form(atom);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unsupported expression: atom");
  ASSERT_TRUE(r.error().span);
  EXPECT_EQ(r.error().span->start, 3u);
  auto n = compile_form(Value::native_fn(NativeFn{"f", nullptr}));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().to_string(), "unsupported expression: native-fn");

  VmCompileEnv env(vm);
  Compiler c = Compiler::with_env(env);
  c.push_function(FunctionBuilder::make(std::nullopt, 0));
  auto e = c.compile_list_with_span(List(), Span{1, 3, 0, 1, {}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error()->to_string(), "empty list");
  EXPECT_EQ(e.error()->span->start, 1u);
}

TEST_F(Expressions, LiteralCountLimits) {
  std::vector<Value> big(65536, Value::integer(1));
  auto r = compile_form(Value::meta(test::vec(big), Span{0, 1, 0, 0, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid syntax: vector too large");
  EXPECT_TRUE(r.error().span);
  big.pop_back();
  auto fits = compile_form(test::vec(big));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->entry_proto().code.at(65535), encode_ab(OpCode::MakeVector, 65535));
}

TEST_F(Expressions, ArgumentLimit) {
  std::vector<Value> call{test::sym("f")};
  call.resize(256, Value::integer(0));  // 255 arguments
  EXPECT_TRUE(compile_form(test::list(call)));
  call.push_back(Value::integer(0));
  auto r = compile_form(test::list(call));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid syntax: too many arguments (max 255)");
  call[0] = test::sym("count");
  EXPECT_EQ(compile_form(test::list(call)).error().to_string(), "invalid syntax: too many arguments (max 255)");
  call[0] = Value::symbol(Symbol(SharedString("E"), SharedString("op")));
  EXPECT_EQ(compile_form(test::list(call)).error().to_string(), "invalid syntax: too many arguments (max 255)");
}

TEST_F(Expressions, PerformOpBeyondSmallConstantIndices) {
  // 300 distinct constants before the operation call push its symbols past
  // the 8-bit operands of PerformOp: a function of its own performs it, its
  // pool starting with the two names, called with the arguments.
  std::string text = "(do";
  for (int i = 0; i < 300; ++i) {
    text += ' ';
    text += std::to_string(i);
  }
  text += " (state/put 1 2))";
  Compiled c = ok(text);
  EXPECT_EQ(listing(c, 0), "GetLocal 0; GetLocal 1; PerformOp 'state 'put 2; Return");
  EXPECT_EQ(c.proto(0).arity, 2);
  EXPECT_TRUE(listing(c, 1).ends_with("Const 1; Const 2; MakeClosure 0 0; Call 2; Return")) << listing(c, 1);
}

}  // namespace
}  // namespace qv
