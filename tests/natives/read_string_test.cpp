// read-string, __subvec and __throw-arity.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "native_test_util.hpp"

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
