// Random forms built from the language's special forms and data: compiling
// them may fail with a compile error, but must never crash, and what
// compiles must disassemble. Run under the sanitizer build as well.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "runtime/compile_env.hpp"
#include "natives/native_table.hpp"
#include "compiler/compiler.hpp"
#include "reader/reader.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

class FormGen {
 public:
  explicit FormGen(uint32_t seed) : rng_(seed) {}

  std::string form(int depth) {
    if (depth <= 0 || pick(4) == 0) return atom();
    switch (pick(6)) {
      case 0: return "[" + forms(depth - 1, pick(4)) + "]";
      case 1: return "{" + forms(depth - 1, 2 * pick(3)) + "}";
      case 2: return "#{" + forms(depth - 1, pick(3)) + "}";
      case 3: return "`" + form(depth - 1);
      default: return "(" + head() + " " + forms(depth - 1, pick(5)) + ")";
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string forms(int depth, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + form(depth);
    return out;
  }
  std::string head() {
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

}  // namespace
}  // namespace qv
