// Interner: maps each distinct string to a non-zero 32-bit id and back.
// Ids are handed out from 1 in order of first interning; texts stay valid
// (and their string_views stable) for the interner's life.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

class Interner {
 public:
  using Id = uint32_t;

  Interner() = default;
  // The index holds views into texts_: a copy would point into the
  // original's strings, so copying is not allowed. Moving keeps the strings
  // where they are.
  Interner(const Interner&) = delete;
  Interner& operator=(const Interner&) = delete;
  Interner(Interner&&) = default;
  Interner& operator=(Interner&&) = default;

  // The id of s, adding it when it is new.
  Id intern(std::string_view s) {
    if (auto it = index_.find(s); it != index_.end()) return it->second;
    texts_.emplace_back(s);
    Id id = static_cast<Id>(texts_.size());
    index_.emplace(std::string_view(texts_.back()), id);
    return id;
  }
  // The id of s without adding it.
  std::optional<Id> lookup(std::string_view s) const {
    if (auto it = index_.find(s); it != index_.end()) return it->second;
    return std::nullopt;
  }
  // The text of an id; the empty text for 0 or an id never handed out.
  std::string_view text(Id id) const {
    if (id == 0 || id > texts_.size()) return {};
    return texts_[id - 1];
  }
  bool contains(Id id) const { return id != 0 && id <= texts_.size(); }
  size_t size() const { return texts_.size(); }

 private:
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, Id> index_;
};

}  // namespace qv
