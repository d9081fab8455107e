// The stdlib as loaded into a full runtime: its definitions, their
// documentation entries and the recorded reduce tag.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "natives/printer.hpp"
#include "runtime/runtime.hpp"

namespace qv {
namespace {

#if QUORVEL_GC_STRESS
constexpr int kLong = 3'000;  // a collection at every allocation
#else
constexpr int kLong = 150'000;  // beyond the machine's frame limit
#endif

std::unique_ptr<Runtime> full_runtime() {
  auto rt = Runtime::with_stdlib();
  EXPECT_TRUE(rt.has_value()) << rt.error().display();
  return rt ? std::move(*rt) : nullptr;
}

const DocEntry* doc_of(const Runtime& rt, std::string_view name) {
  auto sym = rt.vm.interner.lookup(name);
  if (!sym) return nullptr;
  auto it = rt.vm.docs.find(*sym);
  return it == rt.vm.docs.end() ? nullptr : &it->second;
}

TEST(Stdlib, LoadingRecordsTheReducedTag) {
  auto rt = full_runtime();
  ASSERT_TRUE(rt);
  auto type = rt->vm.type_registry.get_by_name(*rt->vm.interner.lookup("ReduceSignal"));
  ASSERT_TRUE(type.has_value());
  ASSERT_TRUE(rt->vm.reduced_tag.has_value());
  EXPECT_EQ(*rt->vm.reduced_tag, VariantInstance::make_tag(*type, 0));
  EXPECT_TRUE(rt->vm.stack.empty());
  EXPECT_TRUE(rt->vm.frames.empty());

  Runtime bare;
  EXPECT_FALSE(bare.vm.reduced_tag.has_value());
  auto v = bare.eval_str("inc");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().display(), "Undefined variable: inc");
}

// Every definition but ReduceSignal, op-curry and map-indexed-helper has a
// docstring of two lines, a signature and a one-sentence description.
TEST(Stdlib, DocumentationEntries) {
  auto rt = full_runtime();
  ASSERT_TRUE(rt);
  uint32_t source = *rt->vm.interner.lookup("<stdlib>");
  std::map<DefKind, int> kinds;
  for (const auto& [name, doc] : rt->vm.docs) {
    if (doc.kind == DefKind::Native) continue;
    ++kinds[doc.kind];
    std::string_view text = doc.docstring;
    size_t nl = text.find('\n');
    std::string what(rt->vm.interner.text(name));
    ASSERT_NE(nl, std::string_view::npos) << what;
    EXPECT_GT(nl, 0u) << what;
    EXPECT_EQ(text.find('\n', nl + 1), std::string_view::npos) << what;
    EXPECT_TRUE(text.ends_with('.')) << what;
    ASSERT_TRUE(doc.span.has_value()) << what;
    EXPECT_EQ(doc.span->source_id, source) << what;
  }
  EXPECT_EQ(kinds[DefKind::Defn], 80);
  EXPECT_EQ(kinds[DefKind::Defmacro], 18);
  EXPECT_EQ(kinds[DefKind::Def], 5);
  for (const char* name : {"ReduceSignal", "op-curry", "map-indexed-helper"}) {
    const DocEntry* doc = doc_of(*rt, name);
    EXPECT_TRUE(doc == nullptr) << name;
  }
  EXPECT_EQ(rt->macros.size(), 18u);

  // A sample of signature lines as they must stand.
  const std::pair<const char*, const char*> signatures[] = {
      {"reduced?", "a -> Bool"},
      {"time", "a -> <console> a"},
      {"min", "Num ... -> Num"},
      {"comp", "(b -> c) × (a -> b) -> (a -> c)"},
      {"+=", "Optic s Num × Num × s -> s"},
      {"deflens", "Symbol × (Vector | :get × Fn × :set × Fn) -> Optic"},
      {"if-let", "[Symbol × a] × b × b -> b"},
      {"split-at", "Int × Coll a -> [Vector a, Vector a]"},
      {"rand-nth", "Coll a -> <random> a | Nil"},
      {"shuffle", "Coll a -> <random> Vector a"},
  };
  for (const auto& [name, signature] : signatures) {
    const DocEntry* doc = doc_of(*rt, name);
    ASSERT_TRUE(doc) << name;
    EXPECT_EQ(doc->docstring.substr(0, doc->docstring.find('\n')), signature) << name;
  }
  // The stdlib's print functions replace the natives' entries.
  EXPECT_EQ(doc_of(*rt, "println")->kind, DefKind::Defn);
}

// Functions over long or deeply nested data loop instead of recursing, so
// they go past the depth at which calls run out of frames.
TEST(Stdlib, LongAndDeepData) {
  auto rt = full_runtime();
  ASSERT_TRUE(rt);
  const std::string n = std::to_string(kLong);
  const std::pair<std::string, std::string> cases[] = {
      {"(let [v (map-indexed (fn [i x] (+ i x)) (range " + n + "))] [(count v) (list? v) (last v)])",
       "[" + n + " true " + std::to_string(2 * (kLong - 1)) + "]"},
      {"(let [f (flatten (reduce (fn [acc i] [i acc]) [] (range " + n + ")))] [(count f) (first f) (last f)])",
       "[" + n + " " + std::to_string(kLong - 1) + " 0]"},
      {"(count (keep-indexed (fn [i x] (if (even? i) x nil)) (range " + n + ")))", std::to_string((kLong + 1) / 2)},
  };
  for (const auto& [text, want] : cases) {
    auto v = rt->eval_str(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().display();
    EXPECT_EQ(value_to_pr_string(rt->vm, *v), want) << text;
  }
}

}  // namespace
}  // namespace qv
