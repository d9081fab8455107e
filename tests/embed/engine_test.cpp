// The engine facade: evaluation, definitions, host callbacks through the
// adapters, and the default console and random handlers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "embed/engine.hpp"

namespace qv::embed {
namespace {

// Points a file descriptor at a temporary file for the life of the object.
class Redirect {
 public:
  // The content is flushed and the file rewound before the swap, since code reading the descriptor
  // sees neither this FILE's buffer nor a position of its own: after dup2 both share one file
  // offset. Without the rewind a reader would start at the end of the content.
  Redirect(int fd, std::string_view content = {}) : fd_(fd), file_(std::tmpfile()) {
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), file_);
    std::fflush(file_);
    std::rewind(file_);
    // The old target has to be duplicated before dup2 runs, because dup2 closes whatever the
    // descriptor referred to.
    saved_ = ::dup(fd);
    ::dup2(fileno(file_), fd);
  }
  // The original target goes back first, and only then are the spare copy and the temporary file
  // closed.
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::fclose(file_);
  }
  // Rewinding moves the offset shared with the redirected descriptor; reading to the end leaves it
  // there, so output written afterwards is appended.
  std::string content() const {
    std::string out;
    std::rewind(file_);
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  int fd_;
  std::FILE* file_;
  // An owned duplicate of what fd_ referred to before, kept so the destructor can restore it.
  int saved_;
};

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so can't stand in a
// function that returns an Engine.
Engine full() {
  auto e = Engine::with_default_handlers();
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

// Folds both outcomes into one string, a failure marked by a leading "!", so that a single
// comparison checks either.
std::string run(Engine& e, std::string_view text) {
  auto v = e.eval(text);
  if (!v) return "!" + v.error().display();
  return v->to_string();
}

TEST(EmbedEngine, EvaluatesAndReportsFailures) {
  Engine e = Engine::bare();
  EXPECT_EQ(run(e, "(+ 1 2)"), "3");
  EXPECT_EQ(run(e, ""), "nil");
  EXPECT_EQ(run(e, "[1 :a \"s\" 1.5]"), "[1 :a \"s\" 1.5]");
  EXPECT_EQ(run(e, "("), "!Reader error: Unclosed list");
  EXPECT_EQ(run(e, "(/ 1 0)"), "!Division by zero");
  EXPECT_EQ(run(e, "(def a 1) (undefined-name)"), "!Undefined variable: undefined-name");
  // The definition made before the failing form in the previous text stays: forms run one after
  // another and nothing is rolled back.
  EXPECT_EQ(run(e, "a"), "1");
  auto r = e.eval("(if)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Quorvel);
  EXPECT_TRUE(r.error().eval_error()->is_compile());
  auto s = e.eval_with_source("(+ 1 1)", "<mine>");
  EXPECT_EQ(s->to_string(), "2");
}

TEST(EmbedEngine, DefinitionsAndEffectIds) {
  Engine e = Engine::bare();
  e.define("v", Value::vector({Value::string("x"), Value::keyword("k")}));
  EXPECT_EQ(run(e, "v"), "[\"x\" :k]");
  e.define("v", Value::integer(2));
  EXPECT_EQ(run(e, "v"), "2");
  EXPECT_EQ(e.effect_id("exn"), std::optional<uint64_t>(0xFFFF0001));
  EXPECT_EQ(e.effect_id("console"), std::optional<uint64_t>(0xFFFF0002));
  EXPECT_EQ(e.effect_id("random"), std::optional<uint64_t>(0xFFFF0004));
  // A name bound to an ordinary value gives no id, just like an unknown name; neither is an error.
  EXPECT_EQ(e.effect_id("v"), std::nullopt);
  EXPECT_EQ(e.effect_id("never-seen"), std::nullopt);
}

TEST(EmbedEngine, HostNativesThroughTheAdapter) {
  Engine e = Engine::bare();
  std::vector<Value> seen;
  ASSERT_TRUE(e.define_fn("f", std::make_shared<const NativeCallback>([&](std::vector<Value> args) {
                 seen = args;
                 return Result<Value, Error>(Value::vector(Value::Vec::from_range(args.begin(), args.end())));
               })).has_value());
  EXPECT_EQ(run(e, "(f 1 \"a\" [:k])"), "[1 \"a\" [:k]]");
  EXPECT_EQ(seen.size(), 3u);
  // Defining the same name again replaces the first callback.
  ASSERT_TRUE(e.define_fn("f", std::make_shared<const NativeCallback>([](std::vector<Value>) {
                 return Result<Value, Error>(fail(Error::handler("ValueError: boom")));
               })).has_value());
  // A callback's error surfaces as a language value error, with the host's message kept after the
  // "handler error: " prefix.
  EXPECT_EQ(run(e, "(f)"), "!Value error: handler error: ValueError: boom");
}

// A callback that evaluates in the engine that called it: that evaluation
// collects, and what the outer evaluation holds survives.
TEST(EmbedEngine, EvaluationsInsideHostNativesCollect) {
  Engine e = Engine::bare();
  // The callback is stored in the engine it calls back into, so it holds a plain pointer, and e
  // must stay where it is while the callback can run.
  Engine* self = &e;
  ASSERT_TRUE(e.define_fn("churn", std::make_shared<const NativeCallback>([self](std::vector<Value>) {
                 // Every pass allocates a vector and a string and drops the previous pair, which
                 // forces collections. The last pass runs with i = 19999 and leaves v as [19999
                 // "19999"], so first gives 19999.
                 return self->eval("(loop [i 0 v nil] (if (< i 20000) (recur (+ i 1) [i (str i)]) (first v)))");
               })).has_value());
  Heap& heap = e.runtime().vm.heap;
  size_t before = heap.collections();
  // The string "2" is made at run time and held only by the suspended outer evaluation, so it
  // survives only if the nested collection marks that evaluation's values too.
  EXPECT_EQ(run(e, "(let [kept [1 (str 2)] n (churn)] [kept n])"), "[[1 \"2\"] 19999]");
  EXPECT_GT(heap.collections(), before);
  // Any hold placed on collection during the nested calls must be released by the end, or the heap
  // would stop collecting.
  EXPECT_EQ(heap.gc_inhibit_depth(), 0u);
}

// A perform inside an evaluation that a host callback starts, or inside a
// macro expanded there, cannot reach a handler of the evaluation outside the
// callback: the orderly error names where it stopped.
TEST(EmbedEngine, PerformsCannotLeaveAHostCallback) {
  Engine e = Engine::bare();
  Engine* self = &e;
  std::string inner;
  std::string seen;
  ASSERT_TRUE(e.define_fn("inner", std::make_shared<const NativeCallback>([&](std::vector<Value>) {
                 // The text is captured by reference, so one native serves both cases below: the
                 // loop changes inner before each run.
                 auto r = self->eval(inner);
                 seen = r ? r->to_string() : r.error().display();
                 return Result<Value, Error>(Value::integer(0));
               })).has_value());
  // The macro performs the effect while it is being expanded, not in the code it returns. The
  // closing nil gives the text a fixed result to compare.
  ASSERT_EQ(run(e, "(def G (effect (ask))) (defmacro m [] (G/ask) 1) nil"), "nil");
  struct Case {
    std::string inner, text;
  };
  for (const Case& c : {Case{"(G/ask)", "cannot perform G/ask inside a host callback: its handler lies outside the callback"},
                        Case{"(m)", "cannot perform G/ask inside a macro expansion: its handler lies outside the expansion"}}) {
    inner = c.inner;
    // The handler would resume with 1, but it is never reached. The 0 shows that the failure
    // stayed inside the nested evaluation and the callback returned normally.
    EXPECT_EQ(run(e, "(with-handler [G] (inner) :handle (ask [k] (k 1)))"), "0");
    EXPECT_NE(seen.find(c.text), std::string::npos) << seen;
  }
}

TEST(EmbedEngine, HostHandlersThroughTheAdapter) {
  Engine e = Engine::bare();
  EXPECT_EQ(run(e, "(console/println 1)"), "!Unhandled effect: console");
  // The callback is empty, so the failure has to come from looking up the effect name.
  auto missing = e.register_handler("nope", std::make_shared<const HandlerCallback>());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "effect not found: nope");

  std::string op_seen;
  ASSERT_TRUE(e.register_handler("console", std::make_shared<const HandlerCallback>(
                                                [&](std::string_view op, std::vector<Value> args) {
                                                  // The operation arrives without its effect's name:
                                                  // "println", not "console/println".
                                                  op_seen = std::string(op) + " " + args.at(0).to_string();
                                                  return Result<HandlerResult, Error>(HandlerResult{
                                                      HandlerResult::Kind::Abort, Value::string("back")});
                                                }))
                  .has_value());
  // Abort continues the performing code like resume.
  EXPECT_EQ(run(e, "[(console/println {:a 1}) 2]"), "[\"back\" 2]");
  EXPECT_EQ(op_seen, "println {:a 1}");
  // Registering again for the same effect replaces the earlier handler.
  ASSERT_TRUE(e.register_handler("console", std::make_shared<const HandlerCallback>([](std::string_view,
                                                                                       std::vector<Value>) {
                 return Result<HandlerResult, Error>(fail(Error::handler("expected 'resume' or 'abort', got 'x'")));
               })).has_value());
  EXPECT_EQ(run(e, "(console/print 1)"), "!Value error: handler error: expected 'resume' or 'abort', got 'x'");
}

TEST(EmbedEngine, HandlerResultsStayAliveUnderCollection) {
  Engine e = Engine::bare();
  // With the lowest threshold, collection comes due while the handler's large result is still
  // being turned into heap objects, so any part not kept alive would be lost.
  e.runtime().vm.heap.set_gc_threshold(1);
  ASSERT_TRUE(e.register_handler("random", std::make_shared<const HandlerCallback>([](std::string_view,
                                                                                      std::vector<Value>) {
                 Value::Vec items;
                 for (int i = 0; i < 2000; ++i)
                   items.push_back_inplace(Value::vector({Value::string(std::to_string(i))}));
                 return Result<HandlerResult, Error>(HandlerResult{HandlerResult::Kind::Resume, Value::vector(items)});
               })).has_value());
  // The first result must also outlive the making of the second. Index 1999 is the last of the
  // 2000 items, so a is checked at its far end.
  auto v = e.eval("(let [a (random/rand) b (random/rand)] [(nth (nth a 1999) 0) (nth (nth b 7) 0)])");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->to_string(), "[\"1999\" \"7\"]");
}

