// fn and defn: shapes, plain closures and templates, guards, upvalues across
// nested functions and clauses, and the limits of functions.
#include <gtest/gtest.h>

#include <string>

#include "runtime/compile_env.hpp"
#include "compiler/compiler_test_util.hpp"

namespace qv {
namespace {

using test::Compiled;

class Functions : public test::CompilerTest {
 protected:
  // The clause list of the template that the entry's MakeMultiClosure names.
  const std::vector<ClauseInfo>& clauses(const Compiled& c, size_t proto) {
    const Prototype& p = c.proto(proto);
    for (uint32_t w : p.code) {
      if (decode(w).op != static_cast<uint8_t>(OpCode::MakeMultiClosure)) continue;
      const HeapObject* o = c.unit.heap.get(p.constants.at(arg_u16(w)).key());
      return *std::get<ClosureTemplate>(*o).clauses;
    }
    ADD_FAILURE() << "no MakeMultiClosure";
    static const std::vector<ClauseInfo> none;
    return none;
  }
};

TEST_F(Functions, PlainClosuresAndTemplates) {
  Compiled empty = ok("(fn [])");
  EXPECT_EQ(listing(empty, 0), "Const nil; Return");
  EXPECT_EQ(listing(empty, empty.entry), "MakeClosure 0 0; Return");
  EXPECT_EQ(empty.proto(0).arity, 0);
  EXPECT_EQ(empty.proto(0).locals, 0);

  Compiled two = ok("(fn [a b] b)");
  EXPECT_EQ(listing(two, 0), "GetLocal 1; Return");
  EXPECT_EQ(two.proto(0).arity, 2);
  EXPECT_EQ(two.proto(0).locals, 2);

  for (const char* text : {"(fn [a & r] r)", "(fn [_ b] b)", "(fn [[a b]] a)", "(fn [x :when (pos? x)] x)",
                           "(fn ([x] 1) ([x y] 2))", "(fn [1] 1)"}) {
    Compiled c = ok(text);
    EXPECT_EQ(count_op(c.entry_proto(), OpCode::MakeMultiClosure), 1u) << text;
    EXPECT_EQ(count_op(c.entry_proto(), OpCode::MakeClosure), 0u) << text;
  }
}

TEST_F(Functions, ClauseInfos) {
  Compiled c = ok("(fn f ([x] 1) ([x & more] 2) ([a b :when (< a b)] 3))");
  const auto& cs = clauses(c, c.entry);
  ASSERT_EQ(cs.size(), 3u);
  // Bodies and guards follow clause order: body 1, body 2, body 3, guard 3.
  EXPECT_EQ(cs[0].proto_idx, 0u);
  EXPECT_EQ(cs[1].proto_idx, 1u);
  EXPECT_TRUE(cs[1].is_variadic);
  EXPECT_EQ(cs[1].arity, 1);
  EXPECT_EQ(cs[1].patterns.size(), 2u);
  EXPECT_EQ(cs[2].proto_idx, 2u);
  ASSERT_TRUE(cs[2].guard_proto_idx);
  EXPECT_EQ(*cs[2].guard_proto_idx, 3u);
  EXPECT_EQ(listing(c, 3), "GetLocal 0; GetLocal 1; Lt; Return");
  EXPECT_EQ(c.proto(3).arity, 0);
  EXPECT_EQ(c.proto(3).locals, 2);
  uint32_t f = vm.interner.intern("f");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(c.proto(i).name, f);
}

TEST_F(Functions, GuardAndBodyShareTheLargerFrame) {
  // The guard's let needs slots beyond the body's: both frames get them.
  Compiled c = ok("(fn [a :when (let [t 1 u 2] (< a u))] a)");
  EXPECT_EQ(c.proto(0).locals, 3);
  EXPECT_EQ(c.proto(1).locals, 3);
  Compiled d = ok("(fn [a :when a] (let [t 1] t))");
  EXPECT_EQ(d.proto(0).locals, 2);
  EXPECT_EQ(d.proto(1).locals, 2);
}

TEST_F(Functions, ParameterShapes) {
  // & may repeat; elements after the guard are ignored.
  for (const char* text : {"(fn [a & & r] r)", "(fn [a & r &] r)"}) {
    Compiled c = ok(text);
    const auto& cs = clauses(c, c.entry);
    EXPECT_EQ(cs[0].arity, 1) << text;
    EXPECT_TRUE(cs[0].is_variadic) << text;
  }
  Compiled g = ok("(fn [x :when (pos? x) y] x)");
  EXPECT_EQ(clauses(g, g.entry)[0].arity, 1);
  EXPECT_EQ(clauses(g, g.entry)[0].patterns.size(), 1u);
}

TEST_F(Functions, NamesAndDefn) {
  // The name of a fn is not bound in its body.
  Compiled f = ok("(fn f [n] (f n))");
  EXPECT_EQ(listing(f, 0), "GetLocal 0; GetGlobal 'f; Call 1; Return");
  EXPECT_EQ(f.proto(0).name, vm.interner.intern("f"));
  // defn defines the closure and leaves it as the value.
  EXPECT_EQ(code("(defn g [n] (g n))"), "MakeClosure 0 0; Dup; DefGlobal 'g");
  EXPECT_EQ(code("(defn ns/g \"doc\" [n] n)"), "MakeClosure 0 0; Dup; DefGlobal 'g");

  VmCompileEnv env(vm);
  Compiler c = Compiler::with_env(env);
  auto forms = reader::read_str("(defn h \"Doubles.\" [x] (* 2 x))");
  ASSERT_TRUE(c.compile(forms->at(0)));
  const DocEntry& doc = c.docs().at(vm.interner.intern("h"));
  EXPECT_EQ(doc.docstring, "Doubles.");
  EXPECT_EQ(doc.kind, DefKind::Defn);
  EXPECT_EQ(doc.span->start, 1u);
}

TEST_F(Functions, Errors) {
  check_errors({
      {"(fn)", "invalid syntax: fn requires parameters", "fn"},
      {"(fn f)", "invalid syntax: fn requires parameters", "fn"},
      {"(fn f ([x] 1) 2)", "invalid syntax: fn clause must be a list", "2"},
      {"(fn f ([x] 1) ())", "invalid syntax: fn clause is empty", "()"},
      {"(fn name (x) 1)", "invalid syntax: fn clause requires a parameter vector", "x"},
      {"(fn x)", "invalid syntax: fn requires parameters", "fn"},
      {"(fn 1 2)", "invalid syntax: fn clause requires a parameter vector", "1"},
      {"(fn [x :when] x)", "invalid syntax: :when requires an expression", ":when"},
      {"(fn [a & r s] a)", "invalid syntax: multiple rest parameters", "s"},
      {"(fn [a &] a)", "invalid syntax: missing rest parameter after &", ""},
      {"(defn f)", "invalid syntax: defn requires a name and parameter vector", "defn"},
      {"(defn \"f\" [x] x)", "invalid syntax: defn name must be a symbol", "\"f\"",
       "defn expects (defn name [params] body)"},
      // The rebuilt (fn f) has no spans of its own.
      {"(defn f \"doc\")", "invalid syntax: fn requires parameters", ""},
      {"(defn f ([x] 1) 3)", "invalid syntax: fn clause must be a list", "3"},
  });
}

TEST_F(Functions, UpvaluesThroughAnyDepth) {
  Compiled c = ok("(fn [a] (fn [] (fn [] a)))");
  // Innermost first: it reads a through one upvalue of each inner function.
  EXPECT_EQ(listing(c, 0), "GetUpvalue 0; Return");
  EXPECT_EQ(c.proto(0).upvalue_desc, std::vector<UpvalueDesc>{UpvalueDesc::upvalue(0)});
  EXPECT_EQ(listing(c, 1), "GetUpvalue 0; MakeClosure 0 1; Return");
  EXPECT_EQ(c.proto(1).upvalue_desc, std::vector<UpvalueDesc>{UpvalueDesc::local(0)});
  EXPECT_EQ(listing(c, 2), "GetLocal 0; MakeClosure 1 1; Return");

  // Deeper, every function in between carries it as an upvalue.
  Compiled d = ok("(fn [a] (fn [] (fn [] (fn [] (fn [] a)))))");
  EXPECT_EQ(listing(d, 0), "GetUpvalue 0; Return");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(d.proto(i).upvalue_desc, std::vector<UpvalueDesc>{UpvalueDesc::upvalue(0)});
  EXPECT_EQ(d.proto(3).upvalue_desc, std::vector<UpvalueDesc>{UpvalueDesc::local(0)});

  // The same outer name twice gives one upvalue.
  Compiled e = ok("(fn [a b] (fn [] [a a b a]))");
  EXPECT_EQ(listing(e, 0), "GetUpvalue 0; GetUpvalue 0; GetUpvalue 1; GetUpvalue 0; MakeVector 4; Return");
  EXPECT_EQ(e.proto(0).upvalues, 2);

  // A name that E already captured reaches F through E's upvalue.
  Compiled g = ok("(fn [a] (fn [] [a (fn [] a)]))");
  EXPECT_EQ(listing(g, 0), "GetUpvalue 0; Return");
  EXPECT_EQ(g.proto(0).upvalue_desc, std::vector<UpvalueDesc>{UpvalueDesc::upvalue(0)});
}

TEST_F(Functions, ClausesShareOneUpvalueList) {
  // The first clause captures b, the second a and b: the union is [b a],
  // and the second clause's upvalue operands are rewritten onto it.
  Compiled c = ok("(fn [a b] (fn ([x] b) ([x y] [a b])))");
  EXPECT_EQ(listing(c, 0), "GetUpvalue 0; Return");
  EXPECT_EQ(listing(c, 1), "GetUpvalue 1; GetUpvalue 0; MakeVector 2; Return");
  std::vector<UpvalueDesc> unified{UpvalueDesc::local(1), UpvalueDesc::local(0)};
  EXPECT_EQ(c.proto(0).upvalue_desc, unified);
  EXPECT_EQ(c.proto(1).upvalue_desc, unified);
  EXPECT_EQ(c.proto(1).upvalues, 2);
  EXPECT_EQ(listing(c, 2), "GetLocal 1; GetLocal 0; MakeMultiClosure #0 2; Return");

  // A guard's captures join the union too.
  Compiled g = ok("(fn [lim] (fn [x :when (< x lim)] x))");
  EXPECT_EQ(listing(g, 1), "GetLocal 0; GetUpvalue 0; Lt; Return");
  EXPECT_EQ(g.proto(0).upvalues, 1);
}

std::string names(const char* prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(" ") + prefix + std::to_string(i);
  return out;
}

std::string bindings(const char* prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(" ") + prefix + std::to_string(i) + " 0";
  return out;
}

TEST_F(Functions, UpvalueLimits) {
  // 255 captured values fit a closure; a 256th does not.
  std::string fits = "(fn [] (let [" + bindings("a", 255) + "] (fn [] [" + names("a", 255) + "])))";
  EXPECT_TRUE(compile(fits));
  std::string over = "(let [z 0] (fn [] (let [" + bindings("a", 255) + "] (fn [] [z " + names("a", 255) + "]))))";
  EXPECT_EQ(err(over).to_string(), "invalid syntax: too many upvalues");
  // The union of two clauses may not exceed it either.
  std::string unioned =
      "(let [z 0] (fn [] (let [" + bindings("a", 255) + "] (fn ([] [" + names("a", 255) + "]) ([x] z)))))";
  EXPECT_EQ(err(unioned).to_string(), "invalid syntax: too many upvalues");
}

TEST_F(Functions, ParameterLimit) {
  std::string params(255 * 2, ' ');
  for (size_t i = 0; i < params.size(); i += 2) params[i] = '_';
  EXPECT_TRUE(compile("(fn [" + params + "] 1)"));
  CompileError e = err("(fn [_ " + params + "] 1)");
  EXPECT_EQ(e.to_string(), "invalid syntax: too many parameters (max 255)");
  EXPECT_EQ(span_text(e.span).substr(0, 3), "[_ ");
}

TEST_F(Functions, PrototypeIndexLimit) {
  // MakeClosure names its prototype in 16 bits: a unit already holding
  // 65536 prototypes cannot take another plain closure, but still a template.
  VmCompileEnv env(vm);
  Compiler c = Compiler::with_env(env);
  for (int i = 0; i < 65536; ++i) c.add_prototype(Prototype{});
  auto forms = reader::read_str("(fn [x] x) (fn [[x]] x)");
  auto r = c.compile(forms->at(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid syntax: too many prototypes (max 65536)");
  EXPECT_TRUE(c.compile(forms->at(1)));
}

}  // namespace
}  // namespace qv
