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
#include "base/pvector_small.hpp"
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
  VMValue() : word_(kNilWord) { u_.i = 0; }

  static VMValue nil() { return VMValue(); }
  static VMValue boolean(bool b) { VMValue v(VTag::Bool); v.u_.b = b; return v; }
  static VMValue integer(int64_t i) { VMValue v(VTag::Int); v.u_.i = i; return v; }
  static VMValue floating(double d) { VMValue v(VTag::Float); v.u_.f = d; return v; }
  // Every ratio the system makes has a positive denominator. A host's ratio
  // whose denominator has no word of its own (-2^63 to -2^63 + 8, see below)
  // is stored as the same fraction with both signs flipped; for -2^63 itself
  // halved, or, with an odd numerator, as (-n)/(2^63 - 1).
  static VMValue ratio(int64_t n, int64_t d) {
    if (static_cast<uint64_t>(d) - kSignBit < kTagCount) [[unlikely]] {
      if (d != INT64_MIN) return ratio(wrap_neg(n), -d);
      return n % 2 == 0 ? ratio(n / 2, d / 2) : ratio(wrap_neg(n), INT64_MAX);
    }
    VMValue v(ratio_word(d));
    v.u_.i = n;
    return v;
  }
  static VMValue symbol(uint32_t id) { VMValue v(VTag::Symbol); v.u_.id = id; return v; }
  static VMValue keyword(uint32_t id) { VMValue v(VTag::Keyword); v.u_.id = id; return v; }
  static VMValue heap(HeapKey k) { VMValue v(VTag::HeapRef); v.u_.key = k; return v; }
  static VMValue native(uint16_t idx) { VMValue v(VTag::NativeFn); v.u_.native = idx; return v; }

  VTag tag() const { return word_ < kTagCount ? static_cast<VTag>(word_) : VTag::Ratio; }
  bool is_nil() const { return is(VTag::Nil); }
  bool is_bool() const { return is(VTag::Bool); }
  bool is_int() const { return is(VTag::Int); }
  bool is_float() const { return is(VTag::Float); }
  bool is_ratio() const { return word_ >= kTagCount; }
  bool is_symbol() const { return is(VTag::Symbol); }
  bool is_keyword() const { return is(VTag::Keyword); }
  bool is_heap() const { return is(VTag::HeapRef); }
  bool is_native() const { return is(VTag::NativeFn); }

  // Payload accessors; each requires the matching tag.
  bool b() const { return u_.b; }
  int64_t i() const { return u_.i; }
  double f() const { return u_.f; }
  int64_t numer() const { return u_.i; }
  int64_t denom() const { return static_cast<int64_t>(word_ ^ kSignBit); }
  uint32_t id() const { return u_.id; }  // Symbol, Keyword
  HeapKey key() const { return u_.key; }
  uint16_t native_index() const { return u_.native; }

  bool is_falsy() const { return is(VTag::Nil) || (is(VTag::Bool) && !u_.b); }
  bool is_truthy() const { return !is_falsy(); }
  std::optional<double> as_float() const {
    switch (tag()) {
      case VTag::Int: return static_cast<double>(u_.i);
      case VTag::Float: return u_.f;
      case VTag::Ratio: return static_cast<double>(numer()) / static_cast<double>(denom());
      default: return std::nullopt;
    }
  }
  std::optional<int64_t> as_int() const {
    if (is_int()) return u_.i;
    return std::nullopt;
  }
  std::optional<HeapKey> as_heap_ref() const {
    if (is_heap()) return u_.key;
    return std::nullopt;
  }

 private:
  // A value is 8 bytes of payload and a word naming its kind. The word of a
  // value other than a ratio is its tag (0 to 8); a ratio's word is its
  // denominator with the sign bit flipped, so a ratio needs no storage of its
  // own: the numerator is the payload, and only denominators from -2^63 to
  // -2^63 + 8, which would read as tags, have no word.
  static constexpr uint64_t kTagCount = 9;
  static constexpr uint64_t kNilWord = 0;
  static constexpr uint64_t kSignBit = uint64_t{1} << 63;
  static_assert(static_cast<uint64_t>(VTag::NativeFn) + 1 == kTagCount);

  static uint64_t ratio_word(int64_t d) { return static_cast<uint64_t>(d) ^ kSignBit; }
  static int64_t wrap_neg(int64_t x) { return static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(x)); }
  bool is(VTag t) const { return word_ == static_cast<uint64_t>(t); }

  // Only the payload member that the word names is ever read, so the typed
  // constructors leave the rest of the union alone (a value is built in two
  // stores on the instruction loop's hot paths).
  explicit VMValue(VTag t) : word_(static_cast<uint64_t>(t)) {}
  explicit VMValue(uint64_t word) : word_(word) {}
  union Payload {
    Payload() {}  // leaves the payload unset
    bool b;
    int64_t i;
    double f;
    uint32_t id;
    HeapKey key;
    uint16_t native;
  };
  Payload u_;
  uint64_t word_;
};

