// Test helpers of the compiler: compile one form of text against a fresh
// virtual machine, and render prototypes as compact listings
// ("GetLocal 0; Const 1; Add; Return") whose constants show as data.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compile_env.hpp"
#include "natives/native_table.hpp"
#include "compiler/compiler.hpp"
#include "heap/opcode.hpp"
#include "reader/reader.hpp"
#include "vm/vm.hpp"

namespace qv::test {

// The result of one compile. Heap constants of the prototypes are keys into the heap of this unit,
// so they can be shown only together with it.
struct Compiled {
  CompilationUnit unit;
  uint32_t entry = 0;
  const Prototype& proto(size_t i) const { return unit.prototypes.at(i); }
  const Prototype& entry_proto() const { return unit.prototypes.at(entry); }
};

// Fixture whose checks all run through compile(): ok() and err() unwrap its result, code() turns a
// success into a listing, and check_code() and check_errors() run tables of cases. Googletest
// builds a new fixture for each test, so tests do not share a virtual machine, but several
// compiles within one test do.
class CompilerTest : public ::testing::Test {
 protected:
  VM vm{builtin_natives()};
  std::string src;  // the text last compiled

  // Reads the text (exactly one form) and compiles it.
  Result<Compiled, CompileError> compile(std::string_view text) {
    // Kept because the spans of errors are offsets into this text. The next compile overwrites it,
    // so span_text() has to be called before that.
    src = std::string(text);
    auto forms = reader::read_str(src);
    if (!forms) {
      // The test is already marked as failed here; the returned error only lets the caller go on,
      // even if it expected an error.
      ADD_FAILURE() << "reader error: " << forms.error().to_string() << " in " << text;
      return fail(CompileError::syntax("reader error"));
    }
    EXPECT_EQ(forms->size(), 1u) << text;
    return compile_form(forms->at(0));
  }

  // Also takes forms built in code. It leaves src alone, so span_text() fits only errors that came
  // from compile().
  Result<Compiled, CompileError> compile_form(const Value& form) {
    VmCompileEnv env(vm);
    Compiler c = Compiler::with_env(env);
    auto entry = c.compile(form);
    if (!entry) return fail(std::move(entry.error()));
    // finish() consumes the compiler, which is why each form gets a new one.
    return Compiled{std::move(c).finish(), *entry};
  }

  // On an error the test fails but continues with an empty unit, so a caller must check for
  // prototypes before using the entry, as code() does.
  Compiled ok(std::string_view text) {
    auto r = compile(text);
    if (!r) {
      ADD_FAILURE() << "compile error: " << r.error().to_string() << " in " << text;
      return Compiled{};
    }
    return std::move(*r);
  }

  // An unexpected success yields a syntax error with an empty message, so later comparisons have
  // something to work on.
  CompileError err(std::string_view text) {
    auto r = compile(text);
    if (r) {
      ADD_FAILURE() << "expected a compile error for " << text;
      return CompileError::syntax("");
    }
    return std::move(r.error());
  }

  // The source text an error's span covers ("" without span).
  std::string span_text(const std::optional<Span>& s) const {
    if (!s) return "";
    // The end is exclusive: in (+ 1 x) a span from 5 to 6 covers x.
    return src.substr(s->start, s->end - s->start);
  }

  // The listing of the entry prototype of a text, without its final Return.
  std::string code(std::string_view text) {
    Compiled c = ok(text);
    if (c.unit.prototypes.empty()) return "<no code>";
    std::string l = listing(c, c.entry);
    const std::string tail = "; Return";
    // Only a Return that follows another instruction is cut: Const 1; Return becomes Const 1,
    // while a lone Return stays.
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
      l.resize(l.size() - tail.size());
    return l;
  }

  // Symbol and keyword ids are resolved by the interner of the fixture's virtual machine, heap
  // references by the unit.
  std::string show_const(const Compiled& c, VMValue v) const {
    switch (v.tag()) {
      case VTag::Nil: return "nil";
      case VTag::Bool: return v.b() ? "true" : "false";
      case VTag::Int: return std::to_string(v.i());
      case VTag::Float: {
        // std::to_string prints six decimals, so a constant 1.5 has to be expected as 1.500000.
        std::string s = std::to_string(v.f());
        return s;
      }
      case VTag::Ratio: return std::to_string(v.numer()) + "/" + std::to_string(v.denom());
      case VTag::Symbol: return "'" + std::string(vm.interner.text(v.id()));
      case VTag::Keyword: return ":" + std::string(vm.interner.text(v.id()));
      case VTag::NativeFn: return "native" + std::to_string(v.native_index());
      case VTag::HeapRef: return show_object(c, v.key());
    }
    return "?";
  }

  static std::string wrap(std::string_view open, std::string_view body, std::string_view close) {
    std::string out(open);
    out += body;
    out += close;
    return out;
  }

