// Import of a compiled unit's scratch heap and the remapping of keys and
// prototype indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "heap/heap.hpp"
#include "heap/opcode.hpp"
#include "base/stop_at_budget.hpp"
#include "heap_test_util.hpp"

namespace qv {
namespace {
using namespace qv::testing;

HeapKey mapped(const KeyMap& m, HeapKey k) {
  auto it = m.find(k);
  EXPECT_NE(it, m.end());
  return it == m.end() ? HeapKey{} : it->second;
}

TEST(Import, EmptyUnitImportsNothing) {
  Heap vm;
  HeapKey mine = vm.alloc_no_gc(AtomCell{});
  KeyMap map = vm.import_from(Heap());
  EXPECT_TRUE(map.empty());
  Prototype p;
  p.constants = {I(1), R(mine)};
  p.remap_heap_keys(map);
  EXPECT_TRUE(VMValueEq()(p.constants[1], R(mine)));
}

TEST(Import, MovesObjectsAndRewritesTheirReferences) {
  Heap vm;
  for (int i = 0; i < 3; ++i) vm.alloc_no_gc(AtomCell{});
  Heap unit;
  HeapKey box = unit.alloc_no_gc(KeyBox{});  // refers forward, set below
  HeapKey str = unit.intern_string("k");
  std::get<KeyBox>(*unit.for_write(box)).value = R(str);
  HeapKey m = unit.intern_map(vmap(unit, {{R(str), I(1)}}));
  HeapKey optic = unit.alloc_no_gc(OpticKind{optic::Key{box}});

  KeyMap map = vm.import_from(std::move(unit));
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(vm.live_count(), 7u);
  HeapKey new_str = mapped(map, str);
  const auto& new_map = std::get<MapObj>(*vm.get(mapped(map, m))).map;
  ASSERT_NE(new_map.find(R(new_str)), nullptr);
  EXPECT_TRUE(VMValueEq()(*new_map.find(R(new_str)), I(1)));
  EXPECT_TRUE(VMValueEq()(std::get<KeyBox>(*vm.get(mapped(map, box))).value, R(new_str)));
  EXPECT_EQ(std::get<optic::Key>(std::get<OpticKind>(*vm.get(mapped(map, optic)))).key,
            mapped(map, box));
  // Content hashes travel with the objects and the tables know them.
  EXPECT_EQ(vm.intern_string("k"), new_str);
  EXPECT_EQ(vm.intern_map(vmap(vm, {{R(new_str), I(1)}})), mapped(map, m));
  // The map's nodes were rebuilt in this heap: the unit's heap went with
  // its nodes, and a collection keeps the map whole.
  EXPECT_EQ(new_map.space(), vm.node_space());
  vm.collect({mapped(map, m)});
  EXPECT_EQ(vm.check_nodes(), 0u);
  EXPECT_TRUE(VMValueEq()(*std::get<MapObj>(*vm.get(mapped(map, m))).map.find(R(new_str)), I(1)));
}

// A map built in one evaluation with a quoted [1 2] key must be readable with
// the quoted [1 2] of a later evaluation.
TEST(Import, EqualHashConsedObjectsMergeWithTheLiveOne) {
  Heap vm;
  Heap unit1;
  HeapKey key1 = unit1.intern_seq(seq({I(1), I(2)}));
  HeapKey str1 = unit1.intern_string("one");
  HeapKey map1 = unit1.intern_map(vmap(unit1, {{R(key1), R(str1)}}));
  KeyMap m1 = vm.import_from(std::move(unit1));

  Heap unit2;
  HeapKey key2 = unit2.intern_seq(seq({I(1), I(2)}));
  HeapKey map2 = unit2.intern_map(vmap(unit2, {{R(key2), I(0)}}));
  HeapKey closure2 = unit2.alloc_no_gc(Closure{nullptr, {R(key2)}});
  KeyMap m2 = vm.import_from(std::move(unit2));

  EXPECT_EQ(mapped(m2, key2), mapped(m1, key1));
  const VMap& first = std::get<MapObj>(*vm.get(mapped(m1, map1))).map;
  EXPECT_NE(first.find(R(mapped(m2, key2))), nullptr);
  // Unequal maps stay apart; references to the merged key use the live one.
  EXPECT_NE(mapped(m2, map2), mapped(m1, map1));
  const auto& up = std::get<Closure>(*vm.get(mapped(m2, closure2))).upvalues;
  EXPECT_TRUE(VMValueEq()(up[0], R(mapped(m1, key1))));
  EXPECT_EQ(vm.live_count(), 5u);  // [1 2], "one", two maps, the closure
}

TEST(Import, MergesNestedCollectionsBottomUp) {
  Heap vm;
  Heap unit1;
  HeapKey inner1 = unit1.intern_seq(seq({I(1)}));
  HeapKey outer1 = unit1.intern_seq(seq({R(inner1), R(unit1.intern_string("s"))}));
  KeyMap m1 = vm.import_from(std::move(unit1));
  Heap unit2;
  HeapKey inner2 = unit2.intern_seq(seq({I(1)}));
  HeapKey plain = unit2.alloc_no_gc(StringObj{"s"});  // equal by content only
  HeapKey outer2 = unit2.intern_seq(seq({R(inner2), R(plain)}));
  KeyMap m2 = vm.import_from(std::move(unit2));
  EXPECT_EQ(mapped(m2, outer2), mapped(m1, outer1));
  EXPECT_EQ(mapped(m2, inner2), mapped(m1, inner1));
  EXPECT_EQ(vm.live_count(), 4u);  // the plain string moved; nothing else did
}

TEST(Import, IdentityAndPlainObjectsAreNeverMerged) {
  Heap vm;
  auto unit_with_plain_vector = [] {
    Heap u;
    u.alloc_no_gc(seq({I(1)}));
    u.alloc_no_gc(AtomCell{I(1)});
    return u;
  };
  vm.import_from(unit_with_plain_vector());
  vm.import_from(unit_with_plain_vector());
  EXPECT_EQ(vm.live_count(), 4u);
}

// A hash-consed object that refers to a later slot cannot be compared yet:
// it moves and is remapped with the others.
TEST(Import, ForwardReferenceOfAHashConsedObject) {
  Heap vm;
  vm.intern_seq(seq({I(7)}));
  Heap unit;
  HeapKey vec = unit.intern_seq(seq({I(7)}));
  HeapKey later = unit.alloc_no_gc(StringObj{"later"});
  std::get<SeqData>(*unit.for_write(vec)).data = VVec{R(later)};
  KeyMap map = vm.import_from(std::move(unit));
  const auto& data = std::get<SeqData>(*vm.get(mapped(map, vec))).data;
  EXPECT_TRUE(VMValueEq()(data[0], R(mapped(map, later))));
}

TEST(Import, ClosureTemplatesShiftByTheBase) {
  Heap vm;
  std::vector<ClauseInfo> list(2);
  list[1].proto_idx = 1;
  list[1].guard_proto_idx = 2;
  auto clauses = std::make_shared<const std::vector<ClauseInfo>>(std::move(list));
  Heap unit;
  HeapKey tmpl = unit.alloc_no_gc(ClosureTemplate{clauses});
  HeapKey other = unit.alloc_no_gc(Closure{clauses, {}});
  KeyMap map = vm.import_from(std::move(unit));
  vm.offset_proto_refs(10, {mapped(map, tmpl), mapped(map, other)});
  const auto& shifted = *std::get<ClosureTemplate>(*vm.get(mapped(map, tmpl))).clauses;
  EXPECT_EQ(shifted[0].proto_idx, 10u);
  EXPECT_EQ(shifted[1].proto_idx, 11u);
  EXPECT_EQ(shifted[1].guard_proto_idx, 12u);
  EXPECT_EQ((*clauses)[1].proto_idx, 1u);  // the shared array is untouched
}

TEST(Prototype, OffsetProtoRefsTouchesOnlyMakeClosure) {
  Prototype p;
  p.code = {encode_ab(OpCode::MakeClosure, 1, 3), encode_ab(OpCode::Const, 1),
            encode_ab(OpCode::CallNative, 1, 2)};
  ASSERT_TRUE(p.offset_proto_refs(40).has_value());
  EXPECT_EQ(p.code[0], encode_ab(OpCode::MakeClosure, 41, 3));
  EXPECT_EQ(p.code[1], encode_ab(OpCode::Const, 1));
  EXPECT_EQ(p.code[2], encode_ab(OpCode::CallNative, 1, 2));
}

TEST(Prototype, OffsetProtoRefsRefusesToWrap) {
  Prototype p;
  p.code = {encode_ab(OpCode::MakeClosure, 0, 1), encode_ab(OpCode::MakeClosure, 10, 1)};
  auto r = p.offset_proto_refs(65530);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("65540"), std::string::npos);
  EXPECT_EQ(p.code[0], encode_ab(OpCode::MakeClosure, 0, 1));  // unchanged
  p.code = {encode_ab(OpCode::MakeClosure, 0, 1)};
  ASSERT_TRUE(p.offset_proto_refs(65535).has_value());
  EXPECT_EQ(arg_u16(p.code[0]), 65535);
}

// With a template maker, a closure beyond the operand's reach is made from a
// template constant instead.
TEST(Prototype, OffsetProtoRefsMakesFarClosuresFromTemplates) {
  Prototype p;
  p.constants = {I(7)};
  p.code = {encode_ab(OpCode::MakeClosure, 0, 2), encode_ab(OpCode::MakeClosure, 10, 3)};
  std::vector<uint16_t> asked;
  auto r = p.offset_proto_refs(65530, [&](uint16_t local) {
    asked.push_back(local);
    return HeapKey{42, 1};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(p.code[0], encode_ab(OpCode::MakeClosure, 65530, 2));
  EXPECT_EQ(p.code[1], encode_ab(OpCode::MakeMultiClosure, 1, 3));
  EXPECT_EQ(asked, std::vector<uint16_t>{10});
  ASSERT_EQ(p.constants.size(), 2u);
  EXPECT_TRUE(VMValueEq()(p.constants[1], R(HeapKey{42, 1})));
}

// A macro's body takes along only what its constants reach, and the unit
// that compiles it keeps its own objects for its merge.
TEST(Import, ReachableCopyLeavesTheSourceAndTheRestBehind) {
  Heap vm;
  HeapKey live_twin = vm.intern_seq(seq({I(1), I(2)}));
  Heap unit;
  HeapKey text = unit.alloc_no_gc(StringObj{SharedString("s")});
  HeapKey box = unit.alloc_no_gc(KeyBox{R(text)});
  HeapKey twin = unit.intern_seq(seq({I(1), I(2)}));
  HeapKey holder = unit.alloc_no_gc(AtomCell{R(twin)});
  HeapKey unrelated = unit.alloc_no_gc(StringObj{SharedString("left behind")});

  std::vector<HeapKey> roots{box, holder, HeapKey{}};
  KeyMap map = vm.import_reachable(unit, roots);
  EXPECT_EQ(map.size(), 4u);
  EXPECT_FALSE(map.contains(unrelated));
  EXPECT_EQ(unit.live_count(), 5u);  // the source keeps everything
  EXPECT_EQ(std::get<StringObj>(*unit.get(text)).text, "s");
  // References inside the copies lead to the copies.
  HeapKey new_text = mapped(map, text);
  EXPECT_NE(new_text, text);
  EXPECT_TRUE(VMValueEq()(std::get<KeyBox>(*vm.get(mapped(map, box))).value, R(new_text)));
  // A hash-consed object equal to a live one merges with it.
  EXPECT_EQ(mapped(map, twin), live_twin);
  EXPECT_TRUE(VMValueEq()(std::get<AtomCell>(*vm.get(mapped(map, holder))).value, R(live_twin)));
  EXPECT_EQ(vm.live_count(), 4u);
}

// What the collector traces in an imported object is what the import
// rewrote: for every kind, the keys traced after the import are the
// imported keys of those traced before, and none is left behind.
TEST(Import, RewritesWhatTheCollectorTracesInEveryKind) {
  Heap vm;
  for (int i = 0; i < 5; ++i) vm.alloc_no_gc(AtomCell{});  // the unit's keys differ from the imported ones
  Heap unit;
  std::vector<HeapKey> t;
  for (int i = 0; i < 6; ++i) t.push_back(unit.alloc_no_gc(StringObj{SharedString("t")}));
  Continuation k;
  k.stack_segment = {R(t[0]), I(1), R(t[1])};
  k.frames.resize(2);
  k.frames[0].closure = t[2];
  k.frames[1].handler_guard.continuation_key = t[3];
  k.handlers.resize(2);
  k.handlers[0].handler_closure = t[4];
  k.handlers[1].dispatch_table = t[5];
  struct Case {
    const char* kind;
    HeapObject obj;
    size_t refs;  // references traced
  };
  Case cases[] = {
      {"string", StringObj{SharedString("s")}, 0},
      {"seq", seq({R(t[0]), I(1), R(t[1])}), 2},
      {"set", SetObj{vset(unit, {R(t[0]), I(1), R(t[1])})}, 2},
      {"map", MapObj{vmap(unit, {{R(t[0]), R(t[1])}, {I(2), R(t[2])}, {R(t[3]), I(3)}})}, 4},
      {"closure", Closure{nullptr, {R(t[0]), I(1), R(t[1])}}, 2},
      {"template", ClosureTemplate{}, 0},
      {"continuation", Box<Continuation>(k), 6},
      {"resumed continuation", Box<Continuation>(), 0},
      {"atom", AtomCell{R(t[0])}, 1},
      {"key box", KeyBox{R(t[0])}, 1},
      {"regex", RegexObj{}, 0},
      {"effect", Effect{7, 1, {{2, 1}}}, 0},
      {"variant", VariantInstance::make(0, 1, {R(t[0]), I(1), R(t[1])}), 2},
      {"optic key", OpticKind{optic::Key{t[0]}}, 1},
      {"optic index", OpticKind{optic::Index{3}}, 0},
      {"optic slice", OpticKind{optic::Slice{1, 2}}, 0},
      {"optic each", OpticKind{optic::Each{}}, 0},
      {"optic compose", OpticKind{optic::Compose{{t[0], t[1], t[2]}}}, 3},
      {"optic filtered", OpticKind{optic::Filtered{t[0]}}, 1},
      {"optic when", OpticKind{optic::When{t[0]}}, 1},
      {"optic first", OpticKind{optic::First{t[0]}}, 1},
      {"optic custom", OpticKind{optic::Custom{t[0], t[1]}}, 2},
      {"optic falsy key", OpticKind{optic::FalsyKey{t[0]}}, 1},
      {"optic compare", OpticKind{optic::Compare{t[0], CompareOp::Lt, R(t[1])}}, 2},
  };
  auto sorted = [](std::vector<HeapKey> ks) {
    std::sort(ks.begin(), ks.end(), [](HeapKey a, HeapKey b) { return a.index < b.index; });
    return ks;
  };
  std::vector<HeapKey> holders;
  std::vector<std::vector<HeapKey>> before;
  for (Case& c : cases) {
    holders.push_back(unit.alloc_no_gc(HeapObject(c.obj)));
    before.emplace_back();
    Heap::trace_object(c.obj, before.back());
  }
  KeyMap map = vm.import_from(std::move(unit));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].kind);
    std::vector<HeapKey> expected;
    for (HeapKey old : before[i]) expected.push_back(mapped(map, old));
    std::vector<HeapKey> after;
    Heap::trace_object(*vm.get(mapped(map, holders[i])), after);
    EXPECT_EQ(after.size(), cases[i].refs);
    EXPECT_EQ(sorted(after), sorted(expected));
  }
}

