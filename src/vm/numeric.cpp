#include "vm/numeric.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "heap/content_hash.hpp"
#include "heap/equality.hpp"
#include "heap/heap.hpp"
#include "reader/regex.hpp"

namespace qv {
namespace {

constexpr std::string_view kExpectedNumbers = "expected numbers";
constexpr std::string_view kExpectedNumber = "expected number";
constexpr std::string_view kRatioOverflow = "ratio overflow";
constexpr std::string_view kInvalidFloat = "invalid float";

VMError type_error(std::string_view text) { return VMError::type_error(text); }

bool is_int_or_float(const VMValue& v) { return v.is_int() || v.is_float(); }

// Two's-complement wrapping arithmetic, computed on unsigned words.
int64_t wrapping(RatioOp op, int64_t a, int64_t b) {
  const uint64_t x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
  switch (op) {
    case RatioOp::Add: return static_cast<int64_t>(x + y);
    case RatioOp::Sub: return static_cast<int64_t>(x - y);
    case RatioOp::Mul: return static_cast<int64_t>(x * y);
  }
  return 0;
}

// Add, Sub and Mul: wrapping Int-Int, Float as soon as a Float takes part,
// exact otherwise.
Result<VMValue, VMError> arith(RatioOp op, const VMValue& a, const VMValue& b) {
  if (a.is_int() && b.is_int()) return VMValue::integer(wrapping(op, a.i(), b.i()));
  if (a.is_float() || b.is_float()) {
    std::optional<double> x = a.as_float(), y = b.as_float();
    if (!x || !y) return fail(type_error(kExpectedNumbers));
    return VMValue::floating(apply_float(op, *x, *y));
  }
  return binary_ratio_op(op, a, b);
}

Result<VMValue, VMError> int_div(int64_t a, int64_t b) {
  if (b == 0) return fail(VMError::division_by_zero());
  // The quotient 2^63 has no Int; the exact route reports it as it would
  // for any other quotient out of range.
  if (a == INT64_MIN && b == -1) return fail(type_error(kRatioOverflow));
  if (a % b == 0) return VMValue::integer(a / b);
  return ratio_from_i128(a, b);
}

template <class T>
bool holds(Cmp c, const T& x, const T& y) {
  switch (c) {
    case Cmp::Lt: return x < y;
    case Cmp::Le: return x <= y;
    case Cmp::Gt: return x > y;
    case Cmp::Ge: return x >= y;
  }
  return false;
}

Result<bool, VMError> compare(Cmp c, const VMValue& a, const VMValue& b) {
  if (a.is_int() && b.is_int()) return holds(c, a.i(), b.i());
  // IEEE comparison: anything involving NaN is false.
  if (is_int_or_float(a) && is_int_or_float(b)) return holds(c, *a.as_float(), *b.as_float());
  Result<std::weak_ordering, VMError> o = compare_ratio(a, b);
  if (!o) return fail(o.error());
  return holds(c, *o);
}

}  // namespace

double apply_float(RatioOp op, double a, double b) {
  switch (op) {
    case RatioOp::Add: return a + b;
    case RatioOp::Sub: return a - b;
    case RatioOp::Mul: return a * b;
  }
  return 0;
}

// --- Ordering ---

bool holds(Cmp c, std::weak_ordering o) {
  switch (c) {
    case Cmp::Lt: return o < 0;
    case Cmp::Le: return o <= 0;
    case Cmp::Gt: return o > 0;
    case Cmp::Ge: return o >= 0;
  }
  return false;
}

Result<std::weak_ordering, VMError> order_floats(double x, double y) {
  std::partial_ordering p = x <=> y;
  if (p == std::partial_ordering::unordered) return fail(type_error(kInvalidFloat));
  if (p == std::partial_ordering::less) return std::weak_ordering::less;
  if (p == std::partial_ordering::greater) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// --- Exact building blocks ---

std::optional<RationalParts> ratio_parts(const VMValue& v) {
  if (v.is_int()) return RationalParts{v.i(), 1};
  if (v.is_ratio()) return RationalParts{v.numer(), v.denom()};
  return std::nullopt;
}

Int128 gcd_i128(Int128 a, Int128 b) { return gcd(a, b); }

Result<VMValue, VMError> ratio_from_i128(Int128 n, Int128 d) {
  if (d.is_zero()) return fail(VMError::division_by_zero());
  // A part of magnitude 2^127 cannot be negated. When both are even, halving
  // both (exactly) removes it; otherwise the reduced fraction keeps it.
  if (n == Int128::min() || d == Int128::min()) {
    if (((n.lo() | d.lo()) & 1) != 0) return fail(type_error(kRatioOverflow));
    n = n / 2;
    d = d / 2;
  }
  if (d.is_negative()) {
    n = -n;
    d = -d;
  }
  const Int128 g = gcd_i128(n, d);  // >= 1, since d > 0
  n = n / g;
  d = d / g;
  if (!n.fits_int64() || !d.fits_int64()) return fail(type_error(kRatioOverflow));
  if (d == Int128(1)) return VMValue::integer(n.to_int64());
  return VMValue::ratio(n.to_int64(), d.to_int64());
}

Result<VMValue, VMError> binary_ratio_op(RatioOp op, const VMValue& a, const VMValue& b) {
  std::optional<RationalParts> x = ratio_parts(a), y = ratio_parts(b);
  if (!x || !y) return fail(type_error(kExpectedNumbers));
  // Each product of two 64-bit words fits 127 bits; only a sum can leave the
  // 128-bit range (with denominators of -2^63, which no reduced ratio has).
  const Int128 ps = Int128(x->numer) * Int128(y->denom);
  const Int128 rq = Int128(y->numer) * Int128(x->denom);
  const Int128 qs = Int128(x->denom) * Int128(y->denom);
  std::optional<Int128> n;
  switch (op) {
    case RatioOp::Add: n = checked_add(ps, rq); break;
    case RatioOp::Sub: n = checked_sub(ps, rq); break;
    case RatioOp::Mul: n = Int128(x->numer) * Int128(y->numer); break;
  }
  if (!n) return fail(type_error(kRatioOverflow));
  return ratio_from_i128(*n, qs);
}

Result<VMValue, VMError> binary_ratio_div(const VMValue& a, const VMValue& b) {
  std::optional<RationalParts> x = ratio_parts(a), y = ratio_parts(b);
  if (!x || !y) return fail(type_error(kExpectedNumbers));
  if (y->numer == 0) return fail(VMError::division_by_zero());
  return ratio_from_i128(Int128(x->numer) * Int128(y->denom), Int128(x->denom) * Int128(y->numer));
}

Result<std::weak_ordering, VMError> compare_ratio(const VMValue& a, const VMValue& b) {
  if (a.is_float() || b.is_float()) {
    std::optional<double> x = a.as_float(), y = b.as_float();
    if (!x || !y) return fail(type_error(kExpectedNumbers));
    return order_floats(*x, *y);
  }
  std::optional<RationalParts> x = ratio_parts(a), y = ratio_parts(b);
  if (!x || !y) return fail(type_error(kExpectedNumbers));
  const Int128 ps = Int128(x->numer) * Int128(y->denom);
  const Int128 rq = Int128(y->numer) * Int128(x->denom);
  std::strong_ordering o = ps <=> rq;
  // p/q - r/s has the sign of (ps - rq) * qs; denominators are positive in
  // every ratio the machine makes, but a negative one must not flip the answer.
  if ((x->denom < 0) != (y->denom < 0)) o = 0 <=> o;
  return o;
}

// --- Instructions ---

Result<VMValue, VMError> binary_add(const VMValue& a, const VMValue& b) { return arith(RatioOp::Add, a, b); }
Result<VMValue, VMError> binary_sub(const VMValue& a, const VMValue& b) { return arith(RatioOp::Sub, a, b); }
Result<VMValue, VMError> binary_mul(const VMValue& a, const VMValue& b) { return arith(RatioOp::Mul, a, b); }

Result<VMValue, VMError> binary_div(const VMValue& a, const VMValue& b) {
  if (a.is_int() && b.is_int()) return int_div(a.i(), b.i());
  if (a.is_float() || b.is_float()) {
    std::optional<double> x = a.as_float(), y = b.as_float();
    if (!x || !y) return fail(type_error(kExpectedNumbers));
    // Between Ints and Floats a zero divisor gives an infinity or NaN; once
    // a Ratio takes part it is an error, as on the exact route.
    if (!(is_int_or_float(a) && is_int_or_float(b)) && *y == 0.0)
      return fail(VMError::division_by_zero());
    return VMValue::floating(*x / *y);
  }
  return binary_ratio_div(a, b);
}

Result<VMValue, VMError> binary_rem(const VMValue& a, const VMValue& b) {
  if (a.is_int() && b.is_int()) {
    if (b.i() == 0) return fail(VMError::division_by_zero());
    // x rem -1 is 0 for every x; INT64_MIN % -1 itself would trap.
    if (b.i() == -1) return VMValue::integer(0);
    return VMValue::integer(a.i() % b.i());
  }
  if (is_int_or_float(a) && is_int_or_float(b))
    return VMValue::floating(std::fmod(*a.as_float(), *b.as_float()));
  return fail(type_error(kExpectedNumbers));
}

Result<VMValue, VMError> unary_neg(const VMValue& a) {
  if (a.is_int()) return VMValue::integer(wrapping(RatioOp::Sub, 0, a.i()));
  if (a.is_float()) return VMValue::floating(-a.f());
  if (a.is_ratio()) return ratio_from_i128(-Int128(a.numer()), Int128(a.denom()));
  return fail(type_error(kExpectedNumber));
}

Result<bool, VMError> compare_lt(const VMValue& a, const VMValue& b) { return compare(Cmp::Lt, a, b); }
Result<bool, VMError> compare_le(const VMValue& a, const VMValue& b) { return compare(Cmp::Le, a, b); }
Result<bool, VMError> compare_gt(const VMValue& a, const VMValue& b) { return compare(Cmp::Gt, a, b); }
Result<bool, VMError> compare_ge(const VMValue& a, const VMValue& b) { return compare(Cmp::Ge, a, b); }

// --- Equality ---

namespace {

uint64_t mix(uint64_t h, uint64_t x) {
  h ^= x + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  return h;
}

bool is_identity_kind(const HeapObject& o) {
  switch (kind_of(o)) {
    case HeapKind::Closure:
    case HeapKind::ClosureTemplate:
    case HeapKind::Continuation:
    case HeapKind::Atom:
    case HeapKind::Optic:
    case HeapKind::Effect: return true;
    default: return false;
  }
}

// Coarse classes of values for probing sets and maps: two values that are
// equal always fall in the same class. Unequal values may share a class
// (that only sends a probe back to the scan); a value whose class cannot be
// told is Wild.
struct KeyClass {
  enum Kind : uint8_t {
    Identity,  // equal to no value but itself (same payload, same key)
    Class,
    Wild,
  } kind = Identity;
  uint64_t hash = 0;
  // A set or map classed by its contents (hash) has its size's class too:
  // a set whose elements fall in fewer classes than it has elements (#{1
  // 1.0}) equals sets of other contents of that size, so it is classed by
  // its size alone and asks for every member of that class. 0: none.
  uint64_t wide = 0;
};

class KeyClasses {
 public:
  explicit KeyClasses(const Heap& heap) : heap_(heap) {}

  KeyClass of(const VMValue& v) const {
    if (v.is_float() && std::isnan(v.f())) return {};
    if (v.is_int() || v.is_float() || v.is_ratio()) return wrap(number(v));
    if (!v.is_heap()) return {};
    const HeapObject* o = heap_.get(v.key());
    if (!o || is_identity_kind(*o)) return {};
    if (auto* s = std::get_if<StringObj>(o)) return {KeyClass::Class, string_class(v.key(), *s)};
    if (auto* s = std::get_if<SetObj>(o)) return of_set(s->set);
    if (auto* m = std::get_if<MapObj>(o)) return of_map(m->map);
    return wrap(object(*o, true));
  }

 private:
  enum : uint64_t { kNumber = 1, kScalar, kIdentity, kString, kSeq, kSet, kMap, kVariant, kKeyBox, kRegex, kContents };
  // How many children of a sequence, variant or key box are looked at, and
  // the most members of a set or map classed by its contents.
  static constexpr size_t kChildren = 16;

  // A set's class. Two equal sets hold as many elements, and when the
  // elements of the first fall in as many classes, the second's fall in the
  // same ones: each element of the first equals one of the second, of its
  // class, and no two share one. So a set of distinct classes is classed by
  // them, another by its size (see KeyClass::wide).
  KeyClass of_set(const VSet& set) const {
    const uint64_t size = mix(kSet, set.size());
    if (set.size() > kChildren) return {KeyClass::Class, size};
    uint64_t classes[kChildren];
    size_t n = 0;
    for (const VMValue& x : set) {
      std::optional<uint64_t> c = shallow(x);
      if (!c) return wrap(std::nullopt);
      classes[n++] = *c;
    }
    std::sort(classes, classes + n);
    if (std::adjacent_find(classes, classes + n) != classes + n) return {KeyClass::Class, size};
    uint64_t h = 0;
    for (size_t i = 0; i < n; ++i) h ^= classes[i];
    return {KeyClass::Class, mix(mix(kContents, size), h), size};
  }
  // A map's class: equal maps pair their entries one to one, each with an
  // entry of equal key and value, so the sum of their entries' classes is
  // the same.
  KeyClass of_map(const VMap& map) const {
    const uint64_t size = mix(kMap, map.size());
    if (map.size() > kChildren) return {KeyClass::Class, size};
    uint64_t h = 0;
    for (const auto& [k, v] : map) {
      std::optional<uint64_t> ck = shallow(k), cv = shallow(v);
      if (!ck || !cv) return wrap(std::nullopt);
      h += mix(*ck, *cv);
    }
    return {KeyClass::Class, mix(mix(kContents, size), h), size};
  }

  static KeyClass wrap(std::optional<uint64_t> h) {
    return h ? KeyClass{KeyClass::Class, *h} : KeyClass{KeyClass::Wild, 0};
  }

  // A number's class is its view (see number_place): the double it equals.
  static std::optional<uint64_t> number(const VMValue& v) {
    return mix(kNumber, number_place(v)->view);
  }

  // The class of a child inside a container key.
  std::optional<uint64_t> shallow(const VMValue& v) const {
    if (v.is_int() || v.is_float() || v.is_ratio()) return number(v);
    if (!v.is_heap()) return mix(kScalar, VMValueHash()(v));
    const HeapObject* o = heap_.get(v.key());
    if (!o || is_identity_kind(*o)) return mix(kIdentity, HeapKeyHash()(v.key()));
    if (auto* s = std::get_if<StringObj>(o)) return string_class(v.key(), *s);
    return object(*o, false);
  }

  // A string by its bytes' hash: the one it was interned under, when it
  // was (read from its cell, not from the bytes), else the same computed.
  uint64_t string_class(HeapKey k, const StringObj& s) const {
    std::optional<uint64_t> h = heap_.content_hash(k);
    return mix(kString, h ? *h : content_hash::string_hash(content_hash::kInternString, s.text));
  }

  std::optional<uint64_t> children(uint64_t h, const HeapObject& o) const {
    size_t n = 0;
    auto add = [&](const VMValue& c) {
      std::optional<uint64_t> x = shallow(c);
      if (x) h = mix(h, *x);
      return x.has_value();
    };
    if (auto* s = std::get_if<SeqData>(&o)) {
      for (auto it = s->data.begin(); it != s->data.end() && n < kChildren; ++it, ++n)
        if (!add(*it)) return std::nullopt;
    } else if (auto* vi = std::get_if<VariantInstance>(&o)) {
      for (; n < vi->fields.size() && n < kChildren; ++n)
        if (!add(vi->fields[n])) return std::nullopt;
    } else if (auto* kb = std::get_if<KeyBox>(&o)) {
      if (!add(kb->value)) return std::nullopt;
    }
    return h;
  }

  // Content objects by what equality compares first: string bytes, sizes,
  // variant tags, pattern texts; with `descend`, also the children's classes.
  std::optional<uint64_t> object(const HeapObject& o, bool descend) const {
    uint64_t h = 0;
    switch (kind_of(o)) {
      case HeapKind::String:  // reached only for a string given by object
        return mix(kString, content_hash::string_hash(content_hash::kInternString, std::get<StringObj>(o).text));
      case HeapKind::Seq: h = mix(kSeq, std::get<SeqData>(o).data.size()); break;
      case HeapKind::Set: return mix(kSet, std::get<SetObj>(o).set.size());
      case HeapKind::Map: return mix(kMap, std::get<MapObj>(o).map.size());
      case HeapKind::Variant: {
        const auto& vi = std::get<VariantInstance>(o);
        h = mix(mix(kVariant, vi.tag), vi.fields.size());
        break;
      }
      case HeapKind::KeyBox: h = kKeyBox; break;
      case HeapKind::Regex: {
        const auto& re = std::get<RegexObj>(o).regex;
        return mix(kRegex, std::hash<std::string_view>()(re ? std::string_view(re->pattern()) : ""));
      }
      default: return std::nullopt;  // identity kinds never get here
    }
    return descend ? children(h, o) : h;
  }

  const Heap& heap_;
};

// How many elements or keys of a set or map fall in each class.
// The counts sit in one open-addressed array sized for the collection up
// front: a profile of a million members is a few megabytes written in place,
// not a million allocated nodes.
struct Profile {
  bool wild = false;

  explicit Profile(size_t members) {
    size_t cap = 16;
    while (cap < 2 * members + 2) cap *= 2;  // two classes a member at most
    slots_.resize(cap);
  }
  void add(uint64_t h) {
    Slot& s = find(h);
    s.hash = h;
    ++s.count;
  }
  uint32_t count(uint64_t h) const { return const_cast<Profile*>(this)->find(h).count; }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t count = 0;  // 0: empty
  };
  // The slot of h, or the empty slot where it would go.
  Slot& find(uint64_t h) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = mix(h, 0) & mask;; i = (i + 1) & mask)
      if (slots_[i].count == 0 || slots_[i].hash == h) return slots_[i];
  }
  std::vector<Slot> slots_;
};

