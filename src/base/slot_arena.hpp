// SlotArena<T>: objects in numbered slots, reached through generation-tagged
// keys. Slot 0 is reserved and never holds an object. A slot's version is odd
// while it holds an object and even once the object is freed, so a key to a
// freed (or freed and reused) slot no longer resolves. Freed slots are reused
// most recently freed first. Objects never move: a pointer from get() stays
// valid until that object is removed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qv {

struct SlotKey {
  uint32_t index = 0;
  uint32_t version = 0;  // 0 means "no key"
  friend bool operator==(const SlotKey&, const SlotKey&) = default;
};

template <class T>
class SlotArena {
  static constexpr uint32_t kPageBits = 10;
  static constexpr uint32_t kPageSize = 1u << kPageBits;

  struct Slot {
    uint32_t version = 0;  // odd: occupied
    alignas(T) unsigned char storage[sizeof(T)];
    T* ptr() { return std::launder(reinterpret_cast<T*>(storage)); }
    const T* ptr() const { return std::launder(reinterpret_cast<const T*>(storage)); }
  };
  using Page = std::unique_ptr<Slot[]>;

 public:
  SlotArena() = default;
  SlotArena(const SlotArena&) = delete;
  SlotArena& operator=(const SlotArena&) = delete;
  SlotArena(SlotArena&& o) noexcept { swap(o); }
  SlotArena& operator=(SlotArena&& o) noexcept {
    if (this != &o) {
      SlotArena old(std::move(o));
      swap(old);
    }
    return *this;
  }
  ~SlotArena() { destroy_all(); }

  void swap(SlotArena& o) noexcept {
    pages_.swap(o.pages_);
    free_.swap(o.free_);
    std::swap(next_, o.next_);
    std::swap(count_, o.count_);
  }

  // Stores x in the most recently freed slot, else in a new slot.
  SlotKey insert(T x) { return emplace(std::move(x)); }
  // Stores a T made of args in place, in the slot insert would take.
  template <class... A>
  SlotKey emplace(A&&... args) {
    uint32_t i;
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
    } else {
      if (next_ >= pages_.size() * kPageSize) grow();
      i = next_++;
    }
    Slot& s = slot(i);
    new (s.storage) T(std::forward<A>(args)...);
    ++s.version;  // even -> odd (a new slot starts at 0, so its first version is 1)
    ++count_;
    return SlotKey{i, s.version};
  }

  T* get(SlotKey k) {
    if (k.index == 0 || k.index >= next_) return nullptr;
    Slot& s = slot(k.index);
    return s.version == k.version && (s.version & 1) ? s.ptr() : nullptr;
  }
  const T* get(SlotKey k) const { return const_cast<SlotArena*>(this)->get(k); }

  // Frees the object of a live key; false when the key does not resolve.
  bool remove(SlotKey k) {
    if (!get(k)) return false;
    free_slot(k.index);
    return true;
  }

  // Number of occupied slots.
  size_t size() const { return count_; }
  // One past the highest slot index ever used.
  uint32_t slot_count() const { return next_; }

  // The key of slot i if it is occupied, else a key with version 0.
  SlotKey key_at(uint32_t i) const {
    if (i == 0 || i >= next_) return {};
    const Slot& s = slot(i);
    return (s.version & 1) ? SlotKey{i, s.version} : SlotKey{};
  }
  T* at(uint32_t i) { return key_at(i).version ? slot(i).ptr() : nullptr; }
  const T* at(uint32_t i) const { return key_at(i).version ? slot(i).ptr() : nullptr; }
  // Frees the object in slot i. Precondition: slot i is occupied.
  void free_slot(uint32_t i) {
    Slot& s = slot(i);
    s.ptr()->~T();
    // odd -> even. A slot whose version would wrap to 0 is retired rather
    // than reused, so that no old key can ever match it again.
    if (++s.version != 0) free_.push_back(i);
    --count_;
  }

  // Calls f(key, object) for every occupied slot in index order.
  template <class F>
  void for_each(F&& f) {
    for (uint32_t i = 1; i < next_; ++i) {
      Slot& s = slot(i);
      if (s.version & 1) f(SlotKey{i, s.version}, *s.ptr());
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (uint32_t i = 1; i < next_; ++i) {
      const Slot& s = slot(i);
      if (s.version & 1) f(SlotKey{i, s.version}, *s.ptr());
    }
  }

  // Frees every object. The slots and their versions are kept, so keys
  // handed out before stay dead even when their slots are reused.
  void clear() {
    for (uint32_t i = 1; i < next_; ++i) {
      if (slot(i).version & 1) free_slot(i);
    }
  }

 private:
  Slot& slot(uint32_t i) { return pages_[i >> kPageBits][i & (kPageSize - 1)]; }
  const Slot& slot(uint32_t i) const { return pages_[i >> kPageBits][i & (kPageSize - 1)]; }
  // Only the versions are set; the storage stays uninitialised until an
  // object is placed in it.
  void grow() { pages_.push_back(std::make_unique_for_overwrite<Slot[]>(kPageSize)); }
  void destroy_all() {
    for (uint32_t i = 1; i < next_; ++i) {
      Slot& s = slot(i);
      if (s.version & 1) s.ptr()->~T();
    }
  }

  std::vector<Page> pages_;
  std::vector<uint32_t> free_;
  uint32_t next_ = 1;
  size_t count_ = 0;
};

}  // namespace qv