TEST(Prototype, RemapHeapKeysReplacesOnlyMappedReferences) {
  HeapKey a{1, 1}, b{2, 1}, c{3, 1};
  Prototype p;
  p.constants = {R(a), I(5), R(c)};
  p.remap_heap_keys(KeyMap{{a, b}});
  EXPECT_TRUE(VMValueEq()(p.constants[0], R(b)));
  EXPECT_TRUE(VMValueEq()(p.constants[1], I(5)));
  EXPECT_TRUE(VMValueEq()(p.constants[2], R(c)));
}

// A unit of many strings and vectors, each vector referring to a string and
// to a box that comes later (moved, then remapped at the end).
Heap many_objects_unit(int n) {
  Heap unit;
  for (int i = 0; i < n; ++i) {
    HeapKey box = unit.alloc_no_gc(KeyBox{});
    HeapKey s = unit.intern_string("u" + std::to_string(i));
    unit.intern_seq(seq({R(s), I(i)}));
    std::get<KeyBox>(*unit.for_write(box)).value = R(s);
  }
  return unit;
}

// An import that the budget stops leaves none of what it moved findable:
// interning gives fresh objects, a later import of the same unit is whole,
// and a collection frees what the stopped one moved.
TEST(Import, AStoppedImportLeavesNothingFindable) {
  constexpr int n = 3000;
  for (size_t stop : {size_t{1}, size_t{3}, size_t{8}}) {
    Heap vm;
    HeapKey mine = vm.intern_string("u7");  // an equal object the import merges onto
    Heap unit = many_objects_unit(n);
    StopAt budget(stop);
    KeyMap left;
    ASSERT_FALSE(vm.import_from(unit, left, &budget)) << stop;
    EXPECT_EQ(budget.payments, stop);
    EXPECT_GT(vm.live_count(), 1u) << "it moved objects before the stop";
    // "u1" and its pair were moved before the stop: interning makes them anew.
    const size_t moved = vm.live_count();
    HeapKey fresh = vm.intern_string("u1");
    HeapKey pair = vm.intern_seq(seq({R(fresh), I(1)}));
    EXPECT_EQ(vm.live_count(), moved + 2) << stop;
    vm.collect({mine, fresh, pair});
    EXPECT_EQ(vm.live_count(), 3u) << stop;
    EXPECT_TRUE(vm.check({mine, fresh, pair}).empty());
    KeyMap map = vm.import_from(many_objects_unit(n));
    std::vector<HeapKey> roots;
    for (const auto& [from, to] : map) roots.push_back(to);
    vm.collect(roots);
    EXPECT_TRUE(vm.check(roots).empty());
    EXPECT_EQ(vm.intern_string("u7"), mine);
    EXPECT_EQ(vm.intern_string("u1"), fresh);
    EXPECT_EQ(vm.intern_seq(seq({R(fresh), I(1)})), pair);
    EXPECT_EQ(vm.live_count(), size_t{3 * n}) << stop;
  }
}