TEST(EmbedEngine, DefaultConsoleHandlerWritesToStandardOutput) {
  Engine e = full();
  std::string out;
  {
    // The inner scope restores standard output before the final comparison, so a failure there is
    // reported to the real output. The content has to be read inside it, as the file closes with
    // the object.
    Redirect capture(1);
    EXPECT_EQ(run(e, "(console/println \"a\\\"b\")"), "nil");
    EXPECT_EQ(run(e, "(console/println :k)"), "nil");
    EXPECT_EQ(run(e, "(console/println)"), "nil");
    EXPECT_EQ(run(e, "(console/print)"), "nil");
    EXPECT_EQ(run(e, "(console/print \"\\\"\")"), "nil");
    EXPECT_EQ(run(e, "(console/print [\"s\" 1] 2)"), "nil");
    EXPECT_EQ(run(e, "(console/other 1)"), "nil");
    out = capture.content();
  }
  // A string given directly loses its outer quotes but keeps its escapes, while one inside a
  // vector keeps its quotes too. With no argument println writes just the newline and print
  // nothing; the second argument of print and the unknown operation leave no trace.
  EXPECT_EQ(out, "a\\\"b\n:k\n\n\\\"[\"s\" 1]");
}

TEST(EmbedEngine, DefaultConsoleHandlerReadsLines) {
  Engine e = full();
  // The lines end in CR LF, in LF, and, for the last one, in nothing at all; each ending is
  // stripped from the result.
  Redirect input(0, "abc\r\nsecond\n\xff\xfe\nlast");
  EXPECT_EQ(run(e, "(console/read-line)"), "\"abc\"");
  EXPECT_EQ(run(e, "(console/read-line)"), "\"second\"");
  EXPECT_EQ(run(e, "(console/read-line)"), "\"\"");  // not UTF-8: consumed, empty
  EXPECT_EQ(run(e, "(console/read-line)"), "\"last\"");
  // End of input gives the empty string on every call, so a program can't tell it from an empty
  // line.
  EXPECT_EQ(run(e, "(console/read-line)"), "\"\"");
  EXPECT_EQ(run(e, "(console/read-line)"), "\"\"");
}

