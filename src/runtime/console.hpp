// The default host handler of the console effect, and the process's one
// reader of standard input (file descriptor 0) through which it reads lines.
//
// "print" writes its first argument, a string as its text and any other value
// in its readable form, "println" the same and a line feed (a line feed alone
// without an argument), both through the line-buffered writer that the
// printing natives share; neither reports a failed write.
// "read-line" resumes with the next line of input without its line end, or
// the empty string at the end of input, on a read error or for a line that
// is not valid UTF-8. Every operation resumes; other operations with nil.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "natives/stdout_writer.hpp"
#include "vm/vm.hpp"

namespace qv {

// LineReader: buffered lines of one file descriptor. Safe to call from
// several threads.
class LineReader {
 public:
  static constexpr size_t kChunk = 65536;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its "\n" or "\r\n"; a last line without a line
  // feed is given whole. Nothing at the end of input, or on a read error
  // (the partial line read so far is dropped).
  std::optional<std::string> read_line();

 private:
  enum class Fill : uint8_t { Data, End, Error };
  // Appends what one read gives, retrying after interruptions (and waiting
  // for a non-blocking descriptor to become readable).
  Fill fill();

  int fd_;
  std::string buffer_;
  size_t pos_ = 0;  // start of the unread text in buffer_
  std::mutex mutex_;
};

// The reader of file descriptor 0, made on first use.
LineReader& standard_input();

// The console handler writing to `out` and reading from `in`, which must
// outlive it.
HostHandler console_handler(LineWriter& out = standard_output(), LineReader& in = standard_input());

}  // namespace qv
