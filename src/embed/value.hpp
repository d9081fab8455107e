// Value: the embedding's own value type, the form every value takes when it
// crosses between Python and the runtime. It never refers into a machine's
// heap, so it stays valid after the evaluation that made it and after any
// collection. Texts, collections and compiled expressions are shared by
// reference counting (not atomically: a Value belongs to the thread that
// made it); copies are cheap for every kind but Opaque, whose text is owned.
//
// Equality never crosses kinds (1, 1.0 and 1/1 differ, a list never equals
// a vector), compares floats by bit pattern and ratios field by field as
// stored. The hash agrees with equality, maps and sets hashing by an
// order-independent digest.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "base/hamt.hpp"
#include "base/pvector.hpp"
#include "base/shared_string.hpp"
#include "base/siphash.hpp"
#include "reader/regex.hpp"

namespace qv::embed {

// The deepest nesting of collections that a conversion builds or accepts.
// Every walk over a Value (equality, hash, display, release) is recursive, so
// this bound is what keeps those walks within the C++ stack.
inline constexpr uint32_t kMaxNesting = 2'000;

class Value {
 public:
  // The variants in their fixed order; the hash feeds this number in.
  enum class Kind : uint8_t {
    Nil, Bool, Int, Float, Ratio, String, Keyword, Symbol, List, Vector, Map, Set, Regex, Opaque,
  };

  // Hash of map keys and set elements, keyed per process (iteration orders
  // differ between runs), and equality.
  struct Hash {
    uint64_t operator()(const Value& v) const;
  };
  struct Eq {
    bool operator()(const Value& a, const Value& b) const { return a == b; }
  };

  using Vec = PVector<Value>;
  using Map = PMap<Value, Value, Hash, Eq>;
  using Set = PSet<Value, Hash, Eq>;
  using RegexPtr = std::shared_ptr<const Regex>;
  struct Ratio {
    int64_t numer = 0;
    int64_t denom = 1;
  };

  Value() = default;  // nil

  static Value nil() { return Value(); }
  static Value boolean(bool b) { return Value(Repr(std::in_place_index<1>, b)); }
  static Value integer(int64_t i) { return Value(Repr(std::in_place_index<2>, i)); }
  static Value floating(double d) { return Value(Repr(std::in_place_index<3>, d)); }
  // Kept exactly as given: never reduced, sign never moved.
  static Value ratio(int64_t n, int64_t d) { return Value(Repr(std::in_place_index<4>, Ratio{n, d})); }
  static Value string(SharedString s) { return Value(Repr(std::in_place_index<5>, std::move(s))); }
  // The keyword's text, without the leading colon.
  static Value keyword(SharedString s) { return Value(Repr(std::in_place_index<6>, std::move(s))); }
  static Value symbol(SharedString s) { return Value(Repr(std::in_place_index<7>, std::move(s))); }
  static Value list(Vec items) { return Value(Repr(std::in_place_index<8>, std::move(items))); }
  static Value vector(Vec items) { return Value(Repr(std::in_place_index<9>, std::move(items))); }
  static Value map(Map m) { return Value(Repr(std::in_place_index<10>, std::move(m))); }
  static Value set(Set s) { return Value(Repr(std::in_place_index<11>, std::move(s))); }
  static Value regex(RegexPtr r) { return Value(Repr(std::in_place_index<12>, std::move(r))); }
  // The name of a runtime object without a Python form ("closure", ...).
  static Value opaque(std::string name) { return Value(Repr(std::in_place_index<13>, std::move(name))); }

  Kind kind() const { return static_cast<Kind>(repr_.index()); }

  // Payload accessors; each requires the matching kind.
  bool as_bool() const { return std::get<1>(repr_); }
  int64_t as_int() const { return std::get<2>(repr_); }
  double as_float() const { return std::get<3>(repr_); }
  Ratio as_ratio() const { return std::get<4>(repr_); }
  // String, Keyword or Symbol.
  const SharedString& text() const;
  // List or Vector.
  const Vec& items() const { return kind() == Kind::List ? std::get<8>(repr_) : std::get<9>(repr_); }
  const Map& as_map() const { return std::get<10>(repr_); }
  const Set& as_set() const { return std::get<11>(repr_); }
  const RegexPtr& as_regex() const { return std::get<12>(repr_); }
  const std::string& opaque_name() const { return std::get<13>(repr_); }

  // Feeds the variant's number, then the payload, into a hasher.
  void hash_into(SipHasher13& h) const;
  // SipHash-1-3 with zero keys of what hash_into feeds: the same in every run.
  uint64_t hash() const;
  // The text form ("nil", "1.0", "\"a\"", ":k", "[1 2]", "{:a 1, :b 2}", ...).
  std::string to_string() const;
  void write_to(std::string& out) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Repr = std::variant<std::monostate, bool, int64_t, double, Ratio, SharedString, SharedString,
                            SharedString, Vec, Vec, Map, Set, RegexPtr, std::string>;
  explicit Value(Repr r) : repr_(std::move(r)) {}
  Repr repr_;
};

}  // namespace qv::embed
