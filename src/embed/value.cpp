// Value: accessors, equality and hashing.
#include "embed/value.hpp"

#include <bit>
#include <random>

namespace qv::embed {
namespace {

// The per-process key of the map and set hasher, drawn once from the
// system's entropy source.
struct ProcessKey {
  uint64_t k0, k1;
};
// The static is initialised on the first call, and C++ runs that once even when threads race.
// Hashers must keep one key for the whole process: a changed key would send lookups in existing
// maps to the wrong place.
const ProcessKey& process_key() {
  static const ProcessKey key = [] {
    std::random_device rd;
    // Widening to 64 bits comes before the shift, since shifting a 32-bit draw by 32 is undefined.
    auto word = [&rd] { return (uint64_t{rd()} << 32) ^ rd(); };
    uint64_t a = word();
    return ProcessKey{a, word()};
  }();
  return key;
}

void hash_text(SipHasher13& h, std::string_view s) {
  h.write(s);
  // UTF-8 text never contains the byte 0xFF, so it marks where one text ends and the next
  // element's bytes begin.
  h.write_u8(0xFF);
}

// The order-independent digest of a map's entries or a set's elements: each
// hashed alone by a fresh zero-key hasher, the results combined by XOR.
template <class Coll, class Feed>
uint64_t digest(const Coll& c, Feed feed) {
  uint64_t d = 0;
  for (const auto& e : c) {
    SipHasher13 h;
    feed(h, e);
    // XOR gives the same result in any iteration order, which matters because that order varies
    // with the process key. Elements and keys are distinct, so no entry meets its own duplicate
    // and cancels out; an empty collection yields 0.
    d ^= h.finish();
  }
  return d;
}

}  // namespace

uint64_t Value::Hash::operator()(const Value& v) const {
  const ProcessKey& k = process_key();
  SipHasher13 h(k.k0, k.k1);
  v.hash_into(h);
  return h.finish();
}

const SharedString& Value::text() const {
  switch (kind()) {
    // Three alternatives share the type SharedString, so only the index tells them apart. A kind
    // without text reaches the default and throws std::bad_variant_access.
    case Kind::String: return std::get<5>(repr_);
    case Kind::Keyword: return std::get<6>(repr_);
    default: return std::get<7>(repr_);
  }
}

void Value::hash_into(SipHasher13& h) const {
  h.write_u64(static_cast<uint64_t>(kind()));
  switch (kind()) {
    case Kind::Nil: return;
    case Kind::Bool: h.write_u8(as_bool() ? 1 : 0); return;
    case Kind::Int: h.write_u64(static_cast<uint64_t>(as_int())); return;
    case Kind::Float: h.write_u64(std::bit_cast<uint64_t>(as_float())); return;
    case Kind::Ratio:
      h.write_u64(static_cast<uint64_t>(as_ratio().numer));
      h.write_u64(static_cast<uint64_t>(as_ratio().denom));
      return;
    case Kind::String:
    case Kind::Keyword:
    case Kind::Symbol: hash_text(h, text()); return;
    case Kind::List:
    case Kind::Vector:
      for (const Value& e : items()) e.hash_into(h);
      return;
    case Kind::Map:
      h.write_u64(digest(as_map(), [](SipHasher13& eh, const auto& entry) {
        // Key and value go into one hasher, which ties them together: {:a 1, :b 2} and {:a 2, :b
        // 1} feed different entries.
        entry.first.hash_into(eh);
        entry.second.hash_into(eh);
      }));
      return;
    case Kind::Set:
      h.write_u64(digest(as_set(), [](SipHasher13& eh, const Value& e) { e.hash_into(eh); }));
      return;
    case Kind::Regex: hash_text(h, as_regex()->pattern()); return;
    case Kind::Opaque: hash_text(h, opaque_name()); return;
  }
}

uint64_t Value::hash() const {
  SipHasher13 h;
  hash_into(h);
  return h.finish();
}

bool operator==(const Value& a, const Value& b) {
  using Kind = Value::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Nil: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::Int: return a.as_int() == b.as_int();
    // By bits, a NaN equals itself and can be found again as a key, while 0.0 and -0.0 differ.
    // hash_into feeds the same bits.
    case Kind::Float: return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    case Kind::Ratio: return a.as_ratio().numer == b.as_ratio().numer && a.as_ratio().denom == b.as_ratio().denom;
    case Kind::String:
    case Kind::Keyword:
    case Kind::Symbol: return a.text() == b.text();
    case Kind::List:
    case Kind::Vector: {
      const Value::Vec& x = a.items();
      const Value::Vec& y = b.items();
      // Equal sizes let the iterator over y advance below without an end check.
      if (x.size() != y.size()) return false;
      auto it = y.begin();
      for (const Value& e : x) {
        if (!(e == *it)) return false;
        ++it;
      }
      return true;
    }
    case Kind::Map: return a.as_map().equal_to(b.as_map(), Value::Eq{});
    case Kind::Set: return a.as_set().equal_to(b.as_set());
    case Kind::Regex: return a.as_regex()->pattern() == b.as_regex()->pattern();
    // Two different closures copied out by from_vm both carry the name "closure", so they compare
    // equal here.
    case Kind::Opaque: return a.opaque_name() == b.opaque_name();
  }
  return false;
}

}  // namespace qv::embed