static_assert(std::is_trivially_copyable_v<VMValue>);
static_assert(sizeof(VMValue) == 16);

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

// Where a number sits among the numbers that the language's equality equates
// across their kinds; the one description of it that the hashes of set
// elements and map keys and the classes that equality profiles both use.
// Equal numbers equal one double (an Int as a double, a Float itself with
// -0.0 as 0.0, a Ratio by its float view): their `view`, the bits of that
// double. Every number of a view equals the Float of that view; among the
// others only numbers of one exact value are equal (an Int N and the Ratio
// N/1: ratios are in lowest terms, so an integral one has denominator 1).
// `apart` tells those exact values apart: 0 for the value the view's Float
// has itself, nonzero and the same for equal numbers otherwise (an Int
// beyond 2^53 that rounds, a Ratio that is no Int). None for a non-number.
struct NumberPlace {
  uint64_t view = 0;
  uint64_t apart = 0;
};
std::optional<NumberPlace> number_place(const VMValue& v);
// number_place(v)->view for a number v, without its `apart`.
uint64_t number_view(const VMValue& v);

// The hash of the elements of sets and the keys of maps: VMValueHash, but a
// number hashes by its place: numbers of one view share the low
// kViewBits bits of their hashes, which are those of the view's Float, and
// a number whose exact value the view holds (apart 0) hashes as that Float.
// So the numbers equal to a Float sit under one prefix of the trie
// (find_if_prefix), and the numbers equal to any other number under its own
// hash and its view's Float's (find_equal_scalar).
struct ElementHash {
  static constexpr unsigned kViewBits = 30;  // a multiple of the trie's 5
  uint64_t operator()(const VMValue& v) const {
    // A key or a string is no number: it has no place to find.
    if (!v.is_int() && !v.is_float() && !v.is_ratio()) return VMValueHash()(v);
    return number_hash(v);
  }
  // The hash of the Float of a number's view when it differs from the
  // number's own (apart nonzero); nullopt otherwise.
  static std::optional<uint64_t> view_hash_apart(const VMValue& v);

 private:
  static uint64_t number_hash(const VMValue& v);
};

// The first element or entry e of c (a set or map hashed by ElementHash)
// for which accepts(e) holds, among those stored where a scalar equal to x
// by the language's equality may sit; nullptr when none does.
template <class C, class Accepts>
const typename C::value_type* find_equal_scalar(const C& c, const VMValue& x, Accepts&& accepts) {
  // A Float equals every number of its view (a NaN equals nothing, not
  // even itself, and is looked for only where it would sit).
  if (x.is_float() && x.f() == x.f()) return c.find_if_prefix(ElementHash()(x), ElementHash::kViewBits, accepts);
  if (const auto* e = c.find_if(ElementHash()(x), accepts)) return e;
  if (const std::optional<uint64_t> h = ElementHash::view_hash_apart(x)) return c.find_if(*h, accepts);
  return nullptr;
}

// The heap's maps and sets are built in its node space (Heap::node_space)
// and traced by its collector; its vectors count their nodes.
using VVec = SmallPVector<VMValue>;
using VMap = PMap<VMValue, VMValue, ElementHash, VMValueEq, TracedNodes>;
using VSet = PSet<VMValue, ElementHash, VMValueEq, TracedNodes>;

// Binds k (canonical) to v in m in place, telling the trie when neither
// refers to an object, so that the nodes it goes into stay plain (markings
// skip their entries).
inline void insert_entry(VMap& m, VMValue k, VMValue v) { m.insert_inplace(k, v, !k.is_heap() && !v.is_heap()); }

// Diagnostic text of a value ("nil", "sym(12)", "heap(HeapKey(3v1))", ...);
// never used by the language's printers.
std::string debug_text(const VMValue& v);
std::string debug_text(const HeapKey& k);

}  // namespace qv
