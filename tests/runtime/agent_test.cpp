// Agent mode: the classes of forms, the journal of revisions, revision
// globals and lineage messages, failures, a journal shared by runtimes in
// turn, and the results kept alive until the call hands them out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/step_budget.hpp"
#include "natives/printer.hpp"
#include "reader/reader.hpp"
#include "runtime/agent_forms.hpp"
#include "runtime/journal_data.hpp"
#include "runtime/runtime.hpp"

namespace qv {
namespace {

#if QUORVEL_GC_STRESS
constexpr int kGarbage = 2'000;  // a collection at every allocation
constexpr int kDeep = 2'000;
#else
constexpr int kGarbage = 100'000;
constexpr int kDeep = 200'000;
#endif

// ---------------------------------------------------------------------------
// Classes of forms
// ---------------------------------------------------------------------------

// "def x", "update x", "threaded x", "revisions x" or "other".
std::string describe(const agent::FormKind& kind) {
  struct {
    std::string operator()(const agent::Def& k) const { return "def " + k.name; }
    std::string operator()(const agent::Updater& k) const { return "update " + k.root; }
    std::string operator()(const agent::ThreadedUpdater& k) const { return "threaded " + k.root; }
    std::string operator()(const agent::RevisionsQuery& k) const { return "revisions " + k.symbol; }
    std::string operator()(const agent::Other&) const { return "other"; }
  } visit;
  return std::visit(visit, kind);
}

std::string classify(std::string_view text) {
  auto forms = reader::read_str(text);
  if (!forms || forms->size() != 1) return "unreadable";
  return describe(agent::classify_form(forms->front()));
}

TEST(AgentForms, ClassesByShapeInOrder) {
  const char* cases[][2] = {
      {"(def x 1)", "def x"},
      {"(defn f [a] a)", "def f"},
      {"(def x)", "def x"},
      {"(def)", "other"},
      {"(def ns/x 1)", "other"},
      {"(def \"x\" 1)", "other"},
      {"(defmacro m [] 1)", "other"},
      // The head decides the rule: a definition of an updater's name is a definition.
      {"(defn assoc [m] m)", "def assoc"},
      {"(def revisions 1)", "def revisions"},
      {"(revisions 'x)", "revisions x"},
      {"(revisions (quote x))", "revisions x"},
      {"(revisions x)", "other"},
      {"(revisions 'x 1)", "other"},
      {"(revisions 'ns/x)", "other"},
      {"(revisions '(x))", "other"},
      {"(revisions '[x])", "other"},
      {"(-> x (assoc :a 1) (dissoc :b))", "threaded x"},
      {"(->> x (map inc) conj)", "threaded x"},
      {"(-> x (get :a))", "other"},
      {"(-> x (assoc :a 1) count)", "other"},
      {"(-> x (ns/assoc :a 1))", "other"},
      {"(-> x ())", "other"},
      {"(-> x)", "other"},
      {"(-> (f) (assoc :a 1))", "other"},
      {"(+>> :items (map inc) data)", "threaded data"},
      {"(+>> :items data)", "threaded data"},
      {"(+>> :items (map inc) (g))", "other"},
      {"(+>> data)", "other"},
      {"(assoc x :a 1)", "update x"},
      {"(update-in x [:a] inc)", "update x"},
      // The first argument is the data, whatever the function.
      {"(merge-with + x y)", "update +"},
      {"(merge x y)", "update x"},
      {"(pop x)", "update x"},
      {"(over :a inc x)", "update x"},
      {"(sett :a 1 x)", "update x"},
      {"(over x inc :a)", "other"},
      {"(assoc {:a 1} :b 2)", "other"},
      {"(assoc ns/x :b 2)", "other"},
      {"(conj)", "other"},
      {"(get x :a)", "other"},
      {"(ns/def x 1)", "other"},
      {"((fn [] 1))", "other"},
      {"()", "other"},
      {"x", "other"},
      {"[def x 1]", "other"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classify(text), want) << text;
}

TEST(AgentForms, UpdatersAndLineageMessages) {
  for (const char* name : {"pop", "conj", "disj", "into", "over", "sett", "assoc", "merge", "update", "dissoc",
                           "assoc-in", "update-in", "merge-with"}) {
    EXPECT_TRUE(agent::is_whitelisted_updater(name)) << name;
    EXPECT_EQ(agent::is_data_last_updater(name), std::string_view(name) == "over" || std::string_view(name) == "sett");
  }
  for (const char* name : {"get", "swap!", "assoc!", "", "Assoc"}) EXPECT_FALSE(agent::is_whitelisted_updater(name));
  EXPECT_EQ(agent::lineage_message("x", 1, std::nullopt), "Recorded as x@1.");
  EXPECT_EQ(agent::lineage_message("x", 2, 1), "Recorded as x@2 (from x@1).");
  EXPECT_EQ(agent::lineage_message("a-b", 12, 10), "Recorded as a-b@12 (from a-b@10).");
}

// ---------------------------------------------------------------------------
// The journal alone
// ---------------------------------------------------------------------------

TEST(AgentJournalTest, RecordsNumberedHistoriesPerName) {
  AgentJournal j;
  auto plain = [] { return RecordedValue(std::nullopt, nullptr, VMValue::nil()); };
  EXPECT_FALSE(j.latest_index("x"));
  EXPECT_FALSE(j.revisions("x"));
  auto r1 = j.record("x", plain(), std::nullopt);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->index, 1u);
  EXPECT_FALSE(r1->parent);
  auto r2 = j.record("x", plain(), std::nullopt);  // derived from the last one
  EXPECT_EQ(r2->index, 2u);
  EXPECT_EQ(r2->parent, 1u);
  auto r3 = j.record("x", plain(), 1u);  // an explicit parent
  EXPECT_EQ(r3->index, 3u);
  EXPECT_EQ(r3->parent, 1u);
  EXPECT_EQ(j.record("y", plain(), std::nullopt)->index, 1u);
  EXPECT_FALSE(j.record("x@1", plain(), std::nullopt));
  EXPECT_FALSE(j.revisions("x@1"));
  EXPECT_EQ(j.latest_index("x"), 3u);
  ASSERT_TRUE(j.revisions("x"));
  EXPECT_EQ(j.revisions("x")->size(), 3u);
  // Movable, independently of any runtime.
  AgentJournal moved = std::move(j);
  EXPECT_EQ(moved.latest_index("x"), 3u);
}

// ---------------------------------------------------------------------------
// Agent evaluation
// ---------------------------------------------------------------------------

// One form's outcome as text: the readable value, then " | " and the
// lineage message when there is one.
std::string show(const Runtime& rt, const AgentEvalResult& r) {
  std::string s = value_to_pr_string(rt.vm, r.value);
  if (r.lineage_message) s += " | " + *r.lineage_message;
  return s;
}

std::string plain_eval(Runtime& r, std::string_view text) {
  auto v = r.eval_str(text);
  if (!v) return "!" + v.error().display();
  return value_to_pr_string(r.vm, *v);
}

class Agent : public ::testing::Test {
 protected:
  // The outcomes of the text's forms, or "!" and the error's text.
  std::vector<std::string> agent(std::string_view text) { return agent_in(*rt, text); }
  std::vector<std::string> agent_in(Runtime& r, std::string_view text) {
    auto results = r.eval_str_agent(text, journal);
    if (!results) return {"!" + results.error().display()};
    std::vector<std::string> out;
    for (const auto& res : *results) out.push_back(show(r, res));
    return out;
  }
  // The lineage messages of the text's forms ("-" for none), or "!" and
  // the error's text.
  std::vector<std::string> messages(std::string_view text) { return messages_in(*rt, text); }
  std::vector<std::string> messages_in(Runtime& r, std::string_view text) {
    auto results = r.eval_str_agent(text, journal);
    if (!results) return {"!" + results.error().display()};
    std::vector<std::string> out;
    for (const auto& res : *results) out.push_back(res.lineage_message.value_or("-"));
    return out;
  }
  // The single outcome of a one-form text.
  std::string one(std::string_view text) { return one_in(*rt, text); }
  std::string one_in(Runtime& r, std::string_view text) {
    auto out = agent_in(r, text);
    return out.size() == 1 ? out[0] : "(" + std::to_string(out.size()) + " results)";
  }
  std::string eval(std::string_view text) { return eval_in(*rt, text); }
  static std::string eval_in(Runtime& r, std::string_view text) {
    auto v = r.eval_str(text);
    if (!v) return "!" + v.error().display();
    return value_to_pr_string(r.vm, *v);
  }
  // Evaluates (revisions 'name) in agent mode and binds the answer to the
  // global `revs`, for plain evaluations to look into.
  void bind_revisions(Runtime& r, std::string_view name) {
    auto res = r.eval_str_agent("(revisions '" + std::string(name) + ")", journal);
    ASSERT_TRUE(res && res->size() == 1);
    EXPECT_FALSE((*res)[0].lineage_message);
    r.define("revs", (*res)[0].value);
  }
  // The answer of a revisions query as "[index name value]" entries,
  // joined by spaces ("nil" for nil), read without allocating.
  static std::string revisions_text(Runtime& r, VMValue answer) {
    if (answer.is_nil()) return "nil";
    const SeqData* seq = r.vm.seq_of(answer);
    if (!seq || seq->kind() != SeqKind::Vector) return "not a vector";
    std::string out;
    for (VMValue entry : seq->data) {
      const MapObj* m = r.vm.object_as<MapObj>(entry);
      if (!m || m->map.size() != 3) return "not a map of three entries";
      out += out.empty() ? "[" : " [";
      for (const char* key : {"index", "name", "value"}) {
        auto v = r.vm.map_get(m->map, VMValue::keyword(r.vm.interner.intern(key)));
        out += v ? value_to_pr_string(r.vm, *v) : "missing";
        out += key[0] == 'v' ? "]" : " ";
      }
    }
    return out;
  }
  static std::string revisions_text(Runtime& r, std::string_view global) {
    return revisions_text(r, *r.vm.get_global(r.vm.interner.intern(global)));
  }
  static void collect(Runtime& r) { r.vm.heap.collect(r.vm.collect_roots()); }
  // Nothing reachable from the roots, nor from the extra values, is dangling.
  static void expect_sound(Runtime& r, const std::vector<VMValue>& extra = {}) {
    std::vector<HeapKey> roots = r.vm.collect_roots();
    for (VMValue v : extra)
      if (v.is_heap()) roots.push_back(v.key());
    EXPECT_TRUE(r.vm.heap.check(roots).empty());
  }

