// Patterns of clause parameters and match, the match form, and the
// destructuring of let bindings.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compiler_test_util.hpp"

namespace qv {
namespace {

using test::Compiled;

// Checks patterns by rendering them as short strings, one for each clause, and compares
// destructuring by its instruction listing, since let compiles patterns to plain code instead of
// pattern data.
class Patterns : public test::CompilerTest {
 protected:
  // Declares (defdata Opt (Some [value]) (None)) in the machine's registry,
  // as a defdata form compiled earlier would have.
  void register_opt() {
    // The order matters: a variant's index is its position here, so Some shows as 0.0 and None as
    // 0.1 in the rendered patterns.
    std::vector<VariantDef> variants{
        VariantDef::make(vm.interner.intern("Some"), {vm.interner.intern("value")}),
        VariantDef::make(vm.interner.intern("None"), {}),
    };
    // A failed ASSERT returns from this helper only; the calling test goes on and would then
    // report unknown constructors as well.
    ASSERT_TRUE(vm.type_registry.register_type(vm.interner.intern("Opt"), std::move(variants)));
  }

  // The patterns of every clause of the first closure template in the entry.
  std::vector<std::string> patterns(const Compiled& c) {
    std::vector<std::string> out;
    const Prototype& entry = c.entry_proto();
    for (uint32_t w : entry.code) {
      if (decode(w).op != static_cast<uint8_t>(OpCode::MakeMultiClosure)) continue;
      const auto& tmpl = std::get<ClosureTemplate>(*c.unit.heap.get(entry.constants.at(arg_u16(w)).key()));
      for (const ClauseInfo& ci : *tmpl.clauses) {
        std::string s;
        for (const CompiledPattern& p : ci.patterns) {
          if (!s.empty()) s += ' ';
          // Constant indexes in a pattern refer to the constants of that clause's own body
          // prototype, not to those of the entry, so the body is passed along.
          s += show_pattern(c, c.proto(ci.proto_idx), p);
        }
        out.push_back(s);
      }
      return out;
    }
    // ADD_FAILURE is used because the ASSERT macros cannot be used in a function that returns a
    // value.
    ADD_FAILURE() << "no template";
    return out;
  }

