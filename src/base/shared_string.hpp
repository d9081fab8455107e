// SharedString: an immutable byte string (UTF-8 by convention, NUL allowed)
// whose copies and substrings share one reference-counted buffer.
// The count is not atomic: a string and its copies belong to one thread.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

class SharedString {
 public:
  SharedString() = default;
  SharedString(std::string_view s) : SharedString(Buffer::make(s), 0, s.size()) {}  // NOLINT
  SharedString(const char* s) : SharedString(std::string_view(s)) {}              // NOLINT
  SharedString(const std::string& s) : SharedString(std::string_view(s)) {}       // NOLINT

  SharedString(const SharedString& o) : buf_(o.buf_), off_(o.off_), len_(o.len_) { retain(); }
  SharedString(SharedString&& o) noexcept : buf_(o.buf_), off_(o.off_), len_(o.len_) {
    o.buf_ = nullptr;
    o.off_ = o.len_ = 0;
  }
  SharedString& operator=(SharedString o) noexcept {
    swap(o);
    return *this;
  }
  ~SharedString() { release(); }

  void swap(SharedString& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(off_, o.off_);
    std::swap(len_, o.len_);
  }

  std::string_view view() const { return buf_ ? std::string_view(buf_->bytes + off_, len_) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const { return view().data(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  // Bytes [pos, pos+n) clamped to the string; shares the buffer.
  SharedString substr(size_t pos, size_t n = std::string_view::npos) const {
    if (pos > len_) pos = len_;
    if (n > len_ - pos) n = len_ - pos;
    SharedString r;
    r.buf_ = buf_;
    r.off_ = off_ + pos;
    r.len_ = n;
    r.retain();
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
    static Buffer* make(std::string_view s) {
      void* mem = ::operator new(offsetof(Buffer, bytes) + s.size() + 1);
      auto* b = static_cast<Buffer*>(mem);
      b->refs = 1;
      if (!s.empty()) std::memcpy(b->bytes, s.data(), s.size());
      b->bytes[s.size()] = '\0';
      return b;
    }
  };
  SharedString(Buffer* b, size_t off, size_t len) : buf_(b), off_(off), len_(len) {}
  void retain() {
    if (buf_) ++buf_->refs;
  }
  void release() {
    if (buf_ && --buf_->refs == 0) free_buffer(buf_);
  }
  // Out of line: inlined, GCC 12 mistakes the freed buffer for one still in use.
  [[gnu::noinline]] static void free_buffer(Buffer* b) { ::operator delete(b); }

  Buffer* buf_ = nullptr;
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace qv

template <>
struct std::hash<qv::SharedString> {
  size_t operator()(const qv::SharedString& s) const noexcept { return std::hash<std::string_view>()(s.view()); }
};