  AgentJournal journal;
  std::unique_ptr<Runtime> rt = std::make_unique<Runtime>();
};

using Lines = std::vector<std::string>;

TEST_F(Agent, DefinitionsAndUpdatesRecordRevisions) {
  EXPECT_EQ(one("(def x {:a 1})"), "{:a 1} | Recorded as x@1.");
  EXPECT_EQ(eval("x@1"), "{:a 1}");
  EXPECT_EQ(messages("(assoc x :b 2)"), Lines{"Recorded as x@2 (from x@1)."});
  EXPECT_EQ(eval("(= x@2 {:a 1 :b 2})"), "true");
  EXPECT_EQ(eval("x"), "{:a 1}");  // an update does not redefine the name
  EXPECT_EQ(one("(def x {:a 1})"), "{:a 1} | Recorded as x@3 (from x@2).");
  EXPECT_EQ(one("(dissoc x :a)"), "{} | Recorded as x@4 (from x@3).");
  // A function is recorded like any value.
  EXPECT_EQ(messages("(defn f [n] (* n 2))"), Lines{"Recorded as f@1."});
  EXPECT_EQ(eval("(f@1 4)"), "8");
  // An update of a name without a history starts one; an update of no name
  // records nothing.
  EXPECT_EQ(one("(conj v 2)"), "!Undefined variable: v");
  EXPECT_EQ(eval("(def v [1])"), "[1]");
  EXPECT_EQ(one("(conj v 2)"), "[1 2] | Recorded as v@1.");
  EXPECT_EQ(one("(conj v@1 3)"), "[1 2 3]");
  EXPECT_EQ(one("(assoc {} :k 1)"), "{:k 1}");
  EXPECT_EQ(one("(+ 1 2)"), "3");
}

TEST_F(Agent, ThreadingFormsRecordUnderTheirRoot) {
  // Stand-ins for the threading macros: each applies its one step.
  ASSERT_EQ(eval("(defmacro -> [x step] (concat (list (first step) x) (rest step)))"
                 "(defmacro +>> [k step data] (list 'assoc data k (concat step (list (list 'get data k)))))"),
            "nil");
  ASSERT_EQ(eval("(def m {:a 1 :items [1 2]}) (count m)"), "2");
  EXPECT_EQ(messages("(-> m (assoc :b 2)) (-> m (get :a)) (-> m (dissoc :a))"),
            (Lines{"Recorded as m@1.", "-", "Recorded as m@2 (from m@1)."}));
  EXPECT_EQ(eval("(= [m@1 m@2] [{:a 1 :b 2 :items [1 2]} {:items [1 2]}])"), "true");
  EXPECT_EQ(messages("(+>> :items (into [0]) m)"), Lines{"Recorded as m@3 (from m@2)."});
  EXPECT_EQ(eval("(get m@3 :items)"), "[0 1 2]");
}

TEST_F(Agent, NothingIsRecordedForAnEqualValue) {
  EXPECT_EQ(messages("(def x 5) (def x 5) (def x 6) (def x 5)"),
            (Lines{"Recorded as x@1.", "-", "Recorded as x@2 (from x@1).", "Recorded as x@3 (from x@2)."}));
  // The language's equality: maps and sets whatever their order, numbers
  // across kinds, lists against vectors.
  EXPECT_EQ(messages("(def m {:a 1 :b #{1 2} :c [1 2]}) (def m {:c '(1 2) :b #{2 1} :a 1.0})"
                     "(assoc m :a 1)"),
            (Lines{"Recorded as m@1.", "-", "-"}));
  EXPECT_EQ(messages("(def n 1) (def n 1.0) (def n 2/2) (def n 3/2)"),
            (Lines{"Recorded as n@1.", "-", "-", "Recorded as n@2 (from n@1)."}));
  EXPECT_EQ(messages("(def s \"a\") (def s (str \"a\")) (def s :a)"),
            (Lines{"Recorded as s@1.", "-", "Recorded as s@2 (from s@1)."}));
  // An equal update records nothing either.
  EXPECT_EQ(messages("(def v [1]) (into v []) (assoc v 0 1) (assoc v 0 2)"),
            (Lines{"Recorded as v@1.", "-", "-", "Recorded as v@2 (from v@1)."}));
}

TEST_F(Agent, NamesWithAnAtAreNotRecorded) {
  EXPECT_EQ(one("(def y@1 5)"), "5");
  EXPECT_EQ(eval("y@1"), "5");
  EXPECT_EQ(one("(revisions 'y@1)"), "nil");
  EXPECT_EQ(one("(revisions 'y)"), "nil");
  EXPECT_EQ(one("(assoc y@1 :a 1)"), "!Type error: assoc requires a map, vector, or variant");
}

// A revision global is an ordinary global: redefining it leaves the journal
// as it was, and the recorded value stays readable after collections.
TEST_F(Agent, RedefiningARevisionGlobalKeepsTheJournal) {
  EXPECT_EQ(messages("(def x [1 2]) (def x@1 0) (def x [1 2])"), (Lines{"Recorded as x@1.", "-", "-"}));
  EXPECT_EQ(messages("(defn f [] 7) (def f@1 0)"), (Lines{"Recorded as f@1.", "-"}));
  EXPECT_EQ(eval("(def x 0) (def f 0)"), "0");
  collect(*rt);
  bind_revisions(*rt, "x");
  EXPECT_EQ(revisions_text(*rt, "revs"), "[1 \"x@1\" [1 2]]");
  bind_revisions(*rt, "f");
  EXPECT_EQ(eval("((get (nth revs 0) :value))"), "7");
  EXPECT_EQ(eval("x@1"), "0");
  expect_sound(*rt);
}

TEST_F(Agent, TheRevisionsQuery) {
  EXPECT_EQ(messages("(def x 1) (def x [2]) (def x \"three\")"),
            (Lines{"Recorded as x@1.", "Recorded as x@2 (from x@1).", "Recorded as x@3 (from x@2)."}));
  // Answered from the journal, without a global `revisions`.
  EXPECT_EQ(eval("revisions"), "!Undefined variable: revisions");
  bind_revisions(*rt, "x");
  EXPECT_EQ(eval("(count revs)"), "3");
  EXPECT_EQ(eval("(vector? revs)"), "true");
  EXPECT_EQ(eval("(= revs [{:index 1 :name \"x@1\" :value 1} {:index 2 :name \"x@2\" :value [2]}"
                 " {:index 3 :name \"x@3\" :value \"three\"}])"),
            "true");
  EXPECT_EQ(eval("(count (nth revs 0))"), "3");
  EXPECT_EQ(one("(revisions 'nope)"), "nil");
  // Other shapes are ordinary calls.
  EXPECT_EQ(one("(revisions x)"), "!Undefined variable: revisions");
  EXPECT_EQ(one("(revisions 'x 1)"), "!Undefined variable: revisions");
  // A query among other forms answers from the journal as it stands there.
  auto out = rt->eval_str_agent("(revisions 'z) (def z :a) (revisions 'z)", journal);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ(show(*rt, (*out)[0]), "nil");
  EXPECT_EQ(show(*rt, (*out)[1]), ":a | Recorded as z@1.");
  EXPECT_EQ(revisions_text(*rt, (*out)[2].value), "[1 \"z@1\" :a]");
}

TEST_F(Agent, OneResultPerFormAndOneForAnEmptyText) {
  EXPECT_EQ(agent(""), Lines{"nil"});
  EXPECT_EQ(agent("  ; a comment\n #_(def x 1)"), Lines{"nil"});
  EXPECT_EQ(agent("1 :two \"three\""), (Lines{"1", ":two", "\"three\""}));
  auto results = rt->eval_str_agent("", journal);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].value.is_nil());
  EXPECT_FALSE((*results)[0].lineage_message);
}

