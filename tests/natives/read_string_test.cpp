// read-string, __subvec and __throw-arity.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "native_test_util.hpp"
#include "natives/read_string.hpp"
#include "reader/reader.hpp"
#include "runtime/runtime.hpp"
#include "support/random_texts.hpp"

namespace qv::testing {
namespace {

class ReadStringTest : public NativeTest {
 protected:
  void check(std::string_view native, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(native) + ": " + c.label);
      EXPECT_EQ(run(native, c.args), c.expected);
    }
  }
  std::string read(std::string_view text) { return run("read-string", {S(text)}); }
};

TEST_F(ReadStringTest, FirstFormConverted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "nil"},
      {"  ; only a comment\n", "nil"},
      {"nil", "nil"},
      {"1 2", "1"},
      {"-7", "-7"},
      {"2.5", "2.5"},
      {"2/4", "1/2"},
      {"true", "true"},
      {"\"a\\\"b\"", "\"a\\\"b\""},
      {"foo/bar", "bar"},
      {":ns/k", ":k"},
      {"(1 [2 \"x\"] ())", "(1 [2 \"x\"] ())"},
      {"{:a 1 :a 2}", "{:a 2}"},
      {"#{a/x b/x}", "#{x}"},
      {"#_ 1 2", "2"},
      {"'x", "(quote x)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

TEST_F(ReadStringTest, CollectionsAreNewObjects) {
  NativeResult r = call("read-string", {S("[1 {:a \"s\"} #{2}]")});
  ASSERT_TRUE(r);
  const SeqData* v = vm.seq_of(*r);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->kind(), SeqKind::Vector);
  ASSERT_EQ(v->data.size(), 3u);
  EXPECT_FALSE(vm.heap.content_hash(r->key()).has_value());
  const MapObj* m = vm.object_as<MapObj>(v->data[1]);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(vm.heap.content_hash(v->data[1].key()).has_value());
  VMap map = m->map;
  auto s = vm.map_get(map, K("a"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(display(*s), "s");
  EXPECT_NE(vm.object_as<SetObj>(v->data[2]), nullptr);
  // A symbol read with a namespace is the symbol of its name alone.
  NativeResult sym = call("read-string", {S("foo/bar")});
  ASSERT_TRUE(sym && sym->is_symbol());
  EXPECT_EQ(sym->id(), vm.interner.intern("bar"));
  EXPECT_EQ(run("namespace", {*sym}), "nil");
}

// String keys are canonicalised, so a lookup by an equal string made
// elsewhere finds them.
TEST_F(ReadStringTest, KeysAreCanonical) {
  NativeResult r = call("read-string", {S("{\"k\" 1 [1 2] 2}")});
  ASSERT_TRUE(r);
  VMap map = vm.object_as<MapObj>(*r)->map;
  EXPECT_EQ(map.size(), 2u);
  for (const auto& [k, v] : map) EXPECT_TRUE(vm.heap.content_hash(k.key()).has_value());
  EXPECT_EQ(run("get", {*r, S("k")}), "1");
  EXPECT_EQ(run("get", {*r, vec({I(1), I(2)})}), "2");
  // Keys that become equal once their namespaces are dropped: one entry.
  NativeResult merged = call("read-string", {S("{:a/k 1 :b/k 2}")});
  ASSERT_TRUE(merged);
  EXPECT_EQ(vm.object_as<MapObj>(*merged)->map.size(), 1u);
}

// Large maps and sets read whole: every entry there, a later equal key's
// value in place of an earlier one's, equal string keys made elsewhere found.
TEST_F(ReadStringTest, LargeMapsAndSets) {
  const int n = 200000;
  std::string ints = "{", strs = "{", twice = "{", set = "#{";
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    ints += k + " " + k + " ";
    strs += "\"k" + k + "\" [" + k + "] ";
    twice += k + " :first ";
    set += "[" + k + " \"s\"] ";
  }
  for (int i = 0; i < n; i += 2) twice += std::to_string(i) + " :second ";
  ints += "}", strs += "}", twice += "}", set += "}";
  NativeResult a = call("read-string", {S(ints)});
  NativeResult b = call("read-string", {S(strs)});
  NativeResult c = call("read-string", {S(twice)});
  NativeResult d = call("read-string", {S(set)});
  ASSERT_TRUE(a && b && c && d);
  VMap ma = vm.object_as<MapObj>(*a)->map, mb = vm.object_as<MapObj>(*b)->map,
       mc = vm.object_as<MapObj>(*c)->map;
  VSet sd = vm.object_as<SetObj>(*d)->set;
  ASSERT_EQ(ma.size(), size_t{n});
  ASSERT_EQ(mb.size(), size_t{n});
  ASSERT_EQ(mc.size(), size_t{n});
  ASSERT_EQ(sd.size(), size_t{n});
  for (int i = 0; i < n; i += 997) {
    const std::string k = std::to_string(i);
    EXPECT_EQ(display(*vm.map_get(ma, I(i))), k);
    EXPECT_EQ(pr(*vm.map_get(mb, S("k" + k))), "[" + k + "]");
    EXPECT_EQ(display(*vm.map_get(mc, I(i))), i % 2 == 0 ? ":second" : ":first");
    EXPECT_EQ(run("contains?", {*d, vec({I(i), S("s")})}), "true");
  }
}

// Keys that merge or share a hash across kinds or namespaces, and others.
const std::vector<std::string> kMixedKeys = {
    "1", "1.0", "2/2", "1/2", "0.5", "2", "2.0", "0", "0.0", "-0.0", "9007199254740993",
    "9007199254740992.0", "9007199254740992", ":a/k", ":b/k", ":k", "a/x", "x", "(1 2)", "[1 2]",
    "[1.0 2]", "[-0.0]", "[0.0]", "\"s\"", "\"s\"", "{1 :a}", "{1.0 :a}", "#{1}", "#{1.0}", "nil",
    "true", "1", "[1 2]", ":k", "-1", "-1.0", "3/4", "0.75", "{1 :a 2 :b}", "{2 :b 1 :a}", "{2 :b 1.0 :a}",
    "{1 :x 1 :a 2 :b}", "#{1 2}", "#{2 1}", "#{2 1.0}", "[{1 :a} #{2}]", "[{1.0 :a} #{2}]", "({1 :a})"};

// The key texts in several orders: as given, reversed, shuffled.
std::vector<std::vector<std::string>> orders_of(const std::vector<std::string>& keys) {
  std::vector<std::vector<std::string>> out = {keys, std::vector<std::string>(keys.rbegin(), keys.rend())};
  std::mt19937 gen(7);
  for (int i = 0; i < 6; ++i) {
    out.push_back(keys);
    std::shuffle(out.back().begin(), out.back().end(), gen);
  }
  return out;
}

class ReadStringOrderTest : public ReadStringTest {
 protected:
  // "{k0 0 k1 1 ...}" or "#{k0 k1 ...}".
  static std::string literal(const std::vector<std::string>& keys, bool map) {
    std::string text = map ? "{" : "#{";
    for (size_t i = 0; i < keys.size(); ++i) text += keys[i] + (map ? " " + std::to_string(i) + " " : " ");
    return text + "}";
  }
  VMValue read_one(const std::string& text) {
    NativeResult r = call("read-string", {S(text)});
    EXPECT_TRUE(r) << text;
    return r ? *r : VMValue::nil();
  }
  // What reading the literal into the reader's own map and converting that
  // entry by entry, in its order, gives: each key made canonical and
  // inserted (the later of equal keys in the earlier one's place), each
  // set element added unless an equal one is there.
  VMValue by_the_read_map(const std::vector<std::string>& keys, bool map) {
    auto forms = reader::read_str(literal(keys, true));
    EXPECT_TRUE(forms);
    VMap m = vm.heap.empty_map();
    VSet s = vm.heap.empty_set();
    for (const auto& [k, v] : *forms->front().strip_meta().as_map()) {
      const int64_t i = *v.strip_meta().as_int();
      VMValue key = read_one(keys[static_cast<size_t>(i)]);
      if (map) m = vm.map_insert(m, key, I(i));
      else s = s.insert(vm.canonicalize_key(key));
    }
    return map ? VMValue::heap(vm.alloc(MapObj{std::move(m)})) : VMValue::heap(vm.alloc(SetObj{std::move(s)}));
  }
  void expect_as_by_the_read_map(const std::vector<std::string>& keys) {
    for (bool map : {true, false}) {
      const std::string text = literal(keys, map);
      NativeResult r = call("read-string", {S(text)});
      ASSERT_TRUE(r) << r.error().display();
      // The printed form shows each key's kind, each value, and the order.
      EXPECT_EQ(pr(*r), pr(by_the_read_map(keys, map))) << text.substr(0, 200);
      EXPECT_EQ(run("=", {*r, by_the_read_map(keys, map)}), "true");
    }
  }
};

// Maps and sets are the same, to their order and the kinds of their keys, as
// converting the reader's map of the literal entry by entry makes them,
// whatever the order of the text: keys equal across number kinds, after
// dropping namespaces, or as collections of equal elements, and duplicates.
TEST_F(ReadStringOrderTest, MapsAndSetsAsByTheReadMap) {
  for (const auto& keys : orders_of(kMixedKeys)) expect_as_by_the_read_map(keys);
  NativeResult merged = call("read-string", {S("{1 :a 1.0 :b 1 :c 2.0 :d 2 :e}")});
  ASSERT_TRUE(merged);
  EXPECT_EQ(run("count", {*merged}), "4");
  EXPECT_EQ(run("get", {*merged, I(1)}), ":c");
}

// Large ones too, over many levels of the trie: with only distinct keys, and
// with keys that merge or share a hash mixed in.
TEST_F(ReadStringOrderTest, LargeMapsAndSetsAsByTheReadMap) {
  std::vector<std::string> ints, strs;
  for (int i = 0; i < 20000; ++i) {
    ints.push_back(std::to_string(i * 7919 % 1000003));
    strs.push_back("\"k" + std::to_string(i) + "\"");
  }
  std::vector<std::string> mixed = ints;
  for (size_t i = 0; i < kMixedKeys.size(); ++i)
    mixed.insert(mixed.begin() + static_cast<std::ptrdiff_t>(300 * i), kMixedKeys[i]);
  for (const auto* keys : {&ints, &strs, &mixed}) expect_as_by_the_read_map(*keys);
}

// A halt while a large map or set literal is read, converted or filled ends
// read-string with the halt, and leaves the machine empty and usable. The
// hook stops at its 2nd, 4th, 8th ... call, wherever that falls.
TEST(ReadStringStop, AHaltAtAnyPointEndsTheRead) {
  Runtime rt;
  ASSERT_TRUE(rt.eval_str("(do (def m (into {} (map (fn [i] [i (str i)]) (range 30000))))"
                          " (def texts [(pr-str m) (str \"{1.0 :f \" (subs (pr-str m) 1))"
                          " (pr-str (set (keys m)))]) nil)"));
  for (int text = 0; text < 3; ++text) {
    const std::string program = "(count (read-string (texts " + std::to_string(text) + ")))";
    for (int stop_at = 2; stop_at <= 64; stop_at *= 2) {
      int calls = 0;
      rt.vm.host.hook = [&]() -> Result<void, VMError> {
        if (++calls < stop_at) return {};
        return fail(VMError::value_error("stopped by the host"));
      };
      auto v = rt.eval_str(program);
      rt.vm.host.hook = nullptr;
      if (v) EXPECT_EQ(v->i(), text == 1 ? 30001 : 30000) << program;
      else EXPECT_EQ(v.error().display(), "Value error: stopped by the host") << program;
      EXPECT_TRUE(rt.vm.stack.empty() && rt.vm.frames.empty() && rt.vm.handlers.empty()) << program;
      EXPECT_FALSE(rt.vm.host.halting());
      auto again = rt.eval_str("(= (read-string (texts 1)) (assoc m 1.0 :f))");
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->is_bool() && again->b());
      if (v) break;
    }
  }
}

