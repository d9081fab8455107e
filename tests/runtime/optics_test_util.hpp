// A fixture that evaluates source text in a bare runtime (no stdlib) and
// compares the readable form of the value, or the error's display, with the
// expected text. Every case also checks that the evaluation left nothing on
// the machine's value stack. A small prelude stands in for the stdlib.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "natives/printer.hpp"
#include "runtime/runtime.hpp"

namespace qv::testing {

struct EvalCase {
  std::string src;
  std::string expected;
};

class OpticEvalTest : public ::testing::Test {
 protected:
  OpticEvalTest() {
    std::string r = ev(
        "(defn inc [x] (+ x 1))"
        "(defn odd [x] (= (mod x 2) 1))"
        "(defn always [v] (fn [_] v))"
        "(defn boom [x] (no-such-fn x))");
    EXPECT_EQ(r, "<fn>");  // boom fails whenever it is called
  }

  // The readable form of the last value, or "error: " and the error's text.
  std::string ev(std::string_view src) {
    auto v = rt.eval_str(src);
    std::string out = v ? value_to_pr_string(rt.vm, *v) : "error: " + v.error().display();
    EXPECT_TRUE(rt.vm.stack.empty()) << src;
    return out;
  }

  void check(const std::vector<EvalCase>& cases) {
    for (const EvalCase& c : cases) {
      SCOPED_TRACE(c.src);
      EXPECT_EQ(ev(c.src), c.expected);
    }
  }

  // Declares a type with one variant and the given fields, and binds a
  // global to an instance of it.
  void define_variant(std::string_view global, std::string_view type, std::string_view variant,
                      const std::vector<std::pair<std::string_view, VMValue>>& fields) {
    std::vector<uint32_t> names;
    std::vector<VMValue> values;
    for (const auto& [name, value] : fields) {
      names.push_back(rt.vm.interner.intern(name));
      values.push_back(value);
    }
    auto id = rt.vm.type_registry.register_type(rt.vm.interner.intern(type),
                                                {VariantDef::make(rt.vm.interner.intern(variant), names)});
    ASSERT_TRUE(id.has_value());
    HeapKey k = rt.vm.heap.intern_variant(VariantInstance::make(*id, 0, values));
    rt.define(global, VMValue::heap(k));
  }

  Runtime rt;
};

inline const std::string kTypeError = "error: Type error: ";
inline const std::string kValueError = "error: Value error: ";

}  // namespace qv::testing
