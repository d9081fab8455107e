// PMap<K, V, Hash, Eq> and PSet<K, Hash, Eq>: persistent hash maps and sets.
// Hash is a default-constructible functor giving a uint64_t; Eq a functor
// giving bool. Copies are O(1); insert and erase return new collections and
// leave the receiver unchanged; the *_inplace forms replace the receiver's own
// value. Iteration order is unspecified and must not be relied on.
// Keys that are not equal to themselves (NaN) are allowed: each insertion adds
// an entry that no lookup finds again.
//
// NOTE: provisional implementation (a shared vector of entries with linear
// lookup); the interface is final.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

template <class K, class V, class Hash, class Eq>
class PMap {
  using Entry = std::pair<K, V>;
  using Rep = std::vector<Entry>;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = Entry;
  using const_iterator = typename Rep::const_iterator;

  size_t size() const { return rep_ ? rep_->size() : 0; }
  bool empty() const { return size() == 0; }

  // The value stored under a key equal to k, or nullptr.
  const V* find(const K& k) const {
    const Entry* e = find_entry(k);
    return e ? &e->second : nullptr;
  }
  // The stored entry (key and value) whose key equals k, or nullptr.
  const Entry* find_entry(const K& k) const {
    if (!rep_) return nullptr;
    for (const auto& e : *rep_)
      if (Eq()(e.first, k)) return &e;
    return nullptr;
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
  void insert_inplace(K k, V v) {
    own();
    for (auto& e : *rep_)
      if (Eq()(e.first, k)) {
        e = Entry(std::move(k), std::move(v));
        return;
      }
    rep_->emplace_back(std::move(k), std::move(v));
  }
  void erase_inplace(const K& k) {
    if (!contains(k)) return;
    own();
    for (auto it = rep_->begin(); it != rep_->end(); ++it)
      if (Eq()(it->first, k)) {
        rep_->erase(it);
        return;
      }
  }

  const_iterator begin() const { return rep_ ? rep_->cbegin() : empty_rep().cbegin(); }
  const_iterator end() const { return rep_ ? rep_->cend() : empty_rep().cend(); }

 private:
  static const Rep& empty_rep() {
    static const Rep e;
    return e;
  }
  void own() {
    if (!rep_) rep_ = std::make_shared<Rep>();
    else if (rep_.use_count() > 1) rep_ = std::make_shared<Rep>(*rep_);
  }
  std::shared_ptr<Rep> rep_;
};

template <class K, class Hash, class Eq>
class PSet {
  using Rep = std::vector<K>;

 public:
  using key_type = K;
  using value_type = K;
  using const_iterator = typename Rep::const_iterator;

  size_t size() const { return rep_ ? rep_->size() : 0; }
  bool empty() const { return size() == 0; }

  // The stored element equal to k, or nullptr.
  const K* find(const K& k) const {
    if (!rep_) return nullptr;
    for (const auto& e : *rep_)
      if (Eq()(e, k)) return &e;
    return nullptr;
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
  void insert_inplace(K k) {
    if (contains(k)) return;
    own();
    rep_->push_back(std::move(k));
  }
  void erase_inplace(const K& k) {
    if (!contains(k)) return;
    own();
    for (auto it = rep_->begin(); it != rep_->end(); ++it)
      if (Eq()(*it, k)) {
        rep_->erase(it);
        return;
      }
  }

  const_iterator begin() const { return rep_ ? rep_->cbegin() : empty_rep().cbegin(); }
  const_iterator end() const { return rep_ ? rep_->cend() : empty_rep().cend(); }

 private:
  static const Rep& empty_rep() {
    static const Rep e;
    return e;
  }
  void own() {
    if (!rep_) rep_ = std::make_shared<Rep>();
    else if (rep_.use_count() > 1) rep_ = std::make_shared<Rep>(*rep_);
  }
  std::shared_ptr<Rep> rep_;
};

}  // namespace qv
