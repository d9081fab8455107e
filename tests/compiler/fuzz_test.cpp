// Random forms built from the language's special forms and data: compiling
// them may fail with a compile error, but must never crash, and what
// compiles must disassemble. Forms that are sure to end also run: running
// may fail with an error, but must never crash and must leave the machine's
// stacks empty. Run under the sanitizer and GC-stress builds as well.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "runtime/compile_env.hpp"
#include "natives/native_table.hpp"
#include "compiler/compiler.hpp"
#include "natives/printer.hpp"
#include "reader/reader.hpp"
#include "runtime/runtime.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

// Forms of random shape. A generator made `terminating` makes only forms
// whose evaluation ends: no loop or recur, and no call of a named function
// inside a function body (only special forms and natives that call nothing
// back), so every function is a leaf and nothing can recurse.
class FormGen {
 public:
  explicit FormGen(uint32_t seed, bool terminating = false) : rng_(seed), terminating_(terminating) {}

  std::string form(int depth) {
    if (depth <= 0 || pick(4) == 0) return atom();
    switch (pick(6)) {
      case 0: return "[" + forms(depth - 1, pick(4)) + "]";
      case 1: return "{" + forms(depth - 1, 2 * pick(3)) + "}";
      case 2: return "#{" + forms(depth - 1, pick(3)) + "}";
      case 3: return "`" + form(depth - 1);
      default: return call(depth);
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string forms(int depth, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + form(depth);
    return out;
  }
  std::string call(int depth) {
    const std::string h = head();
    const bool was_in_fn = in_fn_;
    if (h == "fn" || h == "defn") in_fn_ = true;
    std::string out = "(" + h + " " + forms(depth - 1, pick(5)) + ")";
    in_fn_ = was_in_fn;
    return out;
  }
  // Heads that may loop, or call a function the program defined.
  bool allowed(std::string_view h) const {
    if (!terminating_) return true;
    if (h == "loop" || h == "recur") return false;
    return !in_fn_ || (h != "f" && h != "x" && h != "&");
  }
  std::string head() {
    for (;;) {
      std::string h = any_head();
      if (allowed(h)) return h;
    }
  }
  std::string any_head() {
    static const char* heads[] = {"if",     "do",   "let",   "fn",      "def",   "defn", "quote",  "assert",
                                  "loop",   "recur", "and",  "or",      "match", "unquote", "unquote-splicing",
                                  "syntax-quote", "+",  "-",    "nth",     "f",     "x",    "&",      ":when",
                                  "state/get", "defdata", "effect", "with-handler", "macroexpand"};
    return heads[pick(std::size(heads))];
  }
  std::string atom() {
    static const char* atoms[] = {"x", "y", "_", "&", ":as", ":keys", ":or", ":when", "1", "-2", "1/2",
                                  "2.5", "nil", "true", "\"s\"", ":k", "ns/a", "a#", "%", "[]", "()", "{}",
                                  "#\"a+\"", "[a b]", "{:keys [a]}", "[& r]", "~x", "~@x"};
    return atoms[pick(std::size(atoms))];
  }
  std::mt19937 rng_;
  bool terminating_;
  bool in_fn_ = false;  // generating the body of a function
};

TEST(CompilerFuzz, RandomFormsCompileOrFailCleanly) {
  VM vm{builtin_natives()};
  FormGen gen(12345);
  int compiled = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = gen.form(6);
    auto forms = reader::read_str(text);
    if (!forms) continue;
    for (const Value& f : *forms) {
      VmCompileEnv env(vm);
      Compiler c = Compiler::with_env(env);
      auto entry = c.compile(f);
      if (!entry) {
        EXPECT_FALSE(entry.error().to_string().empty()) << text;
        continue;
      }
      ++compiled;
      CompilationUnit unit = std::move(c).finish();
      ASSERT_LT(*entry, unit.prototypes.size()) << text;
      for (const Prototype& p : unit.prototypes) EXPECT_FALSE(disassemble(p, &vm.interner).empty());
    }
  }
  EXPECT_GT(compiled, 100);
}

TEST(CompilerFuzz, RandomTerminatingFormsRunOrFailCleanly) {
  // Globals for the generator's names; f is a leaf function of any arity.
  const char* prelude = "(def x 3) (def y [1 2]) (def a {:k 1}) (def f (fn ([] 0) ([p] p) ([p q & r] [p q r])))";
  FormGen gen(4242, /*terminating=*/true);
  int ran = 0, failed = 0;
  std::unique_ptr<Runtime> rt;
  for (int i = 0; i < 3000; ++i) {
    // A runtime serves a batch of forms (later ones meet what earlier ones
    // defined; every function defined is still a leaf).
    if (i % 50 == 0) {
      rt = std::make_unique<Runtime>();
      ASSERT_TRUE(rt->eval_str(prelude).has_value());
    }
    const std::string text = gen.form(6);
    auto forms = reader::read_str(text);
    if (!forms) continue;
    for (const Value& f : *forms) {
      auto v = rt->eval_expr(f);
      if (v) {
        ++ran;
        EXPECT_FALSE(value_to_pr_string(rt->vm, *v).empty()) << text;
      } else {
        if (v.error().is_runtime()) ++failed;
        EXPECT_FALSE(v.error().display().empty()) << text;
      }
      ASSERT_TRUE(rt->vm.stack.empty()) << text;
      ASSERT_TRUE(rt->vm.frames.empty()) << text;
      ASSERT_TRUE(rt->vm.handlers.empty()) << text;
    }
  }
  // Enough of them get past the compiler to run, some to a value and some to
  // a runtime error.
  EXPECT_GT(ran, 100);
  EXPECT_GT(failed, 20);
}

}  // namespace
}  // namespace qv
