// SharedString: an immutable byte string (UTF-8 by convention, NUL allowed)
// whose copies and substrings share one reference-counted buffer; short
// strings hold their bytes themselves.
// The count is not atomic: a string and its copies belong to one thread.
#pragma once
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class SharedString {
 public:
  // Strings of up to kInlineBytes bytes keep their bytes in the string
  // itself (NUL-terminated like a buffer's), without a buffer of their own:
  // 15 bytes on 64-bit machines, 7 on 32-bit ones. Their views point into
  // the string, so they last as long as the string stays where it is.
  static constexpr size_t kInlineBytes = sizeof(void*) + sizeof(size_t) - 1;

  SharedString() = default;
  SharedString(std::string_view s) { init(s); }                         // NOLINT
  SharedString(const char* s) : SharedString(std::string_view(s)) {}    // NOLINT
  SharedString(const std::string& s) : SharedString(std::string_view(s)) {}  // NOLINT

  SharedString(const SharedString& o) : rep_(o.rep_), len_(o.len_) { retain(); }
  SharedString(SharedString&& o) noexcept : rep_(o.rep_), len_(o.len_) { o.clear_moved(); }
  SharedString& operator=(SharedString o) noexcept {
    swap(o);
    return *this;
  }
  ~SharedString() {
    release();
    scribble();
  }

  void swap(SharedString& o) noexcept {
    std::swap(rep_, o.rep_);
    std::swap(len_, o.len_);
  }

  std::string_view view() const {
    if (len_ & kInline) return std::string_view(rep_.near, len_ & ~kInline);
    return rep_.far.buf ? std::string_view(rep_.far.buf->bytes + rep_.far.off, len_) : std::string_view();
  }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const { return view().data(); }
  size_t size() const { return len_ & ~kInline; }
  bool empty() const { return size() == 0; }

  // Bytes [pos, pos+n) clamped to the string; shares the buffer, except
  // that a short piece keeps its bytes itself.
  SharedString substr(size_t pos, size_t n = std::string_view::npos) const {
    size_t len = size();
    if (pos > len) pos = len;
    if (n > len - pos) n = len - pos;
    if (n <= kInlineBytes) return SharedString(view().substr(pos, n));
    SharedString r;
    r.rep_.far.buf = rep_.far.buf;
    r.rep_.far.off = rep_.far.off + pos;
    r.len_ = n;
    r.retain();
    return r;
  }

  // A copy of s made a piece of at most `piece` bytes at a time (a long
  // copy is mostly the first writes to fresh memory): after each piece,
  // go_on() answers whether to go on. When it says stop, the partial copy
  // is dropped and the answer is empty.
  template <class GoOn>
  static std::optional<SharedString> copied_in_pieces(std::string_view s, size_t piece, GoOn go_on) {
    if (s.size() <= kInlineBytes) return SharedString(s);
    SharedString r;
    r.rep_.far.buf = Buffer::make(s.size());
    r.len_ = s.size();
    for (size_t pos = 0; pos < s.size(); pos += piece) {
      std::memcpy(r.rep_.far.buf->bytes + pos, s.data() + pos, std::min(piece, s.size() - pos));
      if (!go_on()) return std::nullopt;
    }
    return r;
  }

  // Byte-wise comparison with anything that converts to a string_view
  // (another SharedString, std::string, a string literal), in either order.
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  friend bool operator==(const SharedString& a, const S& b) {
    return a.view() == std::string_view(b);
  }
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  friend auto operator<=>(const SharedString& a, const S& b) {
    return a.view() <=> std::string_view(b);
  }

 private:
  struct Buffer {
    size_t refs;
    char bytes[1];
    // A buffer of n bytes, the bytes themselves not yet written.
    static Buffer* make(size_t n) {
      void* mem = ::operator new(offsetof(Buffer, bytes) + n + 1);
      auto* b = static_cast<Buffer*>(mem);
      b->refs = 1;
      b->bytes[n] = '\0';
      return b;
    }
    static Buffer* make(std::string_view s) {
      Buffer* b = make(s.size());
      if (!s.empty()) std::memcpy(b->bytes, s.data(), s.size());
      return b;
    }
  };
  // The top bit of len_: the bytes are in rep_.near.
  static constexpr size_t kInline = ~(~size_t{0} >> 1);

  void init(std::string_view s) {
    if (s.size() <= kInlineBytes) {
      if (!s.empty()) std::memcpy(rep_.near, s.data(), s.size());
      rep_.near[s.size()] = '\0';
      len_ = s.size() | kInline;
      return;
    }
    rep_.far.buf = Buffer::make(s);
    rep_.far.off = 0;
    len_ = s.size();
  }
  // A moved-from string is empty.
  void clear_moved() {
    scribble();
    len_ = kInline;
  }
  // A view must not outlive the string whose bytes it shows: the sanitizer
  // build overwrites the inline bytes of a string that goes or is moved
  // from, so that a view kept too long reads garbage in the tests.
  void scribble() {
#if defined(__SANITIZE_ADDRESS__)
    if (len_ & kInline) std::memset(rep_.near, 0xDD, sizeof rep_.near);
#endif
  }
  bool far() const { return !(len_ & kInline) && rep_.far.buf; }
  void retain() {
    if (far()) ++rep_.far.buf->refs;
  }
  void release() {
    if (far() && --rep_.far.buf->refs == 0) free_buffer(rep_.far.buf);
  }
  // Out of line: inlined, GCC 12 mistakes the freed buffer for one still in use.
  [[gnu::noinline]] static void free_buffer(Buffer* b) { ::operator delete(b); }

  union Rep {
    struct {
      Buffer* buf;
      size_t off;
    } far;
    char near[kInlineBytes + 1];
  };
  Rep rep_{.far = {nullptr, 0}};
  size_t len_ = 0;
};

}  // namespace qv

template <>
struct std::hash<qv::SharedString> {
  size_t operator()(const qv::SharedString& s) const noexcept { return std::hash<std::string_view>()(s.view()); }
};