TEST_F(Agent, AFailureEndsTheCallAndKeepsWhatCameBefore) {
  EXPECT_EQ(agent("(def a 1) (def a 2) (undefined-name) (def a 3)"), Lines{"!Undefined variable: undefined-name"});
  EXPECT_EQ(eval("[a a@1 a@2]"), "[2 1 2]");
  EXPECT_EQ(eval("a@3"), "!Undefined variable: a@3");
  EXPECT_TRUE(rt->vm.stack.empty() && rt->vm.frames.empty() && rt->vm.handlers.empty());
  // A failing update records nothing; a compile error likewise.
  EXPECT_EQ(agent("(assoc a :k 1)"), Lines{"!Type error: assoc requires a map, vector, or variant"});
  EXPECT_EQ(agent("(def a (if))"), Lines{"!compile error: invalid syntax: if requires a test expression"});
  EXPECT_EQ(messages("(def a 4)"), Lines{"Recorded as a@3 (from a@2)."});
  // A text that cannot be read evaluates nothing.
  EXPECT_EQ(agent("(def b 1) (unclosed"), Lines{"!Reader error: Unclosed list"});
  EXPECT_EQ(eval("b"), "!Undefined variable: b");
  EXPECT_EQ(one("(revisions 'b)"), "nil");
}