// The language's equality as a policy of EqualityWalk. Sets and maps are
// probed by lookup before any scan: an element or key is looked up in the
// other collection by identity, and the classes of that collection's members
// tell whether the scan could find anything else.
class LanguagePolicy {
 public:
  LanguagePolicy(const Heap& heap, StepBudget* budget) : heap_(heap), classes_(heap), budget_(budget) {}

  const HeapObject* resolve(HeapKey k) const { return heap_.get(k); }

  // values and objects are the walk's calls for every pair: kept inline
  // in it whatever its size.
  [[gnu::always_inline]] Verdict values(const VMValue& a, const VMValue& b) const {
    if (a.is_heap() && b.is_heap()) return a.key() == b.key() ? Verdict::Equal : Verdict::Walk;
    bool eq = a.tag() == b.tag() ? VMValueEq()(a, b) : numeric_equals(a, b);
    return eq ? Verdict::Equal : Verdict::Unequal;
  }

  [[gnu::always_inline]] Verdict objects(const HeapObject& a, const HeapObject& b) const {
    if (a.index() != b.index()) return Verdict::Unequal;
    switch (kind_of(a)) {
      case HeapKind::String:
        return verdict(std::get<StringObj>(a).text == std::get<StringObj>(b).text);
      case HeapKind::Regex: return verdict(same_pattern(std::get<RegexObj>(a), std::get<RegexObj>(b)));
      case HeapKind::Variant:
        return std::get<VariantInstance>(a).tag == std::get<VariantInstance>(b).tag ? Verdict::Walk
                                                                                     : Verdict::Unequal;
      case HeapKind::Seq:  // a list equals a vector: the kind is not compared
      case HeapKind::Set:
      case HeapKind::Map:
      case HeapKind::KeyBox: return Verdict::Walk;
      default: return Verdict::Unequal;  // identity objects: only the same key
    }
  }

