// VMValue: the runtime value held by the value stack, globals, constants,
// upvalues and every runtime collection. A small, trivially copyable tagged
// union; anything that is not a scalar lives in the heap behind a HeapKey.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "base/hamt.hpp"
#include "base/pvector.hpp"
#include "base/slot_arena.hpp"

namespace qv {

// A reference to a heap slot: slot index and the slot's (odd) version.
using HeapKey = SlotKey;

using EffectId = uint64_t;
using TypeId = uint16_t;

// The tag order is part of the runtime's interface (content hashes use it).
enum class VTag : uint8_t { Nil, Bool, Int, Float, Ratio, Symbol, Keyword, HeapRef, NativeFn };

class VMValue {
 public:
  VMValue() : tag_(VTag::Nil) { u_.i = 0; }

  static VMValue nil() { return VMValue(); }
  static VMValue boolean(bool b) { VMValue v(VTag::Bool); v.u_.b = b; return v; }
  static VMValue integer(int64_t i) { VMValue v(VTag::Int); v.u_.i = i; return v; }
  static VMValue floating(double d) { VMValue v(VTag::Float); v.u_.f = d; return v; }
  static VMValue ratio(int64_t n, int64_t d) { VMValue v(VTag::Ratio); v.u_.r = {n, d}; return v; }
  static VMValue symbol(uint32_t id) { VMValue v(VTag::Symbol); v.u_.id = id; return v; }
  static VMValue keyword(uint32_t id) { VMValue v(VTag::Keyword); v.u_.id = id; return v; }
  static VMValue heap(HeapKey k) { VMValue v(VTag::HeapRef); v.u_.key = k; return v; }
  static VMValue native(uint16_t idx) { VMValue v(VTag::NativeFn); v.u_.native = idx; return v; }

  VTag tag() const { return tag_; }
  bool is_nil() const { return tag_ == VTag::Nil; }
  bool is_bool() const { return tag_ == VTag::Bool; }
  bool is_int() const { return tag_ == VTag::Int; }
  bool is_float() const { return tag_ == VTag::Float; }
  bool is_ratio() const { return tag_ == VTag::Ratio; }
  bool is_symbol() const { return tag_ == VTag::Symbol; }
  bool is_keyword() const { return tag_ == VTag::Keyword; }
  bool is_heap() const { return tag_ == VTag::HeapRef; }
  bool is_native() const { return tag_ == VTag::NativeFn; }

  // Payload accessors; each requires the matching tag.
  bool b() const { return u_.b; }
  int64_t i() const { return u_.i; }
  double f() const { return u_.f; }
  int64_t numer() const { return u_.r.n; }
  int64_t denom() const { return u_.r.d; }
  uint32_t id() const { return u_.id; }  // Symbol, Keyword
  HeapKey key() const { return u_.key; }
  uint16_t native_index() const { return u_.native; }

  bool is_falsy() const { return tag_ == VTag::Nil || (tag_ == VTag::Bool && !u_.b); }
  bool is_truthy() const { return !is_falsy(); }
  std::optional<double> as_float() const {
    switch (tag_) {
      case VTag::Int: return static_cast<double>(u_.i);
      case VTag::Float: return u_.f;
      case VTag::Ratio: return static_cast<double>(u_.r.n) / static_cast<double>(u_.r.d);
      default: return std::nullopt;
    }
  }
  std::optional<int64_t> as_int() const {
    if (tag_ == VTag::Int) return u_.i;
    return std::nullopt;
  }
  std::optional<HeapKey> as_heap_ref() const {
    if (tag_ == VTag::HeapRef) return u_.key;
    return std::nullopt;
  }

 private:
  // Only the payload member that the tag names is ever read, so the typed
  // constructors leave the rest of the union alone (a value is built in two
  // stores on the instruction loop's hot paths).
  explicit VMValue(VTag t) : tag_(t) {}
  struct RatioParts {
    int64_t n, d;
  };
  union Payload {
    Payload() {}  // leaves the payload unset
    bool b;
    int64_t i;
    double f;
    RatioParts r;
    uint32_t id;
    HeapKey key;
    uint16_t native;
  };
  VTag tag_;
  Payload u_;
};

static_assert(std::is_trivially_copyable_v<VMValue>);
static_assert(sizeof(VMValue) == 24);

// Equality used by runtime maps and sets: same tag and equal payload; floats
// by IEEE equality (NaN unequal to itself, 0.0 equal to -0.0); heap
// references by key identity.
struct VMValueEq {
  bool operator()(const VMValue& a, const VMValue& b) const {
    if (a.tag() != b.tag()) return false;
    switch (a.tag()) {
      case VTag::Nil: return true;
      case VTag::Bool: return a.b() == b.b();
      case VTag::Int: return a.i() == b.i();
      case VTag::Float: return a.f() == b.f();
      case VTag::Ratio: return a.numer() == b.numer() && a.denom() == b.denom();
      case VTag::Symbol:
      case VTag::Keyword: return a.id() == b.id();
      case VTag::HeapRef: return a.key() == b.key();
      case VTag::NativeFn: return a.native_index() == b.native_index();
    }
    return false;
  }
};

// Hash consistent with VMValueEq (-0.0 hashes as 0.0). Keyed by a per-process
// random seed, so iteration orders differ between runs.
struct VMValueHash {
  uint64_t operator()(const VMValue& v) const;
};

using VVec = PVector<VMValue>;
using VMap = PMap<VMValue, VMValue, VMValueHash, VMValueEq>;
using VSet = PSet<VMValue, VMValueHash, VMValueEq>;

// Diagnostic text of a value ("nil", "sym(12)", "heap(HeapKey(3v1))", ...);
// never used by the language's printers.
std::string debug_text(const VMValue& v);
std::string debug_text(const HeapKey& k);

}  // namespace qv
