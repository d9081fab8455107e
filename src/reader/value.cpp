/*
 * Defines when two values are equal and how they hash, both looking through metadata wrappers
 * first. operator== and hash_into each switch on the tag and recurse into children, and they must
 * change together: values that compare equal have to feed the hasher the same input, or a map or
 * set would miss its own keys. ValueHash and TextHash place entries with keys drawn per process,
 * while Value::hash uses a hasher without those keys.
 */
#include "reader/value.hpp"

#include <bit>
#include <random>

namespace qv {

namespace {

// Keys of the hash that map keys and set elements are placed by: drawn once
// per process, so placement (and iteration order) differs between runs.
struct TrieKeys {
  uint64_t k0, k1;
};
// Drawn on first use and fixed from then on: entries placed under one pair of keys could not be
// found under another.
const TrieKeys& trie_keys() {
  static const TrieKeys keys = [] {
    std::random_device rd;
    auto word = [&rd] { return (static_cast<uint64_t>(rd()) << 32) ^ rd(); };
    uint64_t k0 = word();
    return TrieKeys{k0, word()};
  }();
  return keys;
}

void write_text(SipHasher13& h, std::string_view s) {
  h.write(s);
  // 0xFF occurs in no UTF-8 text, so it marks where a text ends: "ab" then "c" feeds other bytes
  // than "a" then "bc".
  h.write_u8(0xFF);
}

template <class Name>
void write_name(SipHasher13& h, const Name& n) {
  h.write_u32(n.ns ? 1 : 0);
  if (n.ns) write_text(h, *n.ns);
  write_text(h, n.name);
}

// Entries of maps and sets are hashed one by one with zero keys and combined
// by xor, so the result does not depend on the order of iteration.
uint64_t entry_hash(const Value& k, const Value* v) {
  SipHasher13 h;
  k.hash_into(h);
  // Key and value go through one hasher, which ties them together: hashed apart and xored, {a 1, b
  // 2} and {a 2, b 1} would come out the same.
  if (v) v->hash_into(h);
  return h.finish();
}

std::string_view pattern_of(const RegexPtr& r) { return r ? std::string_view(r->pattern()) : std::string_view(); }

template <class Seq>
bool seq_equal(const Seq& a, const Seq& b) {
  // Equal sizes also keep `it` inside b, as the loop checks only a's end.
  if (a.size() != b.size()) return false;
  auto it = b.begin();
  for (const Value& x : a) {
    if (!(x == *it)) return false;
    ++it;
  }
  return true;
}

// Keys are unique within a map, so with equal sizes, finding each key of a in b is enough; no pass
// the other way is needed.
bool map_equal(const Value::Map& a, const Value::Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* w = b.find(k);
    if (!w || !(v == *w)) return false;
  }
  return true;
}

bool set_equal(const Value::Set& a, const Value::Set& b) {
  if (a.size() != b.size()) return false;
  for (const Value& x : a)
    if (!b.contains(x)) return false;
  return true;
}

}  // namespace

// Hashes the bare bytes, without the tag and end mark ValueHash feeds for a string, so the two
// hashes are not interchangeable.
uint64_t TextHash::operator()(const SharedString& s) const {
  const TrieKeys& k = trie_keys();
  return siphash13(s.data(), s.size(), k.k0, k.k1);
}

uint64_t ValueHash::operator()(const Value& v) const {
  const TrieKeys& k = trie_keys();
  SipHasher13 h(k.k0, k.k1);
  v.hash_into(h);
  return h.finish();
}

std::string_view Value::type_name() const {
  // Indexed by the tag's number, so the order must follow ValueTag.
  static constexpr std::string_view kNames[] = {
      "nil",  "bool", "int", "ratio", "float",     "string", "symbol", "keyword", "list",
      "vector", "map", "set", "native-fn", "meta", "optic", "regex",  "effect",  "atom",
  };
  return kNames[static_cast<size_t>(strip_meta().tag())];
}

// Wrappers can nest, hence the loop. The result refers to this value or into it, so it must not
// outlive it.
const Value& Value::strip_meta() const {
  const Value* v = this;
  while (const Meta* m = v->as_meta()) v = &m->value();
  return *v;
}

std::optional<Span> Value::meta_span() const {
  // Only the outermost wrapper is asked.
  if (const Meta* m = as_meta()) return m->span();
  return std::nullopt;
}