  // Equal members share a class; a member equal only to itself is classed
  // by its own hash.
  std::optional<uint64_t> member_class(const VMValue& v) const {
    const KeyClass k = classes_.of(v);
    if (k.kind == KeyClass::Wild) return std::nullopt;
    return k.kind == KeyClass::Class ? k.hash : mix(VMValueHash()(v), 0);
  }

  Probe probe_set(const VSet& second, const VMValue& elem) const {
    if (second.contains(elem)) return {Probe::Found};  // the same value is equal
    KeyClass k = classes_.of(elem);
    if (k.kind == KeyClass::Identity) return {Probe::Absent};
    const Profile* p = profile(second);
    if (!p || k.kind == KeyClass::Wild || p->wild) return {};
    return p->count(k.hash) == 0 ? Probe{Probe::Absent} : Probe{};
  }

  Probe probe_map(const VMap& second, const VMValue& key) const {
    const VMValue* same = second.find(key);
    KeyClass k = classes_.of(key);
    if (k.kind == KeyClass::Identity) return same ? Probe{Probe::Found, same} : Probe{Probe::Absent};
    const Profile* p = profile(second);
    if (!p || k.kind == KeyClass::Wild || p->wild) return {};
    uint32_t n = p->count(k.hash);
    if (n == 0) return {Probe::Absent};
    // The key itself is the only member of its class: the scan finds it.
    if (n == 1 && same) return {Probe::Found, same};
    return {};
  }

