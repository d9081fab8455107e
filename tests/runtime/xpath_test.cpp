// The xpath query language: what each construct reads, how it fails, and
// the optics it builds at work in view, view-all, over and sett.
#include "optics_test_util.hpp"

namespace qv::testing {
namespace {

// Runs tables of source text against the expected printed result or error, for optics built from
// path strings by the xpath function or the #x literal. A path is first parsed into an optic, and
// malformed text fails there. The optic is then used by view, view-all, over or sett, where a
// missing key or a value of another type mostly means no match and not an error. The tables also
// fix how leftover text, spaces and odd numbers in a path are treated.
class XPathTest : public OpticEvalTest {
 protected:
  // Runs before each test. The records differ in type as well as value: Cy's age is a float and
  // his role a keyword, Al's are an integer and a string, and Bo has no :active at all.
  XPathTest() {
    ev("(def users {:users [{:name \"Al\" :age 30 :role \"admin\" :active true}"
       "                    {:name \"Bo\" :age 12 :deleted true}"
       "                    {:name \"Cy\" :age 18.0 :active false :role :admin}]})");
  }
};

TEST_F(XPathTest, Paths) {
  // Parsing stops quietly at text that continues no path: "/a b" reads only a, and the predicate
  // after ** is not applied, or [1] and 1 would both be dropped. Empty segments are skipped, and a
  // nil name yields no result. Each evaluation of a #x literal builds a new optic, so two of them
  // are not equal.
  check({
      {"[(view (xpath \"/\") 5) (view (xpath \"/ \") 5) (view (xpath \" /a\") {:a 1})]", "[5 5 1]"},
      {"(view (xpath \"/users/0/name\") users)", "\"Al\""},
      {"[(view (xpath \"/a//b\") {:a {:b 1}}) (view (xpath \"/a/\") {:a 1}) (view (xpath \"/a b\") {:a 1})]",
       "[1 1 1]"},
      {"(view-all (xpath \"/users/*/name\") users)", "[\"Al\" \"Bo\" \"Cy\"]"},
      {"(view-all (xpath \"/**/name\") [users {:name nil} {:name \"Di\"}])", "[\"Al\" \"Bo\" \"Cy\" \"Di\"]"},
      {"(view-all (xpath \"/**[:x]\") [1])", "[[1] 1]"},
      {"(view-all (xpath \"/users/*/name \") users)", "[\"Al\" \"Bo\" \"Cy\"]"},
      {"(view (xpath \"/\u00e9t\u00e9-1?/x_2\") {:\u00e9t\u00e9-1? {:x_2 3}})", "3"},
      // a segment that starts no construct is the key of the empty name
      {"(view (xpath \"/!rest\") (sett (xpath \"/!\") 1 {}))", "1"},
      {"(view (xpath \"/!\") {:a 1})", "nil"},
      {"(view #x\"/a/0\" {:a [7]})", "7"},
      {"(let [f (fn [] #x\"/a\")] (= (f) (f)))", "false"},
  });
}

TEST_F(XPathTest, IndicesAndSlices) {
  // Negative positions count from the end and a slice excludes its end, so 1:3 of [0 1 2 3] is [1
  // 2]. A number that is malformed or too large is an error as an index but counts as an absent
  // bound in a slice: "-:2" acts like ":2". A predicate after a slice filters the chosen elements,
  // so {:a 3} at position 2 is never tested.
  check({
      {"[(view #x\"/0\" [1 2 3]) (view #x\"/-1\" [1 2 3])]", "[1 3]"},
      {"[(view-all #x\"/1:3\" [0 1 2 3]) (view-all #x\"/:2\" [0 1 2]) (view-all #x\"/-2:\" [0 1 2]) (view-all #x\"/:\" [0 1])]",
       "[[1 2] [0 1] [1 2] [0 1]]"},
      {"(view #x\"/-\" [1])", kValueError + "expected number in xpath"},
      {"(view-all #x\"/-:2\" [0 1 2])", "[0 1]"},
      {"(xpath \"/99999999999999999999\")", kValueError + "expected number in xpath"},
      {"(view-all #x\"/99999999999999999999:1\" [0 1 2])", "[0]"},
      {"(view #x\"/1 :2\" [0 1 2])", "1"},
      {"(view-all #x\"/0:2[:a]\" [{:a 1} {:b 2} {:a 3}])", "[{:a 1}]"},
      {"(view-all #x\"/0[.b = 1]\" [{:b 1}])", "[{:b 1}]"},
  });
}

TEST_F(XPathTest, MapsKeysAndValues) {
  // A bare @ means the values. Text after the word keys is ignored, so @keysx still gives the
  // keys.
  check({
      {"[(view-all #x\"/@keys\" {:a 1}) (view-all #x\"/@\" {:a 1}) (view-all #x\"/@vals\" {:a 1}) (view-all #x\"/@keysx\" {:a 1})]",
       "[[:a] [1] [1] [:a]]"},
  });
}

TEST_F(XPathTest, Predicates) {
  // Numbers compare across types, so = 18 finds Cy's 18.0. A bare word is a string, so admin
  // matches Al's "admin" and not Cy's :admin. Without a * the predicate tests the vector itself,
  // hence the empty result for /items. A space before the bracket ends the path and every user
  // comes back. A backslash in a quoted literal stands for itself, while a bare word stops at it.
  check({
      {"(view-all (xpath \"/users/*[:active]/name\") users)", "[\"Al\"]"},
      {"(view-all (xpath \"/users/*[!:deleted]/name\") users)", "[\"Al\" \"Cy\"]"},
      {"(view-all (xpath \"/users/*[.age >= 18]/name\") users)", "[\"Al\" \"Cy\"]"},
      {"(view-all (xpath \"/users/*[.age > 18]/name\") users)", "[\"Al\"]"},
      {"(view-all (xpath \"/users/*[.age<18]/name\") users)", "[\"Bo\"]"},
      {"(view-all (xpath \"/users/*[.age <= 12]/name\") users)", "[\"Bo\"]"},
      {"(view-all (xpath \"/users/*[.age = 18]/name\") users)", "[\"Cy\"]"},
      {"(view-all (xpath \"/users/*[.age != 18]/name\") users)", "[\"Al\" \"Bo\"]"},
      {"(view-all (xpath \"/users/*[.role = admin]/name\") users)", "[\"Al\"]"},
      {"(view-all (xpath \"/users/*[.role = \\\"admin\\\"]/name\") users)", "[\"Al\"]"},
      {"(view-all (xpath \"/users/*[.name > 1]\") users)", "[]"},
      {"(view-all (xpath \"/*[.v = 1.5]\") [{:v 1.5} {:v 1}])", "[{:v 1.5}]"},
      {"(view-all (xpath \"/*[.v = -.5]\") [{:v -0.5}])", "[{:v -0.5}]"},
      {"(view-all (xpath \"/*[.v = 1.]\") [{:v 1}])", "[{:v 1}]"},
      {R"((view-all (xpath "/*[.v = \"a\\b\"]") [{:v "a\\b"}]))", R"([{:v "a\\b"}])"},
      {R"((xpath "/*[.v = a\\b]"))", kValueError + "expected ] after predicate"},
      {"(view-all (xpath \"/items[.qty > 0]\") {:items [{:qty 1}]})", "[]"},
      {"(view-all (xpath \"/items/*[.qty > 0]\") {:items [{:qty 1} {:qty 0}]})", "[{:qty 1}]"},
      {"(= (view-all (xpath \"/users/* [:active]\") users) (get users :users))", "true"},
  });
}

TEST_F(XPathTest, FirstNodeById) {
  // The search goes depth first and can match the root: the nested :b is found before the later
  // sibling :c. Only the first match is updated, so the second {:id 2} stays. Unlike in
  // predicates, no space may stand before the equals sign.
  check({
      {"(get (view (xpath \"/#id=42\") [{:id 1 :v :a} [{:id 42 :v :b}] {:id 42 :v :c}]) :v)", ":b"},
      {"(= (view (xpath \"/#id=42\") {:id 42.0}) {:id 42.0})", "true"},
      {"(view (xpath \"/#id=\\\"x\\\"/v\") {:id \"x\" :v 9})", "9"},
      {"(sett (xpath \"/#id=2\") :x [{:id 1} {:id 2} {:id 2}])", "[{:id 1} :x {:id 2}]"},
      {"(xpath \"/#id = 42\")", kValueError + "expected '=' after #identifier in xpath"},
      {"(xpath \"/#id=\")", kValueError + "expected literal value"},
  });
}

TEST_F(XPathTest, ParseErrors) {
  // The message depends on where the parser stops. An unclosed quote takes in the closing bracket,
  // so the bracket is reported missing; 1.2.3 is read as 1.2 with .3 left over. A dot decides
  // between the two number errors: "-" is an invalid integer, "-." an invalid float.
  check({
      {"(xpath \"a/b\")", kValueError + "xpath must start with /"},
      {"(xpath \"\")", kValueError + "xpath must start with /"},
      {"(xpath \"  \")", kValueError + "xpath must start with /"},
      {"(xpath \"/*[.x == 1]\")", kValueError + "expected literal value"},
      {"(xpath \"/*[.x ! 1]\")", kValueError + "expected = after !"},
      {"(xpath \"/*[.x ~ 1]\")", kValueError + "expected comparison operator"},
      {"(xpath \"/*[.x\")", kValueError + "expected comparison operator"},
      {"(xpath \"/*[x]\")", kValueError + "unsupported predicate syntax"},
      {"(xpath \"/*[\")", kValueError + "unsupported predicate syntax"},
      {"(xpath \"/*[!x]\")", kValueError + "expected : after ! in predicate"},
      {"(xpath \"/*[:x\")", kValueError + "expected ] after predicate"},
      {"(xpath \"/*[.name = \\\"Bo]\")", kValueError + "expected ] after predicate"},
      {"(xpath \"/*[.v = 1.2.3]\")", kValueError + "expected ] after predicate"},
      {"(xpath \"/*[.v = -]\")", kValueError + "invalid integer"},
      {"(xpath \"/*[.v = 99999999999999999999]\")", kValueError + "invalid integer"},
      {"(xpath \"/*[.v = -.]\")", kValueError + "invalid float"},
      {"(xpath \"/*[.v = ]\")", kValueError + "expected literal value"},
      {"(xpath :a)", kTypeError + "xpath requires a string"},
      {"(xpath)", "error: Wrong number of arguments: expected 1, got 0"},
  });
}

TEST_F(XPathTest, UpdatesThroughXPathOptics) {
  // An element without the field passes both [!:active] and [.n != 1], even nil or a plain number,
  // so these updates replace it as well. In the first row only Bo is under 18: 12 becomes 13 and
  // the other ages stay.
  check({
      {"(= (view-all #x\"/users/*/age\" (over #x\"/users/*[.age < 18]/age\" inc users)) [30 13 18.0])", "true"},
      {"(sett #x\"/*[!:active]\" 0 [{:active false} {} nil {:active 1}])", "[0 0 0 {:active 1}]"},
      {"(over #x\"/*[!:active]\" (always 0) [{:active false} {} nil 5 {:active 1}])", "[0 0 0 0 {:active 1}]"},
      {"(sett #x\"/*[.n > 1]/n\" 0 [{:n 1} {:n 2}])", "[{:n 1} {:n 0}]"},
      {"(over #x\"/*[.n != 1]\" (always :x) [{:n 1} {} 3])", "[{:n 1} :x :x]"},
  });
}

TEST_F(XPathTest, VariantFieldsInPredicates) {
  define_variant("pt", "Point", "Pt", {{"active", VMValue::integer(1)}, {"n", VMValue::integer(5)}});
  // Predicates and path segments read a variant's fields as they read map keys. Since active is 1,
  // [!:active] does not match and over returns pt unchanged, while >= 5 includes the n of exactly
  // 5.
  check({
      {"(over #x\"/*[!:active]\" (always 0) [pt])", "[#Point/Pt{active: 1, n: 5}]"},
      {"(view-all #x\"/*[.n >= 5]\" [pt])", "[#Point/Pt{active: 1, n: 5}]"},
      {"(view-all #x\"/*[:active]/n\" [pt])", "[5]"},
  });
}

}  // namespace
}  // namespace qv::testing