TEST(EmbedEngine, DefaultRandomHandler) {
  Engine e = full();
  // The draws are random, so the loop checks the ranges many times: 0 is included and the bound is
  // not. A bound of 1 leaves 0 as the one possible result.
  for (int i = 0; i < 200; ++i) {
    auto f = e.eval("(random/rand)");
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->kind(), Value::Kind::Float);
    EXPECT_GE(f->as_float(), 0.0);
    EXPECT_LT(f->as_float(), 1.0);
    EXPECT_EQ(run(e, "(random/rand-int 1)"), "0");
    // Arguments after the bound are ignored.
    auto n = e.eval("(random/rand-int 3 :ignored)");
    ASSERT_TRUE(n.has_value());
    EXPECT_GE(n->as_int(), 0);
    EXPECT_LT(n->as_int(), 3);
  }
  // The bound isn't converted: 2.0 is refused although it is whole, and a missing argument gives
  // the same error.
  EXPECT_EQ(run(e, "(random/rand-int 2.0)"), "!Type error: rand-int expects an integer argument");
  EXPECT_EQ(run(e, "(random/rand-int)"), "!Type error: rand-int expects an integer argument");
  EXPECT_EQ(run(e, "(random/rand-int 1/2)"), "!Type error: rand-int expects an integer argument");
  // An empty range is an error the language can catch, not a hang.
  EXPECT_EQ(run(e, "(random/rand-int 0)"), "!Value error: rand-int requires a positive bound");
  // The smallest and largest 64-bit integers: the first is refused like any bound below 1, the
  // second is accepted. Its result is random, so only the absence of an error is checked.
  EXPECT_EQ(run(e, "(random/rand-int -9223372036854775808)"), "!Value error: rand-int requires a positive bound");
  EXPECT_EQ(run(e, "(random/rand-int 9223372036854775807)").front() == '!', false);
  // An unknown operation gives nil, as with the console handler.
  EXPECT_EQ(run(e, "(random/other)"), "nil");
  EXPECT_EQ(run(e, "(+ 1 1)"), "2");
}

// The text form: each value's display, then its lineage message; a text
// without forms prints as the empty text, though its results hold one nil.
TEST(EmbedEngine, AgentTextForm) {
  Engine e = full();
  // One journal is passed to every call, and it carries the version numbers of the recorded names.
  AgentJournal journal;
  auto r = e.eval_agent_text("(def x 1) (def x 2) :k", journal);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The second def of x becomes version 2 and names version 1 as its origin. The keyword defines
  // nothing, so its value stands without a message.
  EXPECT_EQ(*r, "1\nRecorded as x@1.\n2\nRecorded as x@2 (from x@1).\n:k");
  auto empty = e.eval_agent_text(" ; nothing\n", journal);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  auto results = e.eval_agent("", journal);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->size(), 1u);
}

}  // namespace
}  // namespace qv::embed