 private:
  // Collections this small are scanned without a profile.
  static constexpr size_t kSmall = 8;

  static Verdict verdict(bool eq) { return eq ? Verdict::Equal : Verdict::Unequal; }
  static bool same_pattern(const RegexObj& a, const RegexObj& b) {
    if (!a.regex || !b.regex) return a.regex == b.regex;
    return a.regex->pattern() == b.regex->pattern();
  }

  template <class C>
  const Profile* profile(const C& c) const {
    if (c.size() <= kSmall) return nullptr;
    auto [it, fresh] = profiles_.try_emplace(&c, c.size());
    if (!fresh) return &it->second;
    Profile& p = it->second;
    for (const auto& member : c) {
      // Stopped: the scan that follows stops at its first payment.
      if (!pay(budget_)) [[unlikely]] {
        profiles_.erase(it);
        return nullptr;
      }
      KeyClass k = classes_.of(key_of(member));
      if (k.kind == KeyClass::Wild) p.wild = true;
      if (k.kind == KeyClass::Class) p.add(k.hash);
      if (k.wide != 0) p.add(k.wide);
    }
    return &p;
  }
  static const VMValue& key_of(const VMValue& elem) { return elem; }
  static const VMValue& key_of(const std::pair<VMValue, VMValue>& entry) { return entry.first; }

  const Heap& heap_;
  KeyClasses classes_;
  StepBudget* budget_;
  mutable std::unordered_map<const void*, Profile> profiles_;
};

}  // namespace

bool values_equal(const Heap& heap, const VMValue& a, const VMValue& b) {
  LanguagePolicy policy(heap, heap.budget());
  return EqualityWalk<LanguagePolicy>(policy, heap.budget()).values_equal(a, b);
}

bool numeric_equals(const VMValue& a, const VMValue& b) {
  if (a.tag() == b.tag()) {
    if (a.is_int()) return a.i() == b.i();
    if (a.is_float()) return a.f() == b.f();
    if (a.is_ratio()) return a.numer() == b.numer() && a.denom() == b.denom();
    return false;
  }
  if (a.tag() > b.tag()) return numeric_equals(b, a);  // Int < Float < Ratio
  if (a.is_int() && b.is_float()) return static_cast<double>(a.i()) == b.f();
  if (a.is_int() && b.is_ratio()) return Int128(a.i()) * Int128(b.denom()) == Int128(b.numer());
  if (a.is_float() && b.is_ratio()) return *b.as_float() == a.f();
  return false;
}

}  // namespace qv
