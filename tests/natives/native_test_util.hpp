// A fixture that calls natives directly on a fresh machine, with builders of
// argument values. Collection is held off for the whole test, as the machine
// holds it off around every native call.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "natives/native_table.hpp"
#include "natives/printer.hpp"
#include "vm/vm.hpp"

namespace qv::testing {

class NativeTest : public ::testing::Test {
 protected:
  NativeTest() { vm.heap.inhibit_gc(); }

  static VMValue I(int64_t i) { return VMValue::integer(i); }
  static VMValue F(double d) { return VMValue::floating(d); }
  static VMValue Q(int64_t n, int64_t d) { return VMValue::ratio(n, d); }
  static VMValue B(bool b) { return VMValue::boolean(b); }
  static VMValue nil() { return VMValue::nil(); }
  VMValue S(std::string_view text) { return vm.alloc_string(text); }
  VMValue K(std::string_view name) { return VMValue::keyword(vm.interner.intern(name)); }
  VMValue Y(std::string_view name) { return VMValue::symbol(vm.interner.intern(name)); }
  VMValue vec(std::initializer_list<VMValue> xs) { return vm.make_seq(VVec(xs), SeqKind::Vector); }
  VMValue list(std::initializer_list<VMValue> xs) { return vm.make_seq(VVec(xs), SeqKind::List); }
  VMValue set(std::initializer_list<VMValue> xs) {
    VSet s = vm.heap.empty_set();
    for (const VMValue& x : xs) s.insert_inplace(vm.canonicalize_key(x));
    return VMValue::heap(vm.alloc(SetObj{s}));
  }
  VMValue map(std::initializer_list<std::pair<VMValue, VMValue>> entries) {
    VMap m = vm.heap.empty_map();
    for (const auto& [k, v] : entries) m = vm.map_insert(m, k, v);
    return VMValue::heap(vm.alloc(MapObj{m}));
  }
  VMValue obj(HeapObject o) { return VMValue::heap(vm.alloc(std::move(o))); }
  // A reference to a slot whose object has been freed: the slot's key with a
  // generation it no longer has.
  VMValue freed() {
    HeapKey k = vm.alloc(StringObj{SharedString("gone")});
    k.version += 2;
    return VMValue::heap(k);
  }

  uint16_t row(std::string_view name) const {
    for (size_t i = 0; i < vm.natives.size(); ++i)
      if (vm.natives[i].name == name) return static_cast<uint16_t>(i);
    ADD_FAILURE() << "no native " << name;
    return 0;
  }
  NativeResult call(std::string_view name, std::vector<VMValue> args) {
    return vm.call_native_by_idx(row(name), args);
  }
  // The readable form of the result, or "error: " and the error's display.
  std::string run(std::string_view name, std::vector<VMValue> args) {
    NativeResult r = call(name, std::move(args));
    return r ? pr(*r) : "error: " + r.error().display();
  }
  std::string pr(VMValue v) const { return value_to_pr_string(vm, v); }
  std::string display(VMValue v) const { return value_to_string(vm, v); }

  // A type with one variant and the given fields; returns its id.
  TypeId define_type(std::string_view type, std::string_view variant,
                     std::vector<std::string_view> fields) {
    std::vector<uint32_t> names;
    for (std::string_view f : fields) names.push_back(vm.interner.intern(f));
    auto id = vm.type_registry.register_type(
        vm.interner.intern(type), {VariantDef::make(vm.interner.intern(variant), std::move(names))});
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  VMValue variant(TypeId type, std::vector<VMValue> fields) {
    return obj(VariantInstance::make(type, 0, std::move(fields)));
  }

  VM vm{builtin_natives()};
};

// One call of a native and the outcome it must give.
struct Case {
  std::string label;
  std::vector<VMValue> args;
  std::string expected;
};

}  // namespace qv::testing