// ---------------------------------------------------------------------------
// One journal, several runtimes
// ---------------------------------------------------------------------------

TEST_F(Agent, AJournalServesRuntimesInTurn) {
  Runtime other;
  EXPECT_EQ(messages("(def x {:a [1 2] :s #{\"p\" [:q]} :t 'sym/bol :r 1/3 :f 1.5 {:k 1} \"mk\"})"),
            Lines{"Recorded as x@1."});
  EXPECT_EQ(messages("(defn f [] 1)"), Lines{"Recorded as f@1."});
  // Fill the other machine's heap and interner differently first, so keys
  // and ids of the two machines differ.
  EXPECT_EQ(eval_in(other, "(def pad [\"p\" :zz 'yy {:k 2} (vec (range 50))]) (count pad)"), "5");
  bind_revisions(other, "x");
  EXPECT_EQ(eval_in(other, "(= (get (nth revs 0) :value)"
                           " {:a [1 2] :s #{\"p\" [:q]} :t 'sym/bol :r 1/3 :f 1.5 {:k 1} \"mk\"})"),
            "true");
  // Map keys and set elements arrive in the form the machine looks them up by.
  EXPECT_EQ(eval_in(other, "(let [v (get (nth revs 0) :value)] [(get v {:k 1}) (contains? (get v :s) [:q])])"),
            "[\"mk\" true]");
  // Equal to the last revision in the other machine too; then a new one.
  EXPECT_EQ(messages_in(other, "(def x {:f 1.5 :r 1/3 :t 'sym/bol :s #{[:q] \"p\"} :a [1 2] {:k 1} \"mk\"})"),
            Lines{"-"});
  EXPECT_EQ(messages_in(other, "(def x 7)"), Lines{"Recorded as x@2 (from x@1)."});
  EXPECT_EQ(eval_in(other, "x@2"), "7");
  EXPECT_EQ(eval_in(other, "x@1"), "!Undefined variable: x@1");
  // A function stays with its machine: elsewhere it reads as nil and never
  // counts as equal.
  bind_revisions(other, "f");
  EXPECT_EQ(revisions_text(other, "revs"), "[1 \"f@1\" nil]");
  EXPECT_EQ(messages_in(other, "(defn f [] 1)"), Lines{"Recorded as f@2 (from f@1)."});
  // Back in the first machine, each value is right.
  collect(*rt);
  collect(other);
  bind_revisions(*rt, "x");
  EXPECT_EQ(eval("[(count (get (nth revs 0) :value)) (get (nth revs 1) :value)]"), "[6 7]");
  bind_revisions(*rt, "f");
  EXPECT_EQ(eval("[((get (nth revs 0) :value)) (get (nth revs 1) :value)]"), "[1 nil]");
  EXPECT_EQ(messages("(def x 7)"), Lines{"-"});
  expect_sound(*rt);
  expect_sound(other);
}

