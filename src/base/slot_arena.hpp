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
//
// The arena counts the occupied slots of each page, so that a walk over the
// objects passes over the pages that hold none (page_empty, walk_length):
// once a large structure is freed, walks cost what the objects left need,
// not the most the arena ever held. The storage of a page that stays empty
// goes back to the system (release_idle_pages, on Linux); it comes back,
// zeroed, when a slot there is used again. A page's versions stay, so that
// keys to its freed slots stay dead.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/huge_pages.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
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
  // What the arena knows of a page besides its slots. Kept apart from the
  // page, whose storage starts on a memory page of its own and goes back
  // whole (release).
  struct PageInfo {
    uint32_t live = 0;      // occupied slots
    uint8_t idle = 0;       // calls of release_idle_pages it stayed empty through
    bool released = false;  // its storage went back and no object came since
  };
  // A page's storage goes back once it has stayed empty through this many
  // calls of release_idle_pages: a page that a steady program uses every
  // other collection is not given back and faulted in again each time.
  static constexpr uint8_t kIdleCalls = 4;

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
    info_.swap(o.info_);
    std::swap(occupied_pages_, o.occupied_pages_);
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
    return place(std::forward<A>(args)...).key;
  }
  // The key of a newly stored object and the object.
  struct Placed {
    SlotKey key;
    T* object;
  };
  // As emplace, answering the object too.
  template <class... A>
  Placed place(A&&... args) {
    uint32_t i;
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
    } else {
      if (next_ >= pages_.size() * kPageSize) grow();
      i = next_++;
    }
    Page& p = page(i);
    T* o = new (p.ptr(i & kInPage)) T(std::forward<A>(args)...);
    uint32_t& v = p.versions[i & kInPage];
    ++v;  // even -> odd (a new slot starts at 0, so its first version is 1)
    ++count_;
    if (info_[i >> kPageBits].live++ == 0) [[unlikely]]
      page_filled(i >> kPageBits);
    return Placed{SlotKey{i, v}, o};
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

  // Whether the page of slot i holds no object. Precondition: i < slot_count().
  bool page_empty(uint32_t i) const { return info_[i >> kPageBits].live == 0; }
  // One past the last used slot of the page of slot i.
  uint32_t page_end(uint32_t i) const {
    const uint64_t end = (uint64_t{i >> kPageBits} + 1) << kPageBits;
    return end < next_ ? static_cast<uint32_t>(end) : next_;
  }
  // What a walk over the occupied slots that passes over the empty pages
  // visits: every used slot of the pages holding an object, and a look at
  // each page.
  uint64_t walk_length() const {
    uint64_t slots = uint64_t{occupied_pages_} << kPageBits;
    const uint64_t room = uint64_t{pages_.size()} << kPageBits;
    if (!info_.empty() && info_.back().live != 0) slots -= room - next_;  // the last page's unused slots
    return slots + pages_.size();
  }
  // Gives back to the system the storage of every page that has held no
  // object through kIdleCalls calls, this one included. The page stays: a
  // slot used there again gets fresh zeroed memory. Answers the number of
  // pages given back.
  size_t release_idle_pages() {
    size_t n = 0;
    for (size_t p = 0; p < info_.size(); ++p) {
      PageInfo& in = info_[p];
      if (in.live != 0 || in.released || ++in.idle < kIdleCalls) continue;
      in.released = release(*pages_[p]);
      n += in.released;
    }
    return n;
  }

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
    if (--info_[i >> kPageBits].live == 0) --occupied_pages_;
  }

  // Frees each object in slots [from, to), which lie in one page, for which
  // dead(key, object) answers true; dead sees the object before it is
  // freed. Answers the number freed. The page is found once and its count
  // is set once: a sweep pays for what it looks at, not for the bookkeeping.
  template <class F>
  uint32_t free_if(uint32_t from, uint32_t to, F&& dead) {
    Page& p = page(from);
    PageInfo& in = info_[from >> kPageBits];
    uint32_t n = 0;
    for (uint32_t i = from; i < to; ++i) {
      uint32_t& v = p.versions[i & kInPage];
      if (!(v & 1)) continue;
      T* o = p.ptr(i & kInPage);
      if (!dead(SlotKey{i, v}, *o)) continue;
      o->~T();
      if (++v != 0) free_.push_back(i);  // retired at wrap, as in free_slot
      ++n;
    }
    count_ -= n;
    if (n != 0 && (in.live -= n) == 0) --occupied_pages_;
    return n;
  }

  // Calls f(key, object) for every occupied slot in index order.
  template <class F>
  void for_each(F&& f) {
    each_occupied([&](uint32_t i) { f(SlotKey{i, version(i)}, *object(i)); });
  }
  template <class F>
  void for_each(F&& f) const {
    each_occupied([&](uint32_t i) { f(SlotKey{i, version(i)}, *object(i)); });
  }

  // Frees every object. The slots and their versions are kept, so keys
  // handed out before stay dead even when their slots are reused.
  void clear() {
    each_occupied([&](uint32_t i) { free_slot(i); });
  }

 private:
  Page& page(uint32_t i) { return *pages_[i >> kPageBits]; }
  const Page& page(uint32_t i) const { return *pages_[i >> kPageBits]; }
  uint32_t& version(uint32_t i) { return page(i).versions[i & kInPage]; }
  uint32_t version(uint32_t i) const { return page(i).versions[i & kInPage]; }
  T* object(uint32_t i) { return page(i).ptr(i & kInPage); }
  const T* object(uint32_t i) const { return page(i).ptr(i & kInPage); }
  // Calls f(i) for every occupied slot i in index order, passing over the
  // empty pages; f may free slot i.
  template <class F>
  void each_occupied(F&& f) const {
    for (uint32_t i = 1; i < next_; i = page_end(i)) {
      if (page_empty(i)) continue;
      for (uint32_t j = i, end = page_end(i); j < end; ++j)
        if (version(j) & 1) f(j);
    }
  }
  // A page that held no object holds one now.
  [[gnu::noinline]] void page_filled(uint32_t pg) {
    ++occupied_pages_;
    info_[pg].idle = 0;
    info_[pg].released = false;
  }
  // Only the versions are set; the storage stays uninitialised until an
  // object is placed in it.
  void grow() {
    pages_.reserve(pages_.size() + 1);
    info_.reserve(info_.size() + 1);
    if (block_room_ == 0) new_block();
    info_.emplace_back();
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
    std::unique_ptr<void, FreeBytes> block(large ? allocate_huge_block(bytes) : std::aligned_alloc(align, bytes));
    if (!block) throw std::bad_alloc();
    blocks_.push_back(std::move(block));
    block_next_ = static_cast<unsigned char*>(blocks_.back().get());
    block_room_ = large ? kBlockPages : 1;
  }
  void destroy_all() {
    each_occupied([&](uint32_t i) { object(i)->~T(); });
  }
  // Gives the storage of an empty page back to the system: the whole memory
  // pages inside it (the versions before it stay). False when nothing went
  // back.
  static bool release([[maybe_unused]] Page& p) {
#if defined(__linux__) && defined(MADV_DONTNEED)
    static const auto os_page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(p.storage);
    const uintptr_t first = (begin + os_page - 1) / os_page * os_page;
    const uintptr_t last = (begin + sizeof(p.storage)) / os_page * os_page;
    return first < last && madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0;
#else
    return false;
#endif
  }

  std::vector<Page*> pages_;     // in blocks_
  std::vector<PageInfo> info_;   // one a page
  uint32_t occupied_pages_ = 0;  // pages holding an object
  std::vector<std::unique_ptr<void, FreeBytes>> blocks_;
  unsigned char* block_next_ = nullptr;  // where the next page goes
  size_t block_room_ = 0;                // pages that still fit there
  std::vector<uint32_t> free_;
  uint32_t next_ = 1;
  size_t count_ = 0;
};

}  // namespace qv
