#include "natives/stdout_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace qv {

namespace {

// Largest byte count handed to one write call (well within ssize_t on every
// target).
constexpr size_t kMaxChunk = size_t{1} << 30;

// Blocks SIGPIPE in the calling thread while it lives. A write to a closed
// pipe then leaves SIGPIPE pending for the thread instead of ending the
// process; discard() takes that signal back unless one was pending before.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void discard() {
    if (was_pending_) return;
    const timespec no_wait{0, 0};
    int r;
    do {
      r = sigtimedwait(&pipe_set_, nullptr, &no_wait);
    } while (r < 0 && errno == EINTR);
  }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// Waits until fd accepts more bytes (for a non-blocking descriptor).
Result<void, WriteError> wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return fail(WriteError{errno});
  }
  return {};
}

// Writes all n bytes, retrying after interruptions and partial writes.
Result<void, WriteError> write_all(int fd, const char* p, size_t n) {
  SigpipeBlock block;
  while (n > 0) {
    ssize_t w = ::write(fd, p, std::min(n, kMaxChunk));
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    int err = w == 0 ? EIO : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto r = wait_writable(fd); !r) return r;
      continue;
    }
    if (err == EPIPE) block.discard();
    return fail(WriteError{err});
  }
  return {};
}

}  // namespace

std::string WriteError::message() const {
  return "cannot write to standard output: " + std::string(std::strerror(code));
}

LineWriter::LineWriter(int fd, size_t capacity) : fd_(fd), capacity_(capacity) { buffer_.reserve(capacity); }

LineWriter::~LineWriter() { (void)flush(); }

Result<void, WriteError> LineWriter::write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (text.size() > capacity_ - std::min(capacity_, buffer_.size())) {
    // It does not fit: out with what is buffered, and a text as large as the
    // buffer goes out directly.
    if (auto r = flush_locked(); !r) return r;
    if (text.size() >= capacity_) return write_all(fd_, text.data(), text.size());
  }
  buffer_ += text;
  if (buffer_.size() >= capacity_ || text.find('\n') != std::string_view::npos) return flush_locked();
  return {};
}

Result<void, WriteError> LineWriter::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  return flush_locked();
}

Result<void, WriteError> LineWriter::flush_locked() {
  if (buffer_.empty()) return {};
  auto r = write_all(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();  // written, or dropped with the error reported
  return r;
}

LineWriter& standard_output() {
  static LineWriter writer(STDOUT_FILENO);  // flushed by its destructor at exit
  return writer;
}

}  // namespace qv