  // Renders nested data by calling show_const() on each element, which comes back here for heap
  // references. String contents are shown without escapes.
  std::string show_object(const Compiled& c, HeapKey k) const {
    const HeapObject* o = c.unit.heap.get(k);
    if (!o) return "<dangling>";
    if (const auto* s = std::get_if<StringObj>(o)) return wrap("\"", s->text.view(), "\"");
    if (const auto* r = std::get_if<RegexObj>(o)) return wrap("#\"", r->regex->pattern(), "\"");
    if (const auto* t = std::get_if<ClosureTemplate>(o)) return "template/" + std::to_string(t->clauses->size());
    if (const auto* q = std::get_if<SeqData>(o)) {
      std::string out = q->kind() == SeqKind::List ? "(" : "[";
      for (size_t i = 0; i < q->data.size(); ++i) out += (i ? " " : "") + show_const(c, q->data[i]);
      return out + (q->kind() == SeqKind::List ? ")" : "]");
    }
    if (const auto* m = std::get_if<MapObj>(o)) {
      std::vector<std::string> parts;
      for (const auto& [key, val] : m->map) parts.push_back(show_const(c, key) + " " + show_const(c, val));
      // Entries are sorted by their rendered text so that the expected string does not depend on
      // the map's iteration order: {:b 2 :a 1} shows as {:a 1, :b 2}.
      std::sort(parts.begin(), parts.end());
      std::string out = "{";
      for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
      return out + "}";
    }
    if (const auto* s = std::get_if<SetObj>(o)) {
      std::vector<std::string> parts;
      for (const VMValue& e : s->set) parts.push_back(show_const(c, e));
      std::sort(parts.begin(), parts.end());
      std::string out = "#{";
      for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
      return out + "}";
    }
    return "<object>";
  }

  // The layout of the opcode decides how the operand fields are read: as plain numbers, constant
  // indexes or a signed jump offset.
  std::string show_word(const Compiled& c, const Prototype& p, uint32_t w) const {
    DecodedWord d = decode(w);
    auto op = static_cast<OpCode>(d.op);
    std::string name(opcode_name(op));
    // A bad index shows up in the listing instead of reading outside the constants.
    auto k = [&](size_t idx) { return idx < p.constants.size() ? show_const(c, p.constants[idx]) : "<bad const>"; };
    switch (opcode_layout(op)) {
      case OperandLayout::None: return name;
      case OperandLayout::A: return name + " " + std::to_string(d.a);
      case OperandLayout::AB: return name + " " + std::to_string(arg_u16(w));
      case OperandLayout::K: return name + " " + k(arg_u16(w));
      case OperandLayout::Jump: {
        int off = arg_i16(w);
        // Forward jumps get an explicit plus, so offsets read as +3 or -5.
        return name + " " + (off >= 0 ? "+" : "") + std::to_string(off);
      }
      case OperandLayout::AB_C:
        // The operand indexes the native table, and the name keeps expected listings independent
        // of the table's order.
        if (op == OpCode::CallNative)
          return name + " " + std::string(vm.natives.at(arg_u16(w)).name) + " " + std::to_string(d.c);
        return name + " " + std::to_string(arg_u16(w)) + " " + std::to_string(d.c);
      case OperandLayout::K_C:
        // The operand is shown as a bare number after #, not looked up as a constant.
        if (op == OpCode::MakeMultiClosure)
          return name + " #" + std::to_string(arg_u16(w)) + " " + std::to_string(d.c);
        return name + " " + k(arg_u16(w)) + " " + std::to_string(d.c);
      case OperandLayout::KA_KB_C: return name + " " + k(d.a) + " " + k(d.b) + " " + std::to_string(d.c);
      case OperandLayout::A_B_C:
        return name + " " + std::to_string(d.a) + " " + std::to_string(d.b) + " " + std::to_string(d.c);
    }
    return name;
  }

  std::string listing(const Compiled& c, size_t proto) const {
    const Prototype& p = c.proto(proto);
    std::string out;
    for (size_t i = 0; i < p.code.size(); ++i) out += (i ? "; " : "") + show_word(c, p, p.code[i]);
    return out;
  }

  struct CodeCase {
    const char* text;
    const char* code;  // the entry's listing without its Return
  };
  void check_code(const std::vector<CodeCase>& cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the form in the message tells
    // which one failed.
    for (const CodeCase& c : cases) EXPECT_EQ(code(c.text), c.code) << "form: " << c.text;
  }

  struct ErrorCase {
    const char* text;
    const char* message;  // the display
    const char* span;     // the source text the span covers
    // Left null, it demands that the error carries no hint.
    const char* hint = nullptr;
  };
  void check_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
      // err() has just set src to this case's text, which the span check below needs.
      CompileError e = err(c.text);
      EXPECT_EQ(e.to_string(), c.message) << "form: " << c.text;
      EXPECT_EQ(span_text(e.span), c.span) << "form: " << c.text;
      if (!c.hint) {
        EXPECT_FALSE(e.hint) << "form: " << c.text;
      } else if (!e.hint) {
        ADD_FAILURE() << "no hint for " << c.text;
      } else {
        EXPECT_EQ(std::get<Hint::UseInstead>(e.hint->kind).text, c.hint) << "form: " << c.text;
      }
    }
  }

  // The opcodes of a prototype, in order.
  static std::vector<OpCode> opcodes(const Prototype& p) {
    std::vector<OpCode> ops;
    // Drops the operands, for tests that care only about which instructions appear and in what
    // order.
    for (uint32_t w : p.code) ops.push_back(static_cast<OpCode>(decode(w).op));
    return ops;
  }
  static size_t count_op(const Prototype& p, OpCode op) {
    auto ops = opcodes(p);
    return static_cast<size_t>(std::count(ops.begin(), ops.end(), op));
  }
};

// Source values built in code (no spans).
inline Value sym(std::string_view name) { return Value::symbol(SharedString(name)); }
inline Value list(std::vector<Value> items) { return Value::list_from_iter(std::move(items)); }
inline Value vec(std::vector<Value> items) {
  return Value::vector(Value::Vector::from_range(items.begin(), items.end()));
}

}  // namespace qv::test