// A machine made after the recording one is gone never reads the recorded
// machine values, even where the new runtime takes the old one's memory.
TEST_F(Agent, AJournalOutlivesItsRuntimes) {
  EXPECT_EQ(messages("(def v [1 \"two\"]) (defn g [] 2)"), (Lines{"Recorded as v@1.", "Recorded as g@1."}));
  for (int i = 0; i < 3; ++i) {
    rt = std::make_unique<Runtime>();
    bind_revisions(*rt, "v");
    EXPECT_EQ(eval("(get (nth revs 0) :value)"), "[1 \"two\"]");
    bind_revisions(*rt, "g");
    EXPECT_EQ(eval("(get (nth revs 0) :value)"), "nil");
  }
}

// Data that shares its parts converts in time proportional to its distinct
// parts, and deep data converts without recursion, both ways.
TEST_F(Agent, SharedAndDeepDataCrossMachines) {
  Runtime other;
  EXPECT_EQ(messages("(def d (reduce (fn [v _] [v v]) 1 (range 60)))"), Lines{"Recorded as d@1."});
  bind_revisions(other, "d");
  EXPECT_EQ(eval_in(other, "(loop [v (get (nth revs 0) :value) n 0] (if (vector? v) (recur (nth v 1) (+ n 1)) n))"),
            "60");
  EXPECT_EQ(messages_in(other, "(def d (reduce (fn [v _] [v v]) 1 (range 60)))"), Lines{"-"});
  std::string deep = "(def e (reduce (fn [v i] [i v]) nil (range " + std::to_string(kDeep) + ")))";
  EXPECT_EQ(messages(deep), Lines{"Recorded as e@1."});
  EXPECT_EQ(messages_in(other, deep), Lines{"-"});
  bind_revisions(other, "e");
  EXPECT_EQ(eval_in(other, "(loop [v (get (nth revs 0) :value) n 0] (if (nil? v) n (recur (nth v 1) (+ n 1))))"),
            std::to_string(kDeep));
}

