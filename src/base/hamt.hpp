// PMap<K, V, Hash, Eq> and PSet<K, Hash, Eq>: persistent hash maps and sets.
// Hash is a default-constructible functor giving a uint64_t; Eq a functor
// giving bool. Copies are O(1); insert and erase return new collections and
// leave the receiver unchanged; the *_inplace forms replace the receiver's own
// value, changing in place the parts no other collection shares (other copies
// never see the change; iterators into the receiver become invalid). Iteration
// order is unspecified and must not be relied on.
// Keys that are not equal to themselves (NaN) are allowed: each insertion adds
// an entry that no lookup finds again. Keys whose hashes are all equal are
// allowed too; they only make the operations slower.
//
// Storage says where new nodes come from: SystemNodes, the system allocator;
// PooledNodes, a pool set by use_pool (both base/node_pool.hpp); TracedNodes,
// a heap's node space (base/node_space.hpp), given at construction.
//
// Built on a compressed hash array mapped trie (base/hamt_impl.hpp): lookups,
// insertions and erasures visit at most 13 levels plus a list of entries whose
// whole hashes collide.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/hamt_impl.hpp"

namespace qv {
namespace hamt_detail {

template <class K, class V>
struct FirstOf {
  static const K& get(const std::pair<K, V>& e) { return e.first; }
};
template <class K>
struct Itself {
  static const K& get(const K& k) { return k; }
};

// What maps and sets share: the trie they wrap and the members that only
// pass through to it.
template <class Trie>
class TrieHandle {
  using Storage = typename Trie::storage_type;

 public:
  using const_iterator = typename Trie::const_iterator;

  size_t size() const { return trie_.size(); }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return trie_.begin(); }
  const_iterator end() const { return trie_.end(); }
  // The entries of this collection, a run at a time, each with the entries
  // of o that sit in the same places (see hamt_detail::TrieZip).
  using zip_cursor = typename Trie::zip_cursor;
  zip_cursor zip(const TrieHandle& o) const { return trie_.zip(o.trie_); }
  void erase_inplace(const typename Trie::key_type& k) { trie_.erase(k); }

  // The pool this collection's new nodes come from (nullptr: the system
  // allocator); copies and results of insert and erase keep it.
  NodePool* pool() const
    requires(!std::is_same_v<Storage, TracedNodes>)
  {
    return trie_.pool();
  }
  void use_pool(NodePool* p)
    requires(!std::is_same_v<Storage, TracedNodes>)
  {
    trie_.use_pool(p);
  }
  // Traced collections (see Trie): the node space, the handing over to a
  // heap object, the marking from a pinned root, and every node.
  NodeSpace* space() const
    requires std::is_same_v<Storage, TracedNodes>
  {
    return trie_.space();
  }
  void hold_in_heap()
    requires std::is_same_v<Storage, TracedNodes>
  {
    trie_.hold_in_heap();
  }
  template <class F>
  static void visit_pinned(const NodeSpace::Header* h, uint16_t epoch, bool full, F&& f)
    requires std::is_same_v<Storage, TracedNodes>
  {
    Trie::visit_pinned(h, epoch, full, f);
  }
  template <class F>
  void for_each_node(F&& f) const
    requires std::is_same_v<Storage, TracedNodes>
  {
    trie_.for_each_node(f);
  }
  // Calls f(node header) for h, a pinned root, and every node below it.
  template <class F>
  static void nodes_below(const NodeSpace::Header* h, F&& f)
    requires std::is_same_v<Storage, TracedNodes>
  {
    Trie::nodes_below(h, f);
  }
  // The unmarked children of node h that a minor marking would miss (see
  // Trie::hidden_kids).
  static size_t hidden_kids(const NodeSpace::Header* h, uint16_t epoch)
    requires std::is_same_v<Storage, TracedNodes>
  {
    return Trie::hidden_kids(h, epoch);
  }

  // The elements of node h that refer to something though h is marked plain
  // (see Trie::false_plain).
  template <class F>
  static size_t false_plain(const NodeSpace::Header* h, F&& refers)
    requires std::is_same_v<Storage, TracedNodes>
  {
    return Trie::false_plain(h, refers);
  }

  // A collection's marking: calls f(element) for the elements of the nodes
  // that no marking of this epoch reached yet (see Trie::visit_new).
  template <class F>
  void visit_new(F&& f, bool revisit) const
    requires std::is_same_v<Storage, TracedNodes>
  {
    trie_.visit_new(f, revisit);
  }