TEST_F(ReadStringTest, Errors) {
  check("read-string", {
      {"unclosed", {S("(1")}, "error: Value error: Reader error: Unclosed list"},
      {"error after a complete form", {S("1 (")}, "error: Value error: Reader error: Unclosed list"},
      {"regular expression", {S("#\"a+\"")}, "error: Type error: unsupported value type for read-string"},
      {"nested regular expression", {S("[1 {:a #{#\"x\"}}]")},
       "error: Type error: unsupported value type for read-string"},
      {"not a string", {K("a")}, "error: Type error: expected a string"},
      {"no argument", {}, "error: Wrong number of arguments: expected 1, got 0"},
      {"two arguments", {S("1"), S("2")}, "error: Wrong number of arguments: expected 1, got 2"},
  });
}

// What the reader's map of a literal drops for a later equal key is never
// converted, as converting that map never meets it: a regular expression
// there is no error, and in an anonymous-function literal its parameters
// are not counted. One in an entry kept, or in a key, still is an error.
TEST_F(ReadStringTest, EntriesTheReadMapDropsAreNotConverted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{:a #\"x\" :a 1}", "{:a 1}"},
      {"{:a [1 #{#\"x\"}] :a 3}", "{:a 3}"},
      {"{:a {:b #\"x\"} :a 1}", "{:a 1}"},
      {"{:a #\"x\" :b 2 :a #\"y\" :a 1}", "{:b 2 :a 1}"},
      {"{:k {:a #\"x\" :a 1} :j [{:b #\"y\" :b 2}]}", "{:k {:a 1} :j [{:b 2}]}"},
      {"{{:a #\"x\" :a 1} 5}", "{{:a 1} 5}"},
      {"#{{:a #\"x\" :a 1} {:a 1}}", "#{{:a 1}}"},
      {"{[{:a #\"x\" :a 1}] 5 [{:a 1}] 6}", "{[{:a 1}] 6}"},
      {"(f {:a #\"x\" :a 1} [{:b #\"x\" :b 2}])", "(f {:a 1} [{:b 2}])"},
      {"#(vector {:a % :a 1})", "(fn [] (vector {:a 1}))"},
      {"#(vector {:a %3 :a %1})", "(fn [%1] (vector {:a %1}))"},
      {"#(vector {:a %& :a 1})", "(fn [] (vector {:a 1}))"},
      {"#(vector {:a #\"x\" :a %})", "(fn [%1] (vector {:a %1}))"},
      // a written fn is rewritten like any other form
      {"#(list % (fn [x] %))", "(fn [%1] (list %1 (fn [x] %1)))"},
      {"#(list (fn [x] %2))", "(fn [%1 %2] (list (fn [x] %2)))"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string got = read(text);
    EXPECT_EQ(got, read(expected)) << text;
    EXPECT_EQ(got.find("error"), std::string::npos) << text;
  }
  // Kept by the reader's map, as keys, or apart as keys of other kinds or
  // namespaces, which only the conversion merges.
  for (const char* text : {"{:a 1 :a #\"x\"}", "{#\"x\" 1 #\"x\" 2}", "{2/2 #\"x\" 1 :one}",
                           "{:ns/a #\"x\" :a 1}", "{:a [#\"x\"] :b 1}", "{{:a #\"x\"} 1 {:a #\"y\"} 2}",
                           "#{[#\"x\"] [#\"x\"]}"})
    EXPECT_EQ(read(text), "error: Type error: unsupported value type for read-string") << text;
  // Many dropped entries: each key first with a value that does not
  // convert, then with its own.
  std::string text = "{", want = "{";
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + " [#\"x\"] ";
  for (int i = 0; i < 5000; ++i) {
    text += std::to_string(i) + " " + std::to_string(i) + " ";
    want += std::to_string(i) + " " + std::to_string(i) + " ";
  }
  NativeResult big = call("read-string", {S(text + "}")});
  ASSERT_TRUE(big) << big.error().display();
  EXPECT_EQ(run("=", {*big, *call("read-string", {S(want + "}")})}), "true");
}

// Generated: read-string, which reads without spans and leaves map and set
// literals unfilled, gives for every text what reading it with spans, the
// reader's maps and sets filled, and converting that gives, to the order of
// every map and set and the kinds of their keys, or the same error.
TEST_F(ReadStringTest, GeneratedAsTheReadWithSpansConverted) {
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    test::RandomTexts texts(seed);
    for (int i = 0; i < 200; ++i) {
      const std::string text = texts.form();
      SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);
      auto forms = reader::read_str(text);
      ASSERT_TRUE(forms) << forms.error().to_string();
      NativeResult want = read_form_value(vm, forms->front());
      NativeResult got = call("read-string", {S(text)});
      ASSERT_EQ(got.has_value(), want.has_value()) << (got ? pr(*got) : got.error().display());
      if (!got) {
        EXPECT_EQ(got.error().display(), want.error().display());
        continue;
      }
      EXPECT_EQ(pr(*got), pr(*want));
      EXPECT_EQ(run("=", {*got, *want}), "true");
    }
  }
}