// A large literal and large built data are recorded whole: another machine
// reads them equal, finds map keys and set elements, and an equal value
// defined again records nothing, in either machine.
TEST_F(Agent, LargeDataRecordsWholeAndCrossesMachines) {
  constexpr int kPairs = kGarbage;
  std::string literal = "(def big '[";
  for (int i = 0; i < kPairs; ++i) literal += "[" + std::to_string(i) + " \"s" + std::to_string(i % 7) + "\"] ";
  literal += "[1/3 2.5 :k sym #\"a+\" nil true]])";
  std::string built = "(def m (into {} (map (fn [i] [(str \"k\" i) #{[i] (str i) (keyword (str i))}]) (range " +
                      std::to_string(kPairs) + "))))";
  EXPECT_EQ(messages(literal + " " + built), (Lines{"Recorded as big@1.", "Recorded as m@1."}));
  EXPECT_EQ(messages(literal + " " + built), (Lines{"-", "-"}));
  Runtime other;
  EXPECT_EQ(eval_in(other, "(def pad [(str \"s\" 1) :zz (vec (range 50))]) (count pad)"), "3");
  bind_revisions(other, "big");
  EXPECT_EQ(eval_in(other, "(def got (get (nth revs 0) :value)) (count got)"), std::to_string(kPairs + 1));
  std::string tail = "(nth got " + std::to_string(kPairs) + ")";
  EXPECT_EQ(eval_in(other, "[(nth got 5) " + tail + " (re-find (nth " + tail + " 4) \"baa\")]"),
            "[[5 \"s5\"] [1/3 2.5 :k sym <regex> nil true] \"aa\"]");
  bind_revisions(other, "m");
  std::string last = std::to_string(kPairs - 1);
  EXPECT_EQ(eval_in(other, "(let [m (get (nth revs 0) :value) s (get m \"k" + last + "\")] [(count m) (count s) "
                           "(contains? s [" + last + "]) (contains? s \"" + last + "\") (contains? s :" + last + ")])"),
            "[" + std::to_string(kPairs) + " 3 true true true]");
  EXPECT_EQ(messages_in(other, literal + " " + built), (Lines{"-", "-"}));
  expect_sound(*rt);
  expect_sound(other);
}