 protected:
  TrieHandle() = default;
  explicit TrieHandle(Storage s) : trie_(std::move(s)) {}
  Trie trie_;
};

}  // namespace hamt_detail

template <class K, class V, class Hash, class Eq, class Storage = SystemNodes>
class PMap : public hamt_detail::TrieHandle<hamt_detail::Trie<std::pair<K, V>, K, hamt_detail::FirstOf<K, V>, Hash, Eq, Storage>> {
  using Entry = std::pair<K, V>;
  using Trie = hamt_detail::Trie<Entry, K, hamt_detail::FirstOf<K, V>, Hash, Eq, Storage>;
  using Base = hamt_detail::TrieHandle<Trie>;
  using Base::trie_;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = Entry;
  using typename Base::const_iterator;

  PMap() = default;
  explicit PMap(Storage s) : Base(std::move(s)) {}
  using Base::size;  // named in the body below (a dependent base)

  // The value stored under a key equal to k, or nullptr.
  const V* find(const K& k) const {
    const Entry* e = find_entry(k);
    return e ? &e->second : nullptr;
  }
  // The stored entry (key and value) whose key equals k, or nullptr.
  const Entry* find_entry(const K& k) const { return trie_.find(k); }
  // The first stored entry that accepts(entry) among those sharing the place
  // of hash h (see PSet::find_if).
  template <class Accepts>
  const Entry* find_if(uint64_t h, Accepts&& accepts) const {
    return trie_.find_if(h, accepts);
  }
  // The first stored entry that accepts among those whose hashes may share
  // the low `low_bits` bits of h (a multiple of 5; see PSet::find_if_prefix).
  template <class Accepts>
  const Entry* find_if_prefix(uint64_t h, unsigned low_bits, Accepts&& accepts) const {
    return trie_.find_if_prefix(h, low_bits, accepts);
  }
  bool contains(const K& k) const { return find_entry(k) != nullptr; }

  // A map with k bound to v; an entry with an equal key is replaced (key and value).
  PMap insert(K k, V v) const {
    PMap r = *this;
    r.insert_inplace(std::move(k), std::move(v));
    return r;
  }
  PMap erase(const K& k) const {
    PMap r = *this;
    r.erase_inplace(k);
    return r;
  }
  // plain: the key and value refer to nothing a collector traces (a hint
  // for traced nodes; see Trie::insert).
  void insert_inplace(K k, V v, bool plain = false) {
    trie_.insert(Entry(std::move(k), std::move(v)), true, plain);
  }
  // Fills this empty map (counted nodes only) with the entries as
  // insert_inplace of each in order would, a later equal key's entry
  // replacing the earlier one in its place, at a fraction of the cost: every
  // node made once. The entries kept are moved out of `entries`.
  void fill_inplace(std::vector<Entry>& entries) {
    trie_.fill(
        entries.size(), [&](size_t i) -> const K& { return entries[i].first; },
        [&](size_t i) { return std::move(entries[i]); }, true);
  }
  // The same of n entries whose keys and values live elsewhere: key_at(i)
  // the key of entry i, take(i) the entry to move in (asked only for the
  // entries kept).
  template <class KeyAt, class Take>
  void fill_inplace(size_t n, KeyAt&& key_at, Take&& take) {
    trie_.fill(n, key_at, take, true);
  }
  // The same, paying as it goes (see Trie::fill): false when pay said stop,
  // the map then holding only some of the entries, the others not taken.
  template <class KeyAt, class Take, class Pay>
  bool fill_paying(size_t n, KeyAt&& key_at, Take&& take, Pay&& pay) {
    return trie_.fill(n, key_at, take, true, pay);
  }
  // The same for a traced map; plain_at(i): entry i refers to nothing the
  // collector traces. Collection must be held off while it fills.
  template <class KeyAt, class Take, class PlainAt>
  void fill_inplace(size_t n, KeyAt&& key_at, Take&& take, PlainAt&& plain_at) {
    trie_.fill(n, key_at, take, true, plain_at);
  }
  // The same, paying as it goes: false when pay said stop.
  template <class KeyAt, class Take, class PlainAt, class Pay>
  bool fill_paying(size_t n, KeyAt&& key_at, Take&& take, PlainAt&& plain_at, Pay&& pay) {
    return trie_.fill(n, key_at, take, true, plain_at, pay);
  }


