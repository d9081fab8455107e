// SlotArena<T>: objects in numbered slots, reached through generation-tagged
// keys. Slot 0 is reserved and never holds an object. A slot's version is odd
// while it holds an object and even once the object is freed, so a key to a
// freed (or freed and reused) slot no longer resolves. Freed slots are reused
// most recently freed first. Objects never move: a pointer from get() stays
// valid until that object is removed.
//
// A page keeps its slots' versions in one array and their objects in
// another, which starts on a cache line: a 64-byte object then fills exactly
// one line, and a lookup reads its version from a line that the versions of
// neighbouring slots share.
//
// Pages come one at a time while the arena is small; a large arena gets
// them in 2 MiB blocks, aligned to that and offered to the kernel for huge
// pages (on Linux), so that walks over many objects miss the TLB far less
// often.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

  static constexpr uint32_t kInPage = kPageSize - 1;
  static constexpr size_t kCacheLine = 64;
  static constexpr size_t kObjectAlign = alignof(T) > kCacheLine ? alignof(T) : kCacheLine;

  struct Page {
    uint32_t versions[kPageSize] = {};  // odd: occupied
    alignas(kObjectAlign) unsigned char storage[kPageSize * sizeof(T)];
    T* ptr(uint32_t j) { return std::launder(reinterpret_cast<T*>(storage + j * sizeof(T))); }
    const T* ptr(uint32_t j) const { return std::launder(reinterpret_cast<const T*>(storage + j * sizeof(T))); }
  };
  static_assert(std::is_trivially_destructible_v<Page>);

  // Pages made one at a time before the arena takes blocks.
  static constexpr size_t kSinglePages = 8;
  static constexpr size_t kBlockBytes = size_t{1} << 21;
  static constexpr size_t kBlockPages = sizeof(Page) < kBlockBytes ? kBlockBytes / sizeof(Page) : 1;
  struct FreeBytes {
    void operator()(void* p) const { std::free(p); }
  };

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
    blocks_.swap(o.blocks_);
    std::swap(block_next_, o.block_next_);
    std::swap(block_room_, o.block_room_);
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
    Page& p = page(i);
    new (p.ptr(i & kInPage)) T(std::forward<A>(args)...);
    uint32_t& v = p.versions[i & kInPage];
    ++v;  // even -> odd (a new slot starts at 0, so its first version is 1)
    ++count_;
    return SlotKey{i, v};
  }

  T* get(SlotKey k) {
    if (k.index == 0 || k.index >= next_) return nullptr;
    Page& p = page(k.index);
    const uint32_t v = p.versions[k.index & kInPage];
    return v == k.version && (v & 1) ? p.ptr(k.index & kInPage) : nullptr;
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
    const uint32_t v = version(i);
    return (v & 1) ? SlotKey{i, v} : SlotKey{};
  }
  T* at(uint32_t i) { return key_at(i).version ? object(i) : nullptr; }
  const T* at(uint32_t i) const { return key_at(i).version ? object(i) : nullptr; }
  // Frees the object in slot i. Precondition: slot i is occupied.
  void free_slot(uint32_t i) {
    object(i)->~T();
    // odd -> even. A slot whose version would wrap to 0 is retired rather
    // than reused, so that no old key can ever match it again.
    if (++version(i) != 0) free_.push_back(i);
    --count_;
  }

  // Calls f(key, object) for every occupied slot in index order.
  template <class F>
  void for_each(F&& f) {
    for (uint32_t i = 1; i < next_; ++i) {
      const uint32_t v = version(i);
      if (v & 1) f(SlotKey{i, v}, *object(i));
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (uint32_t i = 1; i < next_; ++i) {
      const uint32_t v = version(i);
      if (v & 1) f(SlotKey{i, v}, *object(i));
    }
  }

  // Frees every object. The slots and their versions are kept, so keys
  // handed out before stay dead even when their slots are reused.
  void clear() {
    for (uint32_t i = 1; i < next_; ++i) {
      if (version(i) & 1) free_slot(i);
    }
  }

 private:
  Page& page(uint32_t i) { return *pages_[i >> kPageBits]; }
  const Page& page(uint32_t i) const { return *pages_[i >> kPageBits]; }
  uint32_t& version(uint32_t i) { return page(i).versions[i & kInPage]; }
  uint32_t version(uint32_t i) const { return page(i).versions[i & kInPage]; }
  T* object(uint32_t i) { return page(i).ptr(i & kInPage); }
  const T* object(uint32_t i) const { return page(i).ptr(i & kInPage); }
  // Only the versions are set; the storage stays uninitialised until an
  // object is placed in it.
  void grow() {
    pages_.reserve(pages_.size() + 1);
    if (block_room_ == 0) new_block();
    pages_.push_back(new (block_next_) Page);
    block_next_ += sizeof(Page);
    --block_room_;
  }
  // Room for the next pages: one page while the arena is small, else a
  // whole block.
  void new_block() {
    const bool large = pages_.size() >= kSinglePages && kBlockPages > 1;
    const size_t align = large ? kBlockBytes : alignof(Page);
    const size_t bytes = large ? kBlockBytes : (sizeof(Page) + align - 1) / align * align;
    std::unique_ptr<void, FreeBytes> block(std::aligned_alloc(align, bytes));
    if (!block) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (large) madvise(block.get(), bytes, MADV_HUGEPAGE);  // advice only: failure is harmless
#endif
    blocks_.push_back(std::move(block));
    block_next_ = static_cast<unsigned char*>(blocks_.back().get());
    block_room_ = large ? kBlockPages : 1;
  }
  void destroy_all() {
    for (uint32_t i = 1; i < next_; ++i)
      if (version(i) & 1) object(i)->~T();
  }

  std::vector<Page*> pages_;  // in blocks_
  std::vector<std::unique_ptr<void, FreeBytes>> blocks_;
  unsigned char* block_next_ = nullptr;  // where the next page goes
  size_t block_room_ = 0;                // pages that still fit there
  std::vector<uint32_t> free_;
  uint32_t next_ = 1;
  size_t count_ = 0;
};

}  // namespace qv