// A budget that says stop after a number of slow-path looks.
class StopAfter final : public StepBudget {
 public:
  explicit StopAfter(int looks) : looks_(looks) {}

 private:
  bool due() override {
    if (--looks_ > 0) {
      countdown_ = 1;
      return true;
    }
    stopped_ = true;
    return false;
  }
  int looks_;
};

// Taking a value's data out, and placing it in a machine, end early when the
// budget says stop, and run to the end without one.
TEST(JournalDataTest, AStoppingBudgetEndsBothWays) {
  Runtime rt;
  auto v = rt.eval_str("(def d (vec (map (fn [i] [i (str i) {:i i}]) (range 20000)))) d");
  ASSERT_TRUE(v);
  StopAfter early(3);
  EXPECT_FALSE(JournalData::from_machine(rt.vm, *v, &early));
  EXPECT_TRUE(early.stopped());
  auto data = JournalData::from_machine(rt.vm, *v);
  ASSERT_TRUE(data);
  Runtime other;
  StopAfter late(3);
  EXPECT_TRUE(data->to_machine(other.vm, &late).is_nil());
  EXPECT_TRUE(late.stopped());
  other.define("got", data->to_machine(other.vm));
  EXPECT_EQ(plain_eval(other, "[(count got) (nth got 19999)]"), "[20000 [19999 \"19999\" {:i 19999}]]");
}

// ---------------------------------------------------------------------------
// Keeping results alive
// ---------------------------------------------------------------------------

// Later forms collect garbage; the values of earlier forms, and the answers
// of revisions queries, are not recorded anywhere else until the call hands
// them out.
TEST_F(Agent, ResultsStayAliveUntilHandedOut) {
  std::string garbage = "(reduce (fn [a i] [i (str i)]) nil (range " + std::to_string(kGarbage) + "))";
  EXPECT_EQ(messages("(def x [1]) (def x [1 2])"), (Lines{"Recorded as x@1.", "Recorded as x@2 (from x@1)."}));
  auto results = rt->eval_str_agent(
      "[:first (str \"unrecorded\")] (revisions 'x) {:m #{(str \"s\")}} " + garbage + " (revisions 'x) " + garbage,
      journal);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 6u);
  std::vector<VMValue> values;
  for (const auto& r : *results) values.push_back(r.value);
  expect_sound(*rt, values);
  EXPECT_EQ(show(*rt, (*results)[0]), "[:first \"unrecorded\"]");
  std::string revs = "[1 \"x@1\" [1]] [2 \"x@2\" [1 2]]";
  EXPECT_EQ(revisions_text(*rt, (*results)[1].value), revs);
  EXPECT_EQ(show(*rt, (*results)[2]), "{:m #{\"s\"}}");
  EXPECT_EQ(revisions_text(*rt, (*results)[4].value), revs);
  // Handed out, they are the caller's: the machine lets them go.
  ASSERT_TRUE((*results)[0].value.is_heap());
  HeapKey first = (*results)[0].value.key();
  collect(*rt);
  EXPECT_EQ(rt->vm.heap.get(first), nullptr);
  // A failing call lets go of its results too.
  auto failed = rt->eval_str_agent("[:kept (str 1)] (undefined-name)", journal);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(rt->vm.external_roots.size() <= 2u);  // the two revisions of x
}

}  // namespace
}  // namespace qv
