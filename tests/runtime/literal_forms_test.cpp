// Large quoted literals among other forms: each form's read data is freed
// once the form is compiled, so the literal's value, and the places that the
// errors of the forms after it report, must not depend on what was read
// before them.
#include <gtest/gtest.h>

#include <string>

#include "natives/printer.hpp"
#include "runtime/runtime.hpp"

namespace qv {
namespace {

// A vector literal of n varied elements (numbers, strings, keywords, nested
// vectors, lists, maps and sets), on one line.
std::string literal_text(int n) {
  std::string t = "[";
  for (int i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    t += "[" + s + " \"s" + s + "\" :k" + std::to_string(i % 7) + " (" + s + " [" + s + "]) {:a " + s + " \"b\" #{" + s +
         "}}] ";
  }
  return t + "]";
}

struct Outcome {
  std::string value;             // the readable form of the last value, or "!" and the error's text
  std::optional<Span> span;      // of the error
};

Outcome run(Runtime& rt, AgentJournal* journal, std::string_view text) {
  std::optional<EvalError> error;
  if (journal) {
    auto r = rt.eval_str_agent(text, *journal);
    if (r) return Outcome{value_to_pr_string(rt.vm, r->back().value), std::nullopt};
    error = std::move(r.error());
  } else {
    auto r = rt.eval_str(text);
    if (r) return Outcome{value_to_pr_string(rt.vm, *r), std::nullopt};
    error = std::move(r.error());
  }
  std::optional<Span> span;
  if (const auto* c = std::get_if<CompileError>(&error->error)) span = c->span;
  if (const auto* v = std::get_if<RichVMError>(&error->error)) span = v->span;
  return Outcome{"!" + error->display(), span};
}

TEST(LiteralForms, TheLiteralEqualsItsReadDataAndLaterErrorsKeepTheirPlaces) {
  const std::string lit = literal_text(3000);
  // The literal's line, then a form failing at run time or at compile time
  // on the next line, at its head symbol, three columns in.
  struct Case {
    const char* next;
    const char* error;
    size_t col;
  };
  const Case cases[] = {
      {"  (undefined-after 1)", "!Undefined variable: undefined-after", 3},
      {"  (if)", "!compile error: invalid syntax: if requires a test expression", 3},
  };
  for (bool agent : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(agent ? "agent " : "eval ") + c.next);
      Runtime rt;
      AgentJournal journal;
      AgentJournal* j = agent ? &journal : nullptr;
      Outcome failed = run(rt, j, "(def big '" + lit + ")\n" + c.next);
      EXPECT_EQ(failed.value, c.error);
      ASSERT_TRUE(failed.span.has_value());
      EXPECT_EQ(failed.span->line, 1u);
      EXPECT_EQ(failed.span->col, c.col);
      EXPECT_EQ(failed.span->start, lit.size() + 12 + c.col);
      EXPECT_EQ(run(rt, j, "(count big)").value, "3000");
      // The same data read at run time, by another path of the reader.
      EXPECT_EQ(run(rt, j, "(= big (read-string \"" + [&] {
                                  std::string escaped;
                                  for (char ch : lit) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
                                  return escaped;
                                }() + "\"))")
                    .value,
                "true");
      EXPECT_EQ(run(rt, j, "(nth (nth big 2999) 3)").value, "(2999 [2999])");
      EXPECT_EQ(run(rt, j, "(get (nth (nth big 2998) 4) \"b\")").value, "#{2998}");
    }
  }
}

// Scalars quoted as data carry no places, but one quoted inside a template
// may be code again once unquoted, and its errors point at it.
TEST(LiteralForms, ScalarsUnquotedInATemplateKeepTheirPlaces) {
  struct Case {
    const char* text;
    size_t col;  // of the binding 1, on the second line
  };
  const Case cases[] = {
      {"'[1 \"a\" :k]\n`['~(let [1 2] 3)]", 10},
      {"'[1 \"a\" :k]\n`[(quote ~(let [1 2] 3))]", 16},
      {"'[1 \"a\" :k]\n`['['~(let [1 2] 3)]]", 12},
      {"'[1 \"a\" :k]\n(let [1 2] 3)", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Runtime rt;
    Outcome failed = run(rt, nullptr, c.text);
    EXPECT_EQ(failed.value, "!compile error: invalid syntax: only simple symbol patterns supported in let bindings");
    ASSERT_TRUE(failed.span.has_value());
    EXPECT_EQ(failed.span->line, 1u);
    EXPECT_EQ(failed.span->col, c.col);
    EXPECT_EQ(failed.span->start, 12 + c.col);
  }
}

}  // namespace
}  // namespace qv
