#include "embed/console_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/text.hpp"
#include "natives/stdout_writer.hpp"

namespace qv::embed {
namespace {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    text::Decoded d = text::decode_utf8(s, i);
    if (d.cp == 0xFFFD && d.len == 1) return false;  // an invalid or truncated sequence
    i += d.len;
  }
  return true;
}

// The process-wide buffer of standard input: bytes read past the line handed
// out wait here for the next call, whichever engine or thread makes it.
class StdinBuffer {
 public:
  std::string next_line() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      if (at_end_) return take(buf_.size(), buf_.size());
      if (!fill()) {
        buf_.clear();
        return {};
      }
    }
    return take(nl, nl + 1);
  }

 private:
  // Reads more bytes; false on a read error (the end of input is not one).
  bool fill() {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) {
        at_end_ = true;
        return true;
      }
      if (errno != EINTR) return false;
    }
  }

  // The first `len` bytes as a line (without a trailing '\r'), `consumed`
  // bytes removed from the buffer.
  std::string take(size_t len, size_t consumed) {
    std::string line = buf_.substr(0, len);
    buf_.erase(0, consumed);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!valid_utf8(line)) return {};
    return line;
  }

  std::mutex mutex_;
  std::string buf_;
  bool at_end_ = false;
};

}  // namespace

// Through the process's one writer of standard output, which the printing
// natives share, so that everything comes out in order.
void write_stdout(std::string_view text) {
  if (standard_output().write(text)) (void)standard_output().flush();
}

std::string read_stdin_line() {
  static StdinBuffer buffer;
  return buffer.next_line();
}

}  // namespace qv::embed