void Value::hash_into(SipHasher13& h) const {
  const Value& v = strip_meta();
  // The tag goes first, so the integer 1 and the float 1.0, or a list and a vector of the same
  // elements, feed different input.
  h.write_u32(static_cast<uint32_t>(v.tag()));
  switch (v.tag()) {
    case ValueTag::Nil:
    case ValueTag::Meta:  // unreachable: stripped above
      break;
    case ValueTag::Bool: h.write_u8(*v.as_bool() ? 1 : 0); break;
    case ValueTag::Int: h.write_u64(static_cast<uint64_t>(*v.as_int())); break;
    case ValueTag::Ratio:
      h.write_u64(static_cast<uint64_t>(v.as_ratio()->numer));
      h.write_u64(static_cast<uint64_t>(v.as_ratio()->denom));
      break;
    case ValueTag::Float: h.write_u64(std::bit_cast<uint64_t>(*v.as_float())); break;
    case ValueTag::String: write_text(h, *v.as_string()); break;
    case ValueTag::Symbol: write_name(h, *v.as_symbol()); break;
    case ValueTag::Keyword: write_name(h, *v.as_keyword()); break;
    case ValueTag::List:
      for (const Value& x : *v.as_list()) x.hash_into(h);
      break;
    case ValueTag::Vector:
      for (const Value& x : *v.as_vector()) x.hash_into(h);
      break;
    case ValueTag::Map: {
      uint64_t acc = 0;
      for (const auto& [k, val] : *v.as_map()) acc ^= entry_hash(k, &val);
      h.write_u64(acc);
      break;
    }
    case ValueTag::Set: {
      uint64_t acc = 0;
      for (const Value& x : *v.as_set()) acc ^= entry_hash(x, nullptr);
      h.write_u64(acc);
      break;
    }
    case ValueTag::NativeFn: write_text(h, v.as_native_fn()->name); break;
    // Hashed by address, so even Value::hash can differ between runs for a value holding one of
    // these.
    case ValueTag::Optic: h.write_u64(reinterpret_cast<uintptr_t>(v.as_optic()->get())); break;
    case ValueTag::Regex: write_text(h, pattern_of(*v.as_regex())); break;
    case ValueTag::Effect: h.write_u64(v.as_effect()->id); break;
    case ValueTag::Atom: h.write_u64(reinterpret_cast<uintptr_t>(v.as_atom()->get())); break;
  }
}

uint64_t Value::hash() const {
  SipHasher13 h;
  hash_into(h);
  return h.finish();
}

bool operator==(const Value& lhs, const Value& rhs) {
  const Value& a = lhs.strip_meta();
  const Value& b = rhs.strip_meta();
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case ValueTag::Nil:
    case ValueTag::Meta:  // unreachable: stripped above
      return true;
    case ValueTag::Bool: return *a.as_bool() == *b.as_bool();
    case ValueTag::Int: return *a.as_int() == *b.as_int();
    case ValueTag::Ratio: return *a.as_ratio() == *b.as_ratio();
    // Compared by bits, as hashed: a NaN equals itself and can be found again as a key, while 0.0
    // and -0.0 are two different keys.
    case ValueTag::Float: return std::bit_cast<uint64_t>(*a.as_float()) == std::bit_cast<uint64_t>(*b.as_float());
    case ValueTag::String: return *a.as_string() == *b.as_string();
    case ValueTag::Symbol: return *a.as_symbol() == *b.as_symbol();
    case ValueTag::Keyword: return *a.as_keyword() == *b.as_keyword();
    case ValueTag::List: return seq_equal(a.as_list()->iter(), b.as_list()->iter());
    case ValueTag::Vector: return seq_equal(*a.as_vector(), *b.as_vector());
    case ValueTag::Map: return map_equal(*a.as_map(), *b.as_map());
    case ValueTag::Set: return set_equal(*a.as_set(), *b.as_set());
    case ValueTag::NativeFn: return a.as_native_fn()->name == b.as_native_fn()->name;
    case ValueTag::Optic: return *a.as_optic() == *b.as_optic();
    case ValueTag::Regex: return pattern_of(*a.as_regex()) == pattern_of(*b.as_regex());
    case ValueTag::Effect: return a.as_effect()->id == b.as_effect()->id;
    case ValueTag::Atom: return *a.as_atom() == *b.as_atom();
  }
  return false;
}

}  // namespace qv
