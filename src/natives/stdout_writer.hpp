// LineWriter: a line-buffered writer on one file descriptor, and the one
// writer of the process's standard output (file descriptor 1), which the
// printing natives, the console handler and the tools share so that their
// output comes out in order. It bypasses the C and C++ streams.
//
// Text stays in the buffer until a line feed is written or the buffer fills.
// Writes are retried after EINTR and after partial writes (and wait for a
// non-blocking descriptor to become writable). A failed write reports the
// system's error; the unwritten text is dropped. Writing to a closed pipe
// fails with EPIPE instead of ending the process: SIGPIPE is blocked in the
// writing thread for the duration of the write, and the one the write raised
// is taken back before the thread's signal mask is restored, so neither the
// process's signal dispositions nor other threads are touched.
#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qv {

// A failed write: the errno value.
struct WriteError {
  int code = 0;
  // "cannot write to standard output: " and the system's text of the code.
  std::string message() const;
};

class LineWriter {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  explicit LineWriter(int fd, size_t capacity = kDefaultCapacity);
  // Flushes; a failure is dropped, as there is nobody left to report it to.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Appends text, then writes the buffer out when the text holds a line feed
  // or the buffer is full. Safe to call from several threads.
  Result<void, WriteError> write(std::string_view text);
  // Writes out whatever the buffer holds.
  Result<void, WriteError> flush();

 private:
  Result<void, WriteError> flush_locked();

  int fd_;
  size_t capacity_;
  std::string buffer_;
  std::mutex mutex_;
};

// The writer of file descriptor 1, made on first use and flushed when the
// process exits normally.
LineWriter& standard_output();

}  // namespace qv