// Units whose last object is one collection referring to n strings: a
// hash-consed vector and map (settled and remapped at once) and a plain
// vector (moved, remapped at the end). Each walk over its references pays
// on its own.
enum class BigCell { InternedVector, InternedMap, PlainVector };

// The big cell in the heap, over the strings "e0".. interned there; its key.
HeapKey add_big_cell(Heap& heap, BigCell kind, int n) {
  VVec items;
  VMap entries = heap.empty_map();
  for (int i = 0; i < n; ++i) {
    VMValue s = R(heap.intern_string("e" + std::to_string(i)));
    items.push_back_inplace(s);
    insert_entry(entries, s, I(i));
  }
  switch (kind) {
    case BigCell::InternedVector: return heap.intern_seq(SeqData{std::move(items), SeqKind::Vector});
    case BigCell::InternedMap: return heap.intern_map(std::move(entries));
    case BigCell::PlainVector: break;
  }
  return heap.alloc_no_gc(SeqData{std::move(items), SeqKind::Vector});
}

Heap one_big_cell_unit(BigCell kind, int n) {
  Heap unit;
  add_big_cell(unit, kind, n);
  return unit;
}

// Payments an import of the unit makes.
size_t import_payments(BigCell kind, int n) {
  Heap vm;
  Heap unit = one_big_cell_unit(kind, n);
  StopAt count(SIZE_MAX);
  KeyMap map;
  EXPECT_TRUE(vm.import_from(unit, map, &count));
  return count.payments;
}

