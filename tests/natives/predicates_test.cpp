// Atoms, type and the type predicates.
#include <string>
#include <vector>

#include "native_test_util.hpp"

namespace qv::testing {
namespace {

const std::string kTypeError = "error: Type error: ";
// run puts "error: " before the error's display, so arity(1, 0) is the whole text expected from a
// native that needs one argument and gets none.
std::string arity(int expected, int got) {
  return "error: Wrong number of arguments: expected " + std::to_string(expected) + ", got " +
         std::to_string(got);
}

class PredicateNativeTest : public NativeTest {
 protected:
  void check(std::string_view native, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(native) + ": " + c.label);
      EXPECT_EQ(run(native, c.args), c.expected);
    }
  }
};

TEST_F(PredicateNativeTest, Atoms) {
  // atom keeps its first argument and ignores the second, as the deref below shows.
  NativeResult a = call("atom", {I(1), I(2)});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(run("deref", {*a}), "1");
  // reset! returns the value just stored, not the one it replaced.
  EXPECT_EQ(run("reset!", {*a, nil()}), "nil");
  EXPECT_EQ(run("deref", {*a}), "nil");
  EXPECT_EQ(run("reset!", {*a, K("x"), K("ignored")}), ":x");
  EXPECT_EQ(run("deref", {*a, K("ignored")}), ":x");
  NativeResult empty = call("atom", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(run("deref", {*empty}), "nil");
  // Atoms are compared by identity.
  NativeResult b = call("atom", {K("x")});
  // Both atoms hold :x by now, so a comparison of their contents would give true here.
  EXPECT_EQ(run("=", {*a, *b}), "false");
  EXPECT_EQ(run("=", {*a, *a}), "true");
  // A reference to a freed object gets the same type error as a number does.
  check("deref", {{"number", {I(5)}, kTypeError + "deref requires an atom"},
                  {"freed", {freed()}, kTypeError + "deref requires an atom"},
                  {"none", {}, arity(1, 0)}});
  check("reset!", {{"number", {I(5), I(1)}, kTypeError + "reset! requires an atom"}, {"one", {*a}, arity(2, 1)}});
}

TEST_F(PredicateNativeTest, Type) {
  // Registered before the table is built, since type answers with the registered type's name,
  // Point, and not the variant's, Pt. Id 999 has no registration here and falls back to :variant.
  TypeId point = define_type("Point", "Pt", {"x", "y"});
  check("type", {
      {"int", {I(1)}, ":int"},
      {"ratio", {Q(1, 2)}, ":ratio"},
      {"float", {F(1.5)}, ":float"},
      {"nil", {nil()}, ":nil"},
      {"bool", {B(false)}, ":bool"},
      {"keyword", {K("k")}, ":keyword"},
      {"symbol", {Y("x")}, ":symbol"},
      {"native", {VMValue::native(1)}, ":fn"},
      {"closure", {obj(Closure{})}, ":fn"},
      {"string", {S("s")}, ":string"},
      {"vector", {vec({I(1)})}, ":vector"},
      {"list", {list({})}, ":list"},
      {"set", {set({})}, ":set"},
      {"map", {map({})}, ":map"},
      {"atom", {obj(AtomCell{})}, ":atom"},
      {"optic", {obj(OpticKind{optic::Each{}})}, ":optic"},
      {"key box", {obj(KeyBox{})}, ":keybox"},
      {"template", {obj(ClosureTemplate{})}, ":closure-template"},
      {"continuation", {obj(Box<Continuation>(Continuation{}))}, ":continuation"},
      {"effect", {obj(Effect{})}, ":effect"},
      {"variant", {variant(point, {I(1), I(2)})}, ":Point"},
      {"unregistered variant", {variant(999, {})}, ":variant"},
      {"freed", {freed()}, ":unknown"},
      {"none", {}, arity(1, 0)},
      {"two", {I(1), I(2)}, arity(1, 2)},
  });
}

TEST_F(PredicateNativeTest, Predicates) {
  // Every value in yes must make the predicate answer true and every value in no false, each
  // passed as the sole operand.
  struct Row {
    std::string native;
    std::vector<VMValue> yes, no;
  };
  // A freed reference is false to the predicates given it, not an error as it is to deref.
  const VMValue f = freed();
  // Many of the no values are near misses, such as 1.0 for int? or a vector for list?. nil counts
  // as a collection but not as a list, and a keyword is an optic but not a fn, though apply can
  // call one.
  const std::vector<Row> rows = {
      {"nil?", {nil()}, {B(false), f}},
      {"number?", {I(1), F(1.0), Q(1, 3)}, {S("1"), nil()}},
      {"string?", {S("")}, {K("s"), f}},
      {"keyword?", {K("k")}, {Y("k"), S("k")}},
      {"symbol?", {Y("s")}, {K("s")}},
      {"fn?", {VMValue::native(0), obj(Closure{})}, {K("a"), set({}), obj(ClosureTemplate{}), f}},
      {"list?", {list({})}, {vec({}), nil()}},
      {"seq?", {list({I(1)})}, {vec({I(1)})}},
      {"vector?", {vec({})}, {list({})}},
      {"map?", {map({})}, {set({}), f}},
      {"set?", {set({})}, {map({})}},
      {"coll?", {nil(), list({}), vec({}), set({}), map({})}, {S("ab"), I(1), f}},
      {"ratio?", {Q(1, 2)}, {F(0.5), I(1)}},
      {"effect?", {obj(Effect{})}, {K("e"), f}},
      {"int?", {I(1)}, {F(1.0), Q(1, 2)}},
      {"float?", {F(1.0)}, {I(1)}},
      {"optic?", {K("a"), obj(OpticKind{optic::Each{}})}, {Y("a"), S("a"), f}},
  };
  for (const Row& r : rows) {
    for (const VMValue& v : r.yes) EXPECT_EQ(run(r.native, {v}), "true") << r.native << " " << debug_text(v);
    for (const VMValue& v : r.no) EXPECT_EQ(run(r.native, {v}), "false") << r.native << " " << debug_text(v);
  }
  // Rows 27 to 39 take any count and answer false without an operand; the
  // others check theirs.
  for (const char* name : {"nil?", "number?", "string?", "keyword?", "symbol?", "fn?", "list?", "vector?",
                           "map?", "set?", "coll?", "seq?", "ratio?"}) {
    EXPECT_EQ(run(name, {}), "false") << name;
    // The first operand alone decides: nil makes nil? and coll? true, and the 1 after it does not
    // make number? true. name is a char pointer, so it is compared with a std::string to match the
    // text and not the address.
    EXPECT_EQ(run(name, {nil(), I(1), I(2)}), name == std::string("nil?") || name == std::string("coll?") ? "true" : "false")
        << name;
  }
  // effect? needs an operand but lets extra ones pass, whereas int? refuses a second.
  check("effect?", {{"none", {}, arity(1, 0)}, {"extra ignored", {obj(Effect{}), I(1)}, "true"}});
  check("int?", {{"two", {I(1), I(2)}, arity(1, 2)}});
  check("float?", {{"none", {}, arity(1, 0)}});
  check("optic?", {{"none", {}, arity(1, 0)}});
  // list? and seq? are one function.
  EXPECT_EQ(vm.natives[row("list?")].func, vm.natives[row("seq?")].func);
}

}  // namespace
}  // namespace qv::testing