  // Notation: $2 binds local slot 2, _ matches without binding, =1 is a literal, [..] and {..} are
  // sequence and map patterns, and (0.1 ..) is type 0, variant 1 with its field patterns. Nested
  // patterns recurse with the same body, because they share its constants.
  std::string show_pattern(const Compiled& c, const Prototype& body, const CompiledPattern& p) {
    auto k = [&](uint16_t idx) { return show_const(c, body.constants.at(idx)); };
    // The test is for presence, not for a nonzero slot: slot 0 is valid and prints as " :as $0".
    auto as = [](const std::optional<uint8_t>& s) { return s ? " :as $" + std::to_string(*s) : std::string(); };
    if (const auto* b = std::get_if<CompiledPattern::Bind>(&p.node)) return "$" + std::to_string(b->slot);
    if (std::holds_alternative<CompiledPattern::Wildcard>(p.node)) return "_";
    if (const auto* l = std::get_if<CompiledPattern::Literal>(&p.node)) return "=" + k(l->const_idx);
    if (const auto* s = std::get_if<CompiledPattern::Sequential>(&p.node)) {
      std::string out = "[";
      for (size_t i = 0; i < s->required.size(); ++i) out += (i ? " " : "") + show_pattern(c, body, s->required[i]);
      if (s->rest) out += " & " + show_pattern(c, body, *s->rest);
      return out + as(s->as_slot) + "]";
    }
    if (const auto* a = std::get_if<CompiledPattern::Associative>(&p.node)) {
      std::string out = "{";
      // The constant index is printed after @ along with the key, because a default belongs to a
      // key through that index. Equal text with different indexes would not pair up.
      for (size_t i = 0; i < a->keys.size(); ++i)
        out += (i ? " " : "") + k(a->keys[i].key_const) + "@" + std::to_string(a->keys[i].key_const) + " " +
               show_pattern(c, body, a->keys[i].pattern);
      for (const auto& d : a->defaults)
        out += " :or " + k(d.key_const) + "@" + std::to_string(d.key_const) + " " + k(d.default_const);
      return out + as(a->as_slot) + "}";
    }
    // The last alternative is taken without a test; std::get throws if the node holds something
    // else.
    const auto& v = std::get<CompiledPattern::Variant>(p.node);
    std::string out = "(" + std::to_string(v.type_id) + "." + std::to_string(v.variant_idx);
    for (const CompiledPattern& f : v.field_patterns) out += " " + show_pattern(c, body, f);
    return out + ")";
  }
};

TEST_F(Patterns, ParameterPatterns) {
  // Slots are handed out in reading order, also inside nested patterns: a takes 0, then b, r and
  // all take 1 to 3. In the last vector :as is written first, so w takes 4 and x takes 5. The
  // qualified symbol ns/sym is a literal and keeps only its name part.
  Compiled c = ok("(fn [a 1 \"s\" :kw ns/sym nil _ [b & r :as all] [:as w x]] a)");
  EXPECT_EQ(patterns(c), std::vector<std::string>{
                             "$0 =1 =\"s\" =:kw ='sym =nil _ [$1 & $2 :as $3] [$5 :as $4]"});
}

TEST_F(Patterns, AssociativePatterns) {
  // Keys come as :keys, :strs, :syms, then plain entries; :or defaults are
  // quoted data filed under the key constant of the name they serve.
  Compiled c = ok("(fn [{:keys [a] :strs [s] :syms [y] :or {a (+ 1 2)} :as m}] a)");
  // The :as name takes slot 0 although it is written last; the keys follow with 1, 2 and 3. The
  // default stays the list (+ 1 2) and is not evaluated to 3.
  EXPECT_EQ(patterns(c), std::vector<std::string>{"{:a@0 $1 \"s\"@1 $2 'y@2 $3 :or :a@0 ('+ 1 2) :as $0}"});
  // The :or map names the symbol s, but the default is filed under the string "s", constant 0,
  // which is what :strs looks up.
  EXPECT_EQ(patterns(ok("(fn [{:strs [s] :or {s 0}}] s)")), std::vector<std::string>{"{\"s\"@0 $0 :or \"s\"@0 0}"});
  // A plain entry's default is filed under its lookup key, not its name.
  EXPECT_EQ(patterns(ok("(fn [{x :k :or {:k 0}}] x)")), std::vector<std::string>{"{:k@0 $0 :or :k@0 0}"});
  // Here the default is filed under the symbol x as constant 1, while the key :k is constant 0, so
  // the two do not pair.
  EXPECT_EQ(patterns(ok("(fn [{x :k :or {x 0}}] x)")), std::vector<std::string>{"{:k@0 $0 :or 'x@1 0}"});
  // A string lookup key pairs with an equal string :or key, although the
  // two literals are separate objects.
  EXPECT_EQ(patterns(ok("(fn [{x \"k\" :or {\"k\" 0}}] x)")), std::vector<std::string>{"{\"k\"@0 $0 :or \"k\"@0 0}"});
  // The same holds for collections: the two vectors are equal by content and so share constant 0.
  EXPECT_EQ(patterns(ok("(fn [{x [\"k\"] :or {[\"k\"] 0}}] x)")),
            std::vector<std::string>{"{[\"k\"]@0 $0 :or [\"k\"]@0 0}"});
}

TEST_F(Patterns, DuplicateNames) {
  CompileError e = err("(fn [a a] a)");
  EXPECT_EQ(e.to_string(), "duplicate parameter: a");
  // The error points at the second a, offset 7, and the related span at the first, offset 5.
  EXPECT_EQ(e.span->start, 7u);
  ASSERT_EQ(e.related.size(), 1u);
  EXPECT_EQ(e.related[0].span.start, 5u);
  EXPECT_EQ(e.related[0].role, SpanRole::PreviousUse);
  EXPECT_EQ(e.related[0].message, "first defined here");
  // Names bound by :keys have no span to point at.
  CompileError k = err("(fn [{:keys [a]} a] a)");
  // The second a is a plain parameter, so it is tested against the name from :keys; the reverse
  // order is accepted below.
  EXPECT_EQ(k.to_string(), "duplicate parameter: a");
  EXPECT_TRUE(k.related.empty());
  // :keys and :as names are not tested against earlier names; the later
  // declaration wins in the body.
  EXPECT_TRUE(compile("(fn [a {:keys [a]}] a)"));
  // The element x takes slot 0 and the :as name slot 1, so the body reads slot 1, the whole
  // vector.
  Compiled x = ok("(fn [[x :as x]] x)");
  EXPECT_EQ(listing(x, 0), "GetLocal 1; Return");
}

TEST_F(Patterns, PatternErrors) {
  // Each row gives the source, the message, the text under the error's span and, where present,
  // the help text. An unknown list pattern is worded by position: directly in a match clause it
  // gets the match message, but nested in a vector there it gets the same message as in fn. The
  // help names the head when it is a symbol and is generic when it is not, as with (1 a).
  check_errors({
      {"(fn [()] 1)", "invalid syntax: invalid pattern", "()"},
      {"(fn [#{1}] 1)", "invalid syntax: invalid pattern", "#{1}"},
      {"(fn [#\"r\"] 1)", "invalid syntax: invalid pattern", "#\"r\""},
      {"(fn [[a :as]] a)", "invalid syntax: expected symbol after :as", ":as"},
      {"(fn [[a :as 1]] a)", "invalid syntax: expected symbol after :as", "1"},
      {"(fn [[a & b & c]] a)", "invalid syntax: multiple & in pattern", "&"},
      {"(fn [[a &]] a)", "invalid syntax: expected pattern after &", "&"},
      {"(fn [[a & b c]] a)", "invalid syntax: only :as allowed after rest parameter", "c"},
      {"(fn [{:or 1}] 1)", "invalid syntax: expected map after :or", "1"},
      {"(fn [{:as 1}] 1)", "invalid syntax: expected symbol after :as", "1"},
      {"(fn [{:keys a}] 1)", "invalid syntax: expected vector of symbols", "a"},
      {"(fn [{:keys [n/a]}] 1)", "invalid syntax: expected symbol in binding list", "n/a"},
      {"(fn [(Foo a)] a)", "invalid syntax: list patterns require a variant constructor", "(Foo a)",
       "`Foo` is not a known variant constructor \xE2\x80\x94 define it with (defdata Type (Foo [...]))"},
      {"(fn [(1 a)] a)", "invalid syntax: list patterns require a variant constructor", "(1 a)",
       "list patterns like (Foo x) require Foo to be a variant constructor defined via defdata"},
      {"(match v (Foo a) a)", "invalid syntax: list patterns are only supported for variant constructors in match",
       "(Foo a)", "`Foo` is not a known variant constructor \xE2\x80\x94 define it with (defdata Type (Foo [...]))"},
      {"(match v (1 a) a)", "invalid syntax: list patterns are only supported for variant constructors in match",
       "(1 a)", "match patterns like (Foo x) require Foo to be a variant constructor defined via defdata"},
      {"(match v [(Foo a)] a)", "invalid syntax: list patterns require a variant constructor", "(Foo a)",
       "`Foo` is not a known variant constructor \xE2\x80\x94 define it with (defdata Type (Foo [...]))"},
      {"(match x)", "invalid syntax: match requires a scrutinee and pattern/body pairs", "match"},
      {"(match x 1)", "invalid syntax: match requires a scrutinee and pattern/body pairs", "match"},
      {"(match x 1 2 3)", "invalid syntax: match requires a scrutinee and pattern/body pairs", "match"},
  });
}

TEST_F(Patterns, Match) {
  Compiled c = ok("(match x 1 :one _ :other)");
  // The scrutinee is pushed first, then a closure with one clause for each pattern and body, which
  // is called with that single argument. The last operand of MakeMultiClosure counts captured
  // values, here none.
  EXPECT_EQ(listing(c, c.entry), "GetGlobal 'x; MakeMultiClosure #0 0; TailCall 1; Return");
  // Clause bodies are separate prototypes numbered in clause order. They hold no matching code, as
  // the patterns live in the template.
  EXPECT_EQ(listing(c, 0), "Const :one; Return");
  EXPECT_EQ(listing(c, 1), "Const :other; Return");
  uint32_t name = vm.interner.intern("match__fn");
  EXPECT_EQ(c.proto(0).name, name);
  EXPECT_EQ(c.proto(0).arity, 1);
  EXPECT_EQ(patterns(c), (std::vector<std::string>{"=1", "_"}));
  // Even a single clause with a plain name is a template.
  Compiled one = ok("(match 1 y y)");
  EXPECT_EQ(listing(one, one.entry), "Const 1; MakeMultiClosure #0 0; TailCall 1; Return");
  EXPECT_EQ(patterns(one), std::vector<std::string>{"$0"});
  // A qualified symbol stands for its name part.
  EXPECT_EQ(patterns(ok("(match 'b ns/b 1 _ 2)")), (std::vector<std::string>{"='b", "_"}));
}

TEST_F(Patterns, MatchTailCallsOnlyInFunctionTail) {
  // Inner functions get their prototypes first, so the clause body is prototype 0 and the
  // enclosing fn is prototype 1.
  EXPECT_EQ(count_op(ok("(fn [v] (match v _ 1))").proto(1), OpCode::TailCall), 1u);
  // The result is still needed by Dup and DefGlobal, so a tail call here would leave before x is
  // defined.
  EXPECT_EQ(code("(def x (match 1 1 :a))"), "Const 1; MakeMultiClosure #0 0; Call 1; Dup; DefGlobal 'x");
  EXPECT_EQ(code("(f (match 1 1 :a))"), "Const 1; MakeMultiClosure #0 0; Call 1; GetGlobal 'f; Call 1");
  EXPECT_EQ(count_op(ok("(fn [v] (do (match v _ 1) 2))").proto(1), OpCode::TailCall), 0u);
  // The let is in tail position, but the value of a binding is not. In the next two cases the tail
  // position passes through a let body and an if branch.
  EXPECT_EQ(count_op(ok("(fn [v] (let [a (match v _ 1)] a))").proto(1), OpCode::TailCall), 0u);
  EXPECT_EQ(count_op(ok("(fn [v] (let [a 1] (match v _ a)))").proto(1), OpCode::TailCall), 1u);
  EXPECT_EQ(count_op(ok("(fn [v] (if v (match v _ 1) 2))").proto(1), OpCode::TailCall), 1u);
  // The match's span is the match head symbol.
  Compiled c = ok("(f (match 1 1 :a))");
  // The f is at offset 1 and the inner parenthesis at 3, so 4 is the first letter of match. The
  // first recorded span belongs to the match, because arguments are compiled before the callee.
  EXPECT_EQ(c.entry_proto().spans.at(0).second.start, 4u);
}

TEST_F(Patterns, MatchCapturesLikeFunctions) {
  Compiled c = ok("(fn [a b] (match a 1 b 2 a))");
  // Clause 1 reads b, clause 2 reads a: one union [b a].
  EXPECT_EQ(listing(c, 0), "GetUpvalue 0; Return");
  EXPECT_EQ(listing(c, 1), "GetUpvalue 1; Return");
  // The first GetLocal 0 is the scrutinee a; the next two push the captures b and a in union
  // order. So MakeMultiClosure takes 2 values and TailCall just 1.
  EXPECT_EQ(listing(c, 2), "GetLocal 0; GetLocal 1; GetLocal 0; MakeMultiClosure #0 2; TailCall 1; Return");
}

TEST_F(Patterns, VariantPatterns) {
  // Registration must come before compiling, because without it (Some x) is rejected as an unknown
  // constructor.
  register_opt();
  Compiled c = ok("(match v (Some x) x (None) 0)");
  EXPECT_EQ(patterns(c), (std::vector<std::string>{"(0.0 $0)", "(0.1)"}));
  EXPECT_EQ(patterns(ok("(fn [(Some [a b])] a)")), std::vector<std::string>{"(0.0 [$0 $1])"});
  EXPECT_EQ(patterns(ok("(match v (Some (Some _)) 1)")), std::vector<std::string>{"(0.0 (0.0 _))"});
  // The number of field patterns must match the declaration exactly; both too few and too many are
  // refused at compile time.
  check_errors({
      {"(match v (Some) 1)", "invalid syntax: variant Some expects 1 fields, got 0", "(Some)"},
      {"(fn [(None 1)] 1)", "invalid syntax: variant None expects 0 fields, got 1", "(None 1)"},
  });
}

TEST_F(Patterns, VectorDestructuring) {
  // Slot 0 is a hidden local holding the vector, and the names follow: all is 1, a is 2, b is 3
  // and r is 4. The rest is fetched by dropping the 2 elements already bound, with the count
  // pushed before the vector. The copy left by Dup stays on the stack until the final Pop.
  EXPECT_EQ(code("(let [[a b & r :as all] v] r)"),
            "GetGlobal 'v; Dup; SetLocal 0; GetLocal 0; SetLocal 1; "
            "GetLocal 0; Const 0; CallNative nth 2; SetLocal 2; "
            "GetLocal 0; Const 1; CallNative nth 2; SetLocal 3; "
            "Const 2; GetLocal 0; CallNative drop 2; SetLocal 4; Pop; GetLocal 4");
  Compiled c = ok("(let [[a b & r :as all] v] r)");
  // Every CallNative carries the vector pattern's span; GetGlobal v its own.
  const Prototype& p = c.entry_proto();
  // The four spans belong to GetGlobal, the two nth calls and drop. The count is asserted first
  // because the loop indexes up to 3.
  ASSERT_EQ(p.spans.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(span_text(p.spans[i].second.to_span()), "[a b & r :as all]");
  // A span is filed under the index of its instruction: seven words, from GetGlobal to Const 0,
  // come before the first nth.
  EXPECT_EQ(p.spans[1].first, 7u);
  // Nested patterns take their own hidden local.
  EXPECT_EQ(code("(let [[[x] _] v] x)"),
            "GetGlobal 'v; Dup; SetLocal 0; GetLocal 0; Const 0; CallNative nth 2; "
            "Dup; SetLocal 1; GetLocal 1; Const 0; CallNative nth 2; SetLocal 2; Pop; "
            "GetLocal 0; Const 1; CallNative nth 2; Pop; Pop; GetLocal 2");
}

TEST_F(Patterns, MapDestructuring) {
  // Defaults are evaluated and see the names bound before them.
  EXPECT_EQ(code("(let [{:keys [a b] :or {b a}} m] b)"),
            "GetGlobal 'm; Dup; Const :a; CallNative get 2; SetLocal 0; "
            "Dup; Const :b; GetLocal 0; CallNative get 3; SetLocal 1; Pop; GetLocal 1");
  // As in parameters, :as is bound first and so takes slot 0, wherever it stands in the map.
  EXPECT_EQ(code("(let [{:strs [s] :syms [y] x :k :as all} m] x)"),
            "GetGlobal 'm; Dup; SetLocal 0; Dup; Const \"s\"; CallNative get 2; SetLocal 1; "
            "Dup; Const 'y; CallNative get 2; SetLocal 2; Dup; Const :k; CallNative get 2; SetLocal 3; Pop; GetLocal 3");
  // :or does not serve plain entries in a binding.
  EXPECT_EQ(code("(let [{x :k :or {x 1}} m] x)"),
            "GetGlobal 'm; Dup; Const :k; CallNative get 2; SetLocal 0; Pop; GetLocal 0");
}

TEST_F(Patterns, VariantDestructuring) {
  register_opt();
  // A field is read through the keyword of its declared name, here :value, so the compiler takes
  // the name from the registry and not from the pattern.
  EXPECT_EQ(code("(let [(Some v) x] v)"),
            "GetGlobal 'x; Dup; SetLocal 0; GetLocal 0; Const :value; CallNative get 2; SetLocal 1; Pop; GetLocal 1");
  check_errors({
      {"(let [(Some) x] 1)", "invalid syntax: variant Some expects 1 fields, got 0", "(Some)"},
      // A local of the constructor's name hides it.
      {"(let [Some 1 (Some v) x] v)",
       "invalid syntax: list patterns in let bindings are only supported for ADT variant destructuring", "(Some v)"},
  });
}

TEST_F(Patterns, DestructuringErrors) {
  // A let accepts fewer patterns than a clause: literals such as 1 and :a, valid as parameters,
  // are errors here. Shared messages may also carry a different span: a dangling :as is reported
  // on the whole vector, not on the :as itself.
  check_errors({
      {"(let [ns/a 1] a)", "invalid syntax: only simple symbol patterns supported in let bindings", "ns/a"},
      {"(let [:a 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings", ":a"},
      {"(let [1 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings", "1"},
      {"(let [() 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings", "()"},
      {"(let [(f x) 1] x)",
       "invalid syntax: list patterns in let bindings are only supported for ADT variant destructuring", "(f x)"},
      {"(let [[a :as] v] a)", "invalid syntax: expected symbol after :as", "[a :as]"},
      {"(let [[a :as 1] v] a)", "invalid syntax: expected symbol after :as", "1"},
      {"(let [[a & b & c] v] a)", "invalid syntax: multiple & in pattern", "&"},
      {"(let [[a &] v] a)", "invalid syntax: expected pattern after &", "&"},
      {"(let [[a & b c] v] a)", "invalid syntax: only :as allowed after rest parameter", "c"},
      {"(let [{:or 1} v] 1)", "invalid syntax: expected map after :or", "1"},
      {"(let [{:as [a]} v] 1)", "invalid syntax: expected symbol after :as", "[a]"},
      {"(let [{:strs \"a\"} v] 1)", "invalid syntax: expected vector of symbols", "\"a\""},
      {"(let [{:syms [1]} v] 1)", "invalid syntax: expected symbol in binding list", "1"},
  });
}

TEST_F(Patterns, LetLocalsAreNeverReused) {
  Compiled c = ok("(fn [a] (do (let [x 1] x) (let [y 2] y)))");
  // Parameter a has slot 0, x takes 1 and y takes 2 although x is out of scope by then. Reusing
  // the slot would give 2 locals instead of 3.
  EXPECT_EQ(c.proto(0).locals, 3);
  EXPECT_EQ(listing(c, 0), "Const 1; SetLocal 1; GetLocal 1; Pop; Const 2; SetLocal 2; GetLocal 2; Return");
}

}  // namespace
}  // namespace qv