// Stopped inside the one big cell, at each of its payments, the import
// leaves the strings it moved unfound and unreachable, and a later import
// of the same unit is whole.
TEST(Import, AStopInsideOneBigCellLeavesNothingFindable) {
  constexpr int n = 9000;  // two payments for each walk over the references
  for (BigCell kind : {BigCell::InternedVector, BigCell::InternedMap, BigCell::PlainVector}) {
    const size_t total = import_payments(kind, n);
    const size_t between_cells = n / 1024;
    ASSERT_GE(total, between_cells + 2) << int(kind);
    for (size_t stop = between_cells + 1; stop <= total; ++stop) {
      SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << " stop " << stop);
      Heap vm;
      Heap unit = one_big_cell_unit(kind, n);
      StopAt budget(stop);
      KeyMap left;
      ASSERT_FALSE(vm.import_from(unit, left, &budget));
      // Every string, and a plain vector, moved before the stop.
      const size_t moved = n + (kind == BigCell::PlainVector ? 1 : 0);
      EXPECT_EQ(vm.live_count(), moved);
      HeapKey fresh = vm.intern_string("e0");
      EXPECT_EQ(vm.live_count(), moved + 1);
      vm.collect({fresh});
      EXPECT_EQ(vm.live_count(), 1u);
      EXPECT_TRUE(vm.check({fresh}).empty());

      KeyMap map = vm.import_from(one_big_cell_unit(kind, n));
      std::vector<HeapKey> roots;
      for (const auto& [from, to] : map) roots.push_back(to);
      vm.collect(roots);
      EXPECT_TRUE(vm.check(roots).empty());
      EXPECT_EQ(vm.live_count(), size_t{n} + 1);
      EXPECT_EQ(vm.intern_string("e0"), fresh);
      // Interning equal objects finds the imported ones (a plain vector is
      // never found: it is made anew).
      HeapKey big = add_big_cell(vm, kind, n);
      EXPECT_EQ(vm.live_count(), size_t{n} + (kind == BigCell::PlainVector ? 2 : 1));
      EXPECT_EQ(std::count(roots.begin(), roots.end(), big), kind == BigCell::PlainVector ? 0 : 1);
    }
  }
}

}  // namespace
}  // namespace qv