  // Same size, and every key of this map is found in o with a value that
  // veq(this value, o's value) accepts. Independent of insertion order; a map
  // holding a key unequal to itself equals no map.
  template <class VEq>
  bool equal_to(const PMap& o, VEq veq) const {
    if (size() != o.size()) return false;
    for (const Entry& e : *this) {
      const V* v = o.find(e.first);
      if (!v || !veq(e.second, *v)) return false;
    }
    return true;
  }
};

template <class K, class Hash, class Eq, class Storage = SystemNodes>
class PSet : public hamt_detail::TrieHandle<hamt_detail::Trie<K, K, hamt_detail::Itself<K>, Hash, Eq, Storage>> {
  using Trie = hamt_detail::Trie<K, K, hamt_detail::Itself<K>, Hash, Eq, Storage>;
  using Base = hamt_detail::TrieHandle<Trie>;
  using Base::trie_;

 public:
  using key_type = K;
  using value_type = K;
  using typename Base::const_iterator;

  PSet() = default;
  explicit PSet(Storage s) : Base(std::move(s)) {}
  using Base::size;  // named in the body below (a dependent base)

  // The stored element equal to k, or nullptr.
  const K* find(const K& k) const { return trie_.find(k); }
  // The first stored element that accepts(element) among those sharing the
  // place of hash h (Hash{}(k) for a key k): an element whose hash is h is
  // found when it accepts. A lookup by a wider equality than Eq, for a Hash
  // that gives elements equal by it one hash.
  template <class Accepts>
  const K* find_if(uint64_t h, Accepts&& accepts) const {
    return trie_.find_if(h, accepts);
  }
  // The first stored element that accepts among those whose hashes may
  // share the low `low_bits` bits of h (a multiple of 5): every element
  // whose hash has those bits is met, with few others. A lookup for a
  // Hash that gives the elements equal to a key a common prefix.
  template <class Accepts>
  const K* find_if_prefix(uint64_t h, unsigned low_bits, Accepts&& accepts) const {
    return trie_.find_if_prefix(h, low_bits, accepts);
  }
  bool contains(const K& k) const { return find(k) != nullptr; }

  // A set holding k; an equal element already present is kept as it is.
  PSet insert(K k) const {
    PSet r = *this;
    r.insert_inplace(std::move(k));
    return r;
  }
  PSet erase(const K& k) const {
    PSet r = *this;
    r.erase_inplace(k);
    return r;
  }
  void insert_inplace(K k, bool plain = false) { trie_.insert(std::move(k), false, plain); }
  // Fills this empty set (counted nodes only) with the keys as
  // insert_inplace of each in order would (an equal later key dropped), every
  // node made once. The keys kept are moved out of `keys`.
  void fill_inplace(std::vector<K>& keys) {
    trie_.fill(
        keys.size(), [&](size_t i) -> const K& { return keys[i]; }, [&](size_t i) { return std::move(keys[i]); },
        false);
  }
  // The same of n keys that live elsewhere (key_at(i), take(i) as for
  // maps), paying as it goes (see Trie::fill): false when pay said stop, the
  // set then holding only some of the keys, the others not taken.
  template <class KeyAt, class Take, class Pay>
  bool fill_paying(size_t n, KeyAt&& key_at, Take&& take, Pay&& pay) {
    return trie_.fill(n, key_at, take, false, pay);
  }
  // The same for a traced set; plain_at(i): key i refers to nothing the
  // collector traces. Collection must be held off while it fills.
  template <class Keys, class PlainAt>
  void fill_inplace(Keys& keys, PlainAt&& plain_at) {
    trie_.fill(
        keys.size(), [&](size_t i) -> const K& { return keys[i]; }, [&](size_t i) { return std::move(keys[i]); },
        false, plain_at);
  }
  // The same, paying as it goes: false when pay said stop.
  template <class Keys, class PlainAt, class Pay>
  bool fill_paying(Keys& keys, PlainAt&& plain_at, Pay&& pay) {
    return trie_.fill(
        keys.size(), [&](size_t i) -> const K& { return keys[i]; }, [&](size_t i) { return std::move(keys[i]); },
        false, plain_at, pay);
  }


  // Same size, and every element of this set is found in o. Independent of
  // insertion order; a set holding an element unequal to itself equals no set.
  bool equal_to(const PSet& o) const {
    if (size() != o.size()) return false;
    for (const K& k : *this)
      if (!o.contains(k)) return false;
    return true;
  }
};

}  // namespace qv
