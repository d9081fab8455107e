// Macros at compile time: defmacro installs the body in the machine at once,
// calls expand on the machine while the form compiles; errors and spans.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compiler_test_util.hpp"

namespace qv {
namespace {

using test::Compiled;

// The table is held beside the inherited vm, so a macro defined by one compiled form can be called
// by the next one within the same test.
class Macros : public test::CompilerTest {
 protected:
  // Compiles one form with the macro table, which it updates.
  Result<Compiled, CompileError> compile_with_macros(std::string_view text) {
    // The text is stored in the inherited member, so it outlives this call.
    src = std::string(text);
    VmCompileEnv env(vm);
    Compiler c = Compiler::with_env(env);
    c.set_macros(macros);
    auto entry = c.compile(reader::read_str(src)->at(0));
    if (!entry) return fail(std::move(entry.error()));
    // This assignment is reached only after a successful compile: a failing form has returned
    // already, without assigning the table. It must also come before finish(), which consumes the
    // compiler.
    macros = c.take_macros();
    return Compiled{std::move(c).finish(), *entry};
  }
  MacroTable macros;
};

TEST_F(Macros, TheBodyAndItsFunctionsGoToTheMachineAtOnce) {
  // Indexes below are counted from here, because the machine may already hold prototypes when the
  // test starts.
  size_t before = vm.prototypes.size();
  auto r = compile_with_macros("(do (fn [] 1) (defmacro m [x] ((fn [y] (list (quote quote) y)) x)) (m 5))");
  ASSERT_TRUE(r) << r.error().to_string();
  // The unit keeps the first fn and the entry; the macro's nested function
  // and body are the machine's, the body referring to the nested one.
  EXPECT_EQ(r->unit.prototypes.size(), 2u);
  ASSERT_EQ(vm.prototypes.size(), before + 2);
  const Prototype& body = vm.prototypes[before + 1];
  EXPECT_EQ(vm.interner.text(*body.name), "m");
  EXPECT_EQ(body.arity, 1);
  // Arguments are compiled before the callee, so word 0 loads x and word 1 makes the closure. Its
  // operand is an index into the machine's prototypes, not into the unit's.
  EXPECT_EQ(arg_u16(body.code.at(1)), before);  // MakeClosure of the nested fn
  // The fn's closure is popped, the defmacro itself yields nil and is popped too, and (m 5) has
  // become (quote 5), which leaves just Const 5.
  EXPECT_EQ(listing(*r, r->entry), "MakeClosure 0 0; Pop; Const nil; Pop; Const 5; Return");

  ASSERT_EQ(macros.size(), 1u);
  // The table maps a macro's name to a heap key, which must be wrapped as a heap value before
  // object_as can look it up.
  const Closure* closure = vm.object_as<Closure>(VMValue::heap(macros.begin()->second));
  ASSERT_NE(closure, nullptr);
  ASSERT_EQ(closure->clauses->size(), 1u);
  EXPECT_EQ((*closure->clauses)[0].proto_idx, before + 1);
  EXPECT_EQ((*closure->clauses)[0].arity, 1);
  EXPECT_FALSE((*closure->clauses)[0].is_variadic);
}

TEST_F(Macros, CapturedNamesAreNilUpvaluesAndTheDocstringIsRecorded) {
  auto r = compile_with_macros("(let [a 1 b 2] (defmacro m \"Doc.\" [& xs] [a b]) (m))");
  ASSERT_TRUE(r) << r.error().to_string();
  const Closure* closure = vm.object_as<Closure>(VMValue::heap(macros.begin()->second));
  // The macro runs while the let around it is still being compiled, so a and b have no values to
  // capture. The two slots exist all the same, one for each name the body reads.
  ASSERT_EQ(closure->upvalues.size(), 2u);
  EXPECT_TRUE(closure->upvalues[0].is_nil() && closure->upvalues[1].is_nil());
  EXPECT_TRUE((*closure->clauses)[0].is_variadic);
  const DocEntry& doc = r->unit.docs.at(vm.interner.intern("m"));
  EXPECT_EQ(doc.docstring, "Doc.");
  EXPECT_EQ(doc.kind, DefKind::Defmacro);
}

TEST_F(Macros, Errors) {
  check_errors({
      {"(defmacro m)", "invalid syntax: defmacro requires a name and parameter vector", "defmacro"},
      {"(defmacro 1 [])", "invalid syntax: defmacro name must be a symbol", "1"},
      {"(defmacro m x)", "invalid syntax: defmacro parameters must be a vector", "x"},
      {"(defmacro m \"doc\")", "invalid syntax: defmacro parameters must be a vector", ""},
      {"(defmacro m [a :b])", "invalid syntax: defmacro parameter must be a symbol", ":b"},
      {"(defmacro m [a ns/b])", "invalid syntax: defmacro parameter must be a symbol", "ns/b"},
      {"(defmacro m [a & b &])", "invalid syntax: multiple & in parameters", "&"},
      {"(defmacro m [a & b c])", "invalid syntax: only one rest parameter allowed", "c"},
      {"(defmacro m [a &])", "invalid syntax: missing rest parameter after &", "[a &]"},
      {"(macroexpand)", "invalid syntax: macroexpand expects exactly 1 argument", "(macroexpand)"},
      {"(macroexpand-1 a b)", "invalid syntax: macroexpand expects exactly 1 argument", "(macroexpand-1 a b)"},
  });
  // The second & is the one reported.
  CompileError e = err("(defmacro m [a & b &])");
  // The first & is at offset 15. Both have the same text, so the span column of the table above
  // could not tell them apart.
  EXPECT_EQ(e.span->start, 19u);
}

// Expansion errors carry the span of the call's head, or of the whole
// macroexpand form.
TEST_F(Macros, ExpansionErrorsPointAtTheCall) {
  // Defining boom succeeds because its division runs only on expansion. The macro forever expands
  // to a call of itself, so full expansion ends only at the nesting limit.
  ASSERT_TRUE(compile_with_macros("(defmacro boom [] (/ 1 0))"));
  ASSERT_TRUE(compile_with_macros("(defmacro forever [] (quote (forever)))"));
  struct Case {
    const char* text;
    const char* message;
    const char* span;
  };
  const Case cases[] = {
      {"(+ 1 (boom))", "macro expansion error: Division by zero", "boom"},
      {"(macroexpand (boom))", "macro expansion error: Division by zero", "(macroexpand (boom))"},
      // Only the first expansion has the call's span: the forms it gives have none.
      {"[(forever)]", "invalid syntax: form nested too deeply", ""},
      {"(macroexpand-1 (forever))", "", ""},
  };
  for (const Case& c : cases) {
    auto r = compile_with_macros(c.text);
    // An empty message marks a form that must compile: macroexpand-1 stops after one step, even
    // for forever.
    if (!*c.message) {
      EXPECT_TRUE(r) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
    EXPECT_EQ(span_text(r.error().span), c.span) << c.text;
  }
}

TEST_F(Macros, AnArgumentThatCannotBeQuoted) {
  ASSERT_TRUE(compile_with_macros("(defmacro m [x] nil)"));
  VmCompileEnv env(vm);
  Compiler c = Compiler::with_env(env);
  c.set_macros(macros);
  // The atom is built by hand with a span of its own, starting at 4. The macro ignores its
  // argument, so the error comes from handing the argument over, not from the expansion's result.
  Value atom = Value::meta(Value::atom(std::make_shared<SourceAtom>(Value())), Span{4, 9, 0, 4, {}});
  auto r = c.compile(test::list({test::sym("m"), test::list({atom})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unsupported expression: cannot quote this value");
  ASSERT_TRUE(r.error().span);
  EXPECT_EQ(r.error().span->start, 4u);
}

TEST_F(Macros, UndefinedMacroAndNoMachine) {
  VmCompileEnv env(vm);
  Compiler with = Compiler::with_env(env);
  // Compiling (nope) would give an ordinary call of a global, so expand_macro is called directly
  // to reach this error.
  auto undefined = with.expand_macro(vm.interner.intern("nope"), {}, Span{1, 5, 0, 1, {}});
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error()->to_string(), "undefined macro: nope");
  EXPECT_EQ(undefined.error()->span->start, 1u);

  Interner interner;
  Compiler without = Compiler::without_env(interner);
  auto d = without.compile(reader::read_str("(defmacro m [] 1)")->at(0));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "invalid syntax: defmacro requires VM context");
  // With no machine defmacro cannot fill the table, so the entry is made by hand. An empty key is
  // enough, since the error must come before any closure is run.
  without.set_macros(MacroTable{{interner.intern("m"), HeapKey{}}});
  auto call = without.compile(reader::read_str("(m)")->at(0));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().to_string(), "invalid syntax: macro expansion requires VM");
}

}  // namespace
}  // namespace qv