// As deep as the reader goes, converted without recursion.
TEST_F(ReadStringTest, DeepNesting) {
  const size_t depth = 500;
  std::string text = std::string(depth, '[') + "1" + std::string(depth, ']');
  NativeResult r = call("read-string", {S(text)});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(pr(*r), text);
  std::string maps;  // two levels each
  for (size_t i = 0; i < depth / 2; ++i) maps += "{:k #{";
  maps += "1";
  for (size_t i = 0; i < depth / 2; ++i) maps += "}}";
  EXPECT_EQ(read(maps).rfind("{:k #{{:k #{", 0), 0u);
  // Deeper than the reader allows: its error, in order.
  std::string too_deep = std::string(100000, '(');
  EXPECT_EQ(read(too_deep).rfind("error: Value error: Reader error: ", 0), 0u);
}

TEST_F(ReadStringTest, Subvec) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  VMValue l = list({I(1), I(2), I(3), I(4)});
  check("__subvec", {
      {"from start", {l, I(1)}, "[2 3 4]"},
      {"start to end", {l, I(1), I(3)}, "[2 3]"},
      {"end before start", {l, I(3), I(1)}, "[]"},
      {"end past the length", {l, I(1), I(99)}, "[2 3 4]"},
      {"negative start", {l, I(-1)}, "[]"},
      {"negative end", {l, I(1), I(-1)}, "[2 3 4]"},
      {"start beyond 32 bits", {l, I(int64_t{1} << 32)}, "[]"},
      {"end beyond 32 bits", {l, I(0), I((int64_t{1} << 32) + 1)}, "[1 2 3 4]"},
      {"largest bounds", {l, I(kMax), I(kMax)}, "[]"},
      {"nil", {nil(), I(0), K("x")}, "[]"},
      {"vector", {vec({I(1), I(2)}), I(0)}, "[1 2]"},
      {"extra arguments ignored", {l, I(0), I(1), I(2)}, "[1]"},
      {"string", {S("abc"), I(0)}, "error: Type error: subvec requires a sequence"},
      {"start checked first", {S("abc"), K("a")}, "error: Type error: start must be integer"},
      {"end not an integer", {l, I(0), nil()}, "error: Type error: end must be integer"},
      {"one argument", {l}, "error: Wrong number of arguments: expected 2, got 1"},
  });
}

TEST_F(ReadStringTest, ThrowArity) {
  check("__throw-arity", {
      {"counts", {I(2), I(5)}, "error: Wrong number of arguments: expected 2, got 5"},
      {"no arguments", {}, "error: Wrong number of arguments: expected 0, got 0"},
      {"low 8 bits", {I(258), I(-1)}, "error: Wrong number of arguments: expected 2, got 255"},
      {"not integers", {K("a"), S("b")}, "error: Wrong number of arguments: expected 0, got 0"},
      {"one argument", {I(3)}, "error: Wrong number of arguments: expected 3, got 0"},
  });
  NativeResult r = call("__throw-arity", {I(1), I(2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_type(), "arity-error");
}

}  // namespace
}  // namespace qv::testing
