// Values into and out of a machine: kinds kept, objects without a Python
// form named, nothing freed under a conversion, and nesting bounded.
#include <gtest/gtest.h>

#include "embed/edn.hpp"
#include "embed/vm_convert.hpp"

namespace qv::embed {
namespace {

Value edn_value(std::string_view text) {
  auto v = edn::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value::nil();
}

class VmConvertTest : public ::testing::Test {
 protected:
  Value round_trip(const Value& v) {
    VMValue placed = to_vm(rt.vm, v);
    rt.define("placed", placed);
    rt.vm.heap.collect(rt.vm.collect_roots());
    auto back = from_vm(rt.vm, *rt.vm.get_global(*rt.vm.interner.lookup("placed")));
    EXPECT_TRUE(back.has_value());
    return back ? *back : Value::opaque("failed");
  }
  Value eval(std::string_view text) {
    auto v = rt.eval_str(text);
    EXPECT_TRUE(v.has_value()) << text << ": " << v.error().display();
    if (!v) return Value::nil();
    auto c = from_vm(rt.vm, *v);
    EXPECT_TRUE(c.has_value());
    return c ? *c : Value::nil();
  }
  Runtime rt;
};

TEST_F(VmConvertTest, EveryKindSurvivesTheRoundTrip) {
  Value v = edn_value(
      "{:a [1 2.5 \"s\" nil true sym] \"k\" #{1 [2] {:x (3 4)}} [1 2] {:nested {:deep #{:set}}}"
      " :r #\"a+b\" :empty [() [] {} #{}]}");
  EXPECT_EQ(round_trip(v), v);
  // Ratios keep their fields as stored, n/1 included.
  for (const Value& r : {Value::ratio(2, 4), Value::ratio(2, 1), Value::ratio(-1, -3)}) EXPECT_EQ(round_trip(r), r);
  // A keyword or symbol is one text, the namespace included.
  EXPECT_EQ(round_trip(Value::keyword("a/b")), Value::keyword("a/b"));
  EXPECT_EQ(eval(":a/b"), Value::keyword("a/b"));
  EXPECT_EQ(round_trip(Value::opaque("closure")), Value::nil());
}

TEST_F(VmConvertTest, MapKeysAndSetElementsAreCanonicalInTheMachine) {
  VMValue placed = to_vm(rt.vm, edn_value("{[1 \"x\"] :v}"));
  rt.define("m", placed);
  EXPECT_EQ(eval("(get m [1 \"x\"])"), Value::keyword("v"));
  EXPECT_EQ(eval("(m [1 \"x\"])"), Value::keyword("v"));
}

TEST_F(VmConvertTest, LargeMapsAndSetsKeepEveryEntryWithCanonicalKeys) {
  Value::Map m;
  Value::Set s;
  for (int64_t i = 0; i < 50'000; ++i) {
    m.insert_inplace(Value::string(SharedString("k" + std::to_string(i))), Value::integer(i));
    s.insert_inplace(Value::vector(Value::Vec{Value::integer(i), Value::string(SharedString("s"))}));
  }
  Value v = Value::vector(Value::Vec{Value::map(m), Value::set(s)});
  EXPECT_EQ(round_trip(v), v);
  rt.define("m", to_vm(rt.vm, Value::map(m)));
  rt.define("s", to_vm(rt.vm, Value::set(s)));
  EXPECT_EQ(eval("[(get m (str \"k\" 49999)) (contains? s [7 (str \"s\")]) (count m) (count s)]"),
            Value::vector(Value::Vec{Value::integer(49'999), Value::boolean(true), Value::integer(50'000),
                                     Value::integer(50'000)}));
}

TEST_F(VmConvertTest, ObjectsWithoutAPythonFormAreNamed) {
  EXPECT_EQ(eval("(fn [x] x)"), Value::opaque("closure"));
  EXPECT_EQ(eval("first"), Value::opaque("native-fn"));
  EXPECT_EQ(eval("console"), Value::opaque("effect"));
  EXPECT_EQ(eval("each"), Value::opaque("optic"));
  // Two different closures as keys merge into one entry.
  Value m = eval("{(fn [] 1) 1 (fn [] 2) 2}");
  ASSERT_EQ(m.kind(), Value::Kind::Map);
  EXPECT_EQ(m.as_map().size(), 1u);

  HeapKey inst = rt.vm.heap.alloc_no_gc(VariantInstance::make(1, 0, {}));
  EXPECT_EQ(*from_vm(rt.vm, VMValue::heap(inst)), Value::opaque("variant(tag=256)"));
  HeapKey atom = rt.vm.heap.alloc_no_gc(AtomCell{VMValue::integer(1)});
  EXPECT_EQ(*from_vm(rt.vm, VMValue::heap(atom)), Value::opaque("atom"));
}

TEST_F(VmConvertTest, NaNsOfOneBitPatternAreOneSetElementOrMapKey) {
  // No NaN equals another in the machine, so its sets and maps keep them
  // all; copied out, where floats compare by bit pattern, those of one
  // pattern are one element or key, and the NaN with its sign bit flipped
  // stays apart.
  eval("(defn nans [n] (map (fn [_] (/ 0.0 0.0)) (range n)))");
  ASSERT_EQ(eval("(count (set (nans 5)))"), Value::integer(5));
  const Value nan = eval("(/ 0.0 0.0)");
  const Value flipped = eval("(- (/ 0.0 0.0))");
  ASSERT_NE(nan, flipped);
  const auto set_of = [](std::initializer_list<Value> xs) {
    Value::Set s;
    for (const Value& x : xs) s.insert_inplace(x);
    return Value::set(std::move(s));
  };
  const struct {
    const char* src;
    Value want;
  } cases[] = {
      {"(set (nans 5))", set_of({nan})},
      {"(set (nans 6000))", set_of({nan})},
      {"(into {} (map (fn [x] [x 1]) (nans 5)))", Value::map(Value::Map().insert(nan, Value::integer(1)))},
      {"(set (map (fn [_] (set (nans 3))) (range 5)))", set_of({set_of({nan})})},
      {"(set (concat (nans 5) (map - (nans 5))))", set_of({nan, flipped})},
  };
  for (const auto& c : cases) {
    Value got = eval(c.src);
    EXPECT_EQ(got, c.want) << c.src << " gave " << got.to_string();
  }
}

TEST_F(VmConvertTest, AReferenceToAFreedObjectIsNil) {
  VMValue s = rt.vm.alloc_string("gone");
  rt.vm.heap.collect(rt.vm.collect_roots());
  EXPECT_EQ(*from_vm(rt.vm, s), Value::nil());
}

TEST_F(VmConvertTest, NothingMadeByAConversionIsFreedBeforeItIsRooted) {
  // Enough fresh strings to pass the collection threshold several times
  // over; every allocation would collect if collection were not held off.
  Value::Vec items;
  for (int i = 0; i < 5000; ++i)
    items.push_back_inplace(Value::map(Value::Map().insert(Value::string(std::to_string(i)),
                                                           Value::vector({Value::string("v" + std::to_string(i))}))));
  Value big = Value::vector(items);
  rt.vm.heap.set_gc_threshold(1);
  EXPECT_EQ(round_trip(big), big);
  EXPECT_TRUE(rt.vm.heap.check(rt.vm.collect_roots()).empty());
  EXPECT_EQ(rt.vm.heap.gc_inhibit_depth(), 0u);
}

TEST_F(VmConvertTest, NestingIsBounded) {
  // Nested vectors built in the machine, kMaxNesting levels deep, then one more.
  VMValue v = VMValue::integer(0);
  for (uint32_t i = 0; i < kMaxNesting; ++i)
    v = VMValue::heap(rt.vm.heap.alloc_no_gc(SeqData{VVec{v}, SeqKind::Vector}));
  auto deep = from_vm(rt.vm, v);
  ASSERT_TRUE(deep.has_value());
  // Every walk over the deepest accepted value stays on the stack.
  EXPECT_EQ(*deep, *deep);
  EXPECT_EQ(deep->hash(), deep->hash());
  EXPECT_EQ(deep->to_string().size(), 2 * kMaxNesting + 1);
  VMValue back = to_vm(rt.vm, *deep);
  EXPECT_EQ(*from_vm(rt.vm, back), *deep);

  VMValue deeper = VMValue::heap(rt.vm.heap.alloc_no_gc(SeqData{VVec{v}, SeqKind::List}));
  auto r = from_vm(rt.vm, deeper);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Nesting);
  // The same bound inside a map value.
  VMValue in_map = VMValue::heap(rt.vm.heap.alloc_no_gc(MapObj{rt.vm.heap.empty_map().insert(VMValue::integer(1), v)}));
  EXPECT_FALSE(from_vm(rt.vm, in_map).has_value());
}

}  // namespace
}  // namespace qv::embed
