// The compiler's machinery: lifecycle, constants, jumps, locals, limits,
// nesting depth, upvalue remapping and the error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "runtime/compile_env.hpp"
#include "compiler/compiler_test_util.hpp"

namespace qv {
namespace {

using test::Compiled;
using test::list;
using test::sym;
using test::vec;

// Exercises the compiler three ways: source text goes through ok and err, Value trees go through
// compile_form when a form is too large or too deep to write out, and some tests set up a Compiler
// by hand to reach its builder state or macro table. Limits are checked with inputs on both sides
// of the boundary, and failures are compared by their full error text. The nesting tests share one
// list of form builders, so each kind of form is tried both beyond the limit and just inside it.
class Core : public test::CompilerTest {};

TEST_F(Core, ConstantPool) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  // Floats share an entry only when their bits are the same: both zeros
  // keep their own, one NaN is pooled once.
  Compiled z = *compile_form(
      list({sym("do"), Value::floating(0.0), Value::floating(-0.0), Value::floating(-0.0), Value::floating(0.0)}));
  ASSERT_EQ(z.entry_proto().constants.size(), 2u);
  // The sign bit is read because 0.0 == -0.0 holds, so comparing the values could not show which
  // zero got which entry.
  EXPECT_FALSE(std::signbit(z.entry_proto().constants[0].f()));
  EXPECT_TRUE(std::signbit(z.entry_proto().constants[1].f()));
  // NaN never equals itself, so a pool that compared with == would add a second entry here.
  Compiled n = *compile_form(list({sym("do"), Value::floating(nan), Value::floating(nan)}));
  EXPECT_EQ(n.entry_proto().constants.size(), 1u);
  // Each string literal is an object of its own; keywords share an entry.
  EXPECT_EQ(ok("(do \"a\" \"a\")").entry_proto().constants.size(), 2u);
  // The four entries are :a, the symbol a, the integer 1 and the float 1.0; equal numbers of
  // different types do not share.
  EXPECT_EQ(ok("(do :a :a 'a 'a 1 1 1.0)").entry_proto().constants.size(), 4u);
}

TEST_F(Core, ConstantLimit) {
  std::vector<Value> forms{sym("do")};
  // The integers 0 to 65535 are all distinct, so each takes its own entry and together they fill
  // the pool exactly. One more distinct value overflows it.
  for (int i = 0; i < 65536; ++i) forms.push_back(Value::integer(i));
  EXPECT_TRUE(compile_form(list(forms)));
  forms.push_back(Value::integer(65536));
  auto r = compile_form(list(forms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "too many constants (max 65536)");
  EXPECT_FALSE(r.error().span);
}

TEST_F(Core, PatchJump) {
  VmCompileEnv env(vm);
  Compiler c = Compiler::with_env(env);
  c.push_function(FunctionBuilder::make(std::nullopt, 0));
  for (int i = 0; i < 4; ++i) c.emit(OpCode::Pop);
  size_t at = c.emit_jump(OpCode::JumpIfTrue);
  EXPECT_EQ(at, 4u);
  for (int i = 0; i < 4; ++i) c.emit(OpCode::Pop);
  ASSERT_TRUE(c.patch_jump(at));
  // Offsets count from the word after the jump. The jump sits at 4 and four Pops fill 5 to 8, so
  // patching it to land on 9 gives 9 - 5 = 4.
  EXPECT_EQ(c.current_fn().code[4], encode_ab(OpCode::JumpIfTrue, 4));
  ASSERT_TRUE(c.emit_jump_back(4));
  // The backward jump is itself word 9, so reaching word 4 from the word after it takes 4 - 10 =
  // -6.
  EXPECT_EQ(arg_i16(c.current_fn().code[9]), -6);
}

TEST_F(Core, JumpRange) {
  // Forward: a then-branch beyond 32767 words.
  std::vector<Value> body{sym("do")};
  body.resize(16385, Value::integer(1));  // 16384 forms: Const and Pop each, less one Pop
  // The branch is 16384 * 2 - 1 = 32767 words, and the Jump over the else part adds one more.
  // JumpIfFalse would have to skip 32768, one past the largest signed 16-bit offset. Repeating the
  // same integer keeps the constant pool small, so the jump is what fails.
  auto big_if = compile_form(list({sym("if"), sym("x"), list(body)}));
  ASSERT_FALSE(big_if);
  EXPECT_EQ(big_if.error().to_string(), "invalid syntax: jump offset out of range (function body too large)");
  // Now 15999 forms remain: 31997 words plus the closing Jump, which fits.
  body.resize(16000);
  EXPECT_TRUE(compile_form(list({sym("if"), sym("x"), list(body)})));
  // Backward: a loop body beyond 32768 words before its recur.
  std::vector<Value> loop_body{sym("do")};
  // Here 16385 integers precede the recur, each a Const and a Pop, making 32770 words. Counting
  // the jump itself, recur must go back 32771, beyond the -32768 a signed 16-bit offset can hold.
  loop_body.resize(16386, Value::integer(1));
  loop_body.push_back(list({sym("recur")}));
  auto big_loop = compile_form(list({sym("loop"), vec({}), list(loop_body)}));
  ASSERT_FALSE(big_loop);
  EXPECT_EQ(big_loop.error().to_string(), "invalid syntax: jump offset out of range (function body too large)");
}

// Builds a let with n distinct bindings; let_of(2) gives "(let [a0 0 a1 0 ] 1)". Each binding
// takes a local slot of its own.
std::string let_of(int n) {
  std::string text = "(let [";
  for (int i = 0; i < n; ++i) {
    text += 'a';
    text += std::to_string(i);
    text += " 0 ";
  }
  return text + "] 1)";
}

TEST_F(Core, LocalLimit) {
  EXPECT_EQ(ok(let_of(255)).entry_proto().locals, 255);
  CompileError e = err(let_of(256));
  EXPECT_EQ(e.to_string(), "too many locals (max 256)");
  EXPECT_EQ(e.kind.tag, CompileErrorKind::Tag::TooManyLocals);
  // The form was read from text, yet this error carries no span.
  EXPECT_FALSE(e.span);
}

TEST_F(Core, EntryIsTheLastPrototype) {
  // Three functions and the entry make four prototypes. A nested function is added before the one
  // enclosing it, and the entry encloses them all, so it comes last with index 3.
  Compiled c = ok("(do (fn [] 1) (fn [] (fn [] 2)))");
  EXPECT_EQ(c.unit.prototypes.size(), 4u);
  EXPECT_EQ(c.entry, 3u);
  EXPECT_FALSE(c.entry_proto().name);
  EXPECT_TRUE(c.entry_proto().handlers.empty());
}

TEST_F(Core, CompilerWithoutMachine) {
  // No native table and no globals: every name is a plain global call.
  Interner interner;
  Compiler c = Compiler::without_env(interner);
  auto forms = reader::read_str("(count nth)");
  auto entry = c.compile(forms->at(0));
  ASSERT_TRUE(entry);
  const Prototype& p = c.prototypes().at(*entry);
  // With a machine, count would compile to CallNative and nth to a slot read. The argument is
  // loaded before the callee, so the first GetGlobal is nth and the second is count.
  EXPECT_EQ(opcodes(p), (std::vector<OpCode>{OpCode::GetGlobal, OpCode::GetGlobal, OpCode::Call, OpCode::Return}));
}

TEST_F(Core, MacroTableAndDispatch) {
  uint32_t m = vm.interner.intern("m");
  uint32_t iff = vm.interner.intern("if");
  MacroTable table{{m, HeapKey{}}, {iff, HeapKey{}}};
  auto compile_with = [&](std::string_view text) {
    // The text is kept in the fixture's src because span_text later cuts the error's span out of
    // it.
    src = std::string(text);
    VmCompileEnv env(vm);
    Compiler c = Compiler::with_env(env);
    c.set_macros(table);
    auto r = c.compile(reader::read_str(src)->at(0));
    // The table can be taken back whole after compiling, whether the form compiled or failed.
    EXPECT_EQ(c.take_macros().size(), 2u);
    return r;
  };
  // A call of a macro goes to the expansion hook, with the head's span.
  auto r = compile_with("(m 1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind.tag, CompileErrorKind::Tag::MacroExpansionError);
  EXPECT_EQ(span_text(r.error().span), "m");
  // Special forms win over macros; a qualified head is no macro call.
  EXPECT_TRUE(compile_with("(if 1 2 3)"));
  EXPECT_TRUE(compile_with("(x/m 1)"));
  EXPECT_TRUE(compile_with("(n 1)"));
}

TEST_F(Core, ErrorDisplays) {
  struct Case {
    CompileErrorKind kind;
    const char* text;
  };
  // The rows must follow the order of the Tag values, since the loop compares each tag with its
  // row index. A new kind needs its row at the matching place.
  const Case cases[] = {
      {CompileErrorKind::unsupported_expression("atom"), "unsupported expression: atom"},
      {CompileErrorKind::empty_list(), "empty list"},
      {CompileErrorKind::invalid_syntax("if requires a test expression"),
       "invalid syntax: if requires a test expression"},
      {CompileErrorKind::too_many_locals(), "too many locals (max 256)"},
      {CompileErrorKind::too_many_constants(), "too many constants (max 65536)"},
      {CompileErrorKind::undefined_variable("x"), "undefined variable: x"},
      {CompileErrorKind::undefined_macro("m"), "undefined macro: m"},
      {CompileErrorKind::macro_expansion_error("boom"), "macro expansion error: boom"},
      {CompileErrorKind::invalid_macro_result("cannot convert closure to AST"),
       "invalid macro result: cannot convert closure to AST"},
      {CompileErrorKind::duplicate_parameter("a"), "duplicate parameter: a"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<uint32_t>(cases[i].kind.tag), i);
    // Span, hint and related spans never show.
    CompileError e = CompileError::make(cases[i].kind)
                         .with_span(Span{1, 2, 0, 1, {}})
                         .with_use_instead("x")
                         .with_related(RelatedSpan{Span{}, SpanRole::PreviousUse, "first defined here"});
    EXPECT_EQ(e.to_string(), cases[i].text);
  }
}

TEST_F(Core, UpvalueRemapping) {
  std::vector<UpvalueDesc> unified{UpvalueDesc::local(3), UpvalueDesc::upvalue(0)};
  // The map gives, for each position in the first list, the index of the same descriptor in the
  // unified list: upvalue(0) is found at 1 and local(3) at 0.
  auto map = build_upvalue_map({UpvalueDesc::upvalue(0), UpvalueDesc::local(3)}, unified);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::vector<uint8_t>{1, 0}));
  // A descriptor the unified list lacks is an error; no index is made up for it.
  EXPECT_EQ(build_upvalue_map({UpvalueDesc::local(4)}, unified).error()->to_string(),
            "invalid syntax: missing upvalue in union map");

  Prototype p;
  p.code = {encode(OpCode::GetUpvalue, 0), encode(OpCode::GetUpvalue, 1), encode(OpCode::GetLocal, 0)};
  // Only GetUpvalue operands go through the map, so 0 becomes 1 and 1 becomes 0, while GetLocal 0
  // stays. The prototype also takes over the unified list as its own descriptors, with its count.
  ASSERT_TRUE(remap_proto_upvalues(p, *map, unified));
  EXPECT_EQ(p.code, (std::vector<uint32_t>{encode(OpCode::GetUpvalue, 1), encode(OpCode::GetUpvalue, 0),
                                           encode(OpCode::GetLocal, 0)}));
  EXPECT_EQ(p.upvalues, 2);
  EXPECT_EQ(p.upvalue_desc, unified);
  // The map has two entries, so operand 2 has nothing to map to.
  p.code = {encode(OpCode::GetUpvalue, 2)};
  EXPECT_EQ(remap_proto_upvalues(p, *map, unified).error()->to_string(), "invalid syntax: upvalue index out of range");
}

// ---------------------------------------------------------------------------
// Nesting depth
// ---------------------------------------------------------------------------

// `levels` applications of wrap around the innermost value.
Value nest(int levels, Value inner, const std::function<Value(Value)>& wrap) {
  // Wrapping runs from the inside out, so the last call makes the outermost form. Zero levels
  // return inner unchanged.
  for (int i = 0; i < levels; ++i) inner = wrap(std::move(inner));
  return inner;
}

struct NestCase {
  const char* what;
  std::function<Value(int)> make;  // a form with the given number of levels
};

std::vector<NestCase> nest_cases() {
  auto in_do = [](Value v) { return list({sym("do"), std::move(v)}); };
  auto in_vec = [](Value v) { return vec({std::move(v)}); };
  auto in_list = [](Value v) { return list({std::move(v)}); };
  auto in_fn = [](Value v) { return list({sym("fn"), vec({}), std::move(v)}); };
  // Binding to _ takes no local slot, so deep nesting cannot run into the limit on locals first.
  auto in_let = [](Value v) { return list({sym("let"), vec({sym("_"), Value::integer(1)}), std::move(v)}); };
  // In a map pattern the key is the pattern and the value is the keyword looked up, so the nesting
  // goes in the key.
  auto in_map = [](Value v) { return Value::map(Value::Map().insert(std::move(v), Value::keyword(SharedString("a")))); };
  auto in_call = [](Value v) { return list({sym("f"), std::move(v)}); };
  auto in_match = [](Value v) { return list({sym("match"), Value::integer(1), sym("_"), std::move(v)}); };
  // The builders capture the wrappers by copy because they outlive this function's locals.
  return {
      {"do", [=](int n) { return nest(n, Value::integer(1), in_do); }},
      {"vector literal", [=](int n) { return nest(n, Value::integer(1), in_vec); }},
      {"call", [=](int n) { return nest(n, Value::integer(1), in_call); }},
      {"let", [=](int n) { return nest(n, Value::integer(1), in_let); }},
      {"fn", [=](int n) { return nest(n, Value::integer(1), in_fn); }},
      {"match", [=](int n) { return nest(n, Value::integer(1), in_match); }},
      {"quoted data", [=](int n) { return list({sym("quote"), nest(n, Value::integer(1), in_list)}); }},
      {"syntax-quote", [=](int n) { return list({sym("syntax-quote"), nest(n, sym("x"), in_list)}); }},
      {"parameter pattern",
       [=](int n) { return list({sym("fn"), vec({nest(n, sym("x"), in_vec)}), sym("x")}); }},
      {"match pattern",
       [=](int n) { return list({sym("match"), Value::integer(1), nest(n, sym("x"), in_vec), sym("x")}); }},
      {"let pattern",
       [=](int n) { return list({sym("let"), vec({nest(n, sym("x"), in_map), sym("v")}), sym("x")}); }},
  };
}

TEST_F(Core, DeepNestingFailsInOrder) {
  for (const NestCase& c : nest_cases()) {
    // Being 100 levels over, every case is past the limit whatever its enclosing quote, fn, match
    // or let adds.
    auto r = compile_form(c.make(static_cast<int>(Compiler::kMaxNesting) + 100));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), "invalid syntax: form nested too deeply") << c.what;
  }
}

TEST_F(Core, NestingUpToTheLimitCompiles) {
  // Just inside the limit: must not exhaust the native stack. The deepest
  // path (nested fn) takes under 2.5 MB of an 8 MB stack in the unoptimised
  // sanitizer build.
  for (const NestCase& c : nest_cases()) {
    // The three levels held back leave room for the forms around the nest, such as the quote or
    // the fn with its parameter vector.
    int levels = static_cast<int>(Compiler::kMaxNesting) - 3;
    auto r = compile_form(c.make(levels));
    EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().to_string());
  }
}

}  // namespace
}  // namespace qv
