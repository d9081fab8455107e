// The line-buffered writer on pipes, and the printing natives on the
// process's standard output (file descriptor 1, redirected to a pipe).
#include "natives/stdout_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "native_test_util.hpp"

namespace qv::testing {
namespace {

// A pipe whose ends close with it.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  // Whatever can be read now, without waiting.
  std::string available() {
    int flags = fcntl(read_end, F_GETFL);
    fcntl(read_end, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    fcntl(read_end, F_SETFL, flags);
    return out;
  }
};

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(LineWriter, WritesWholeLines) {
  Pipe p;
  LineWriter w(p.write_end);
  ASSERT_TRUE(w.write("a"));
  EXPECT_EQ(p.available(), "");  // no line feed yet
  ASSERT_TRUE(w.write("b\nc"));
  EXPECT_EQ(p.available(), "ab\nc");  // the buffer goes out with the line feed
  ASSERT_TRUE(w.write("d"));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(p.available(), "d");
  ASSERT_TRUE(w.flush());  // nothing left
  EXPECT_EQ(p.available(), "");
}

TEST(LineWriter, FullBufferGoesOut) {
  Pipe p;
  LineWriter w(p.write_end, 16);
  ASSERT_TRUE(w.write("0123456789"));
  EXPECT_EQ(p.available(), "");
  ASSERT_TRUE(w.write("abcdefghij"));  // does not fit: the first ten go out
  EXPECT_EQ(p.available(), "0123456789");
  ASSERT_TRUE(w.write("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));  // larger than the buffer: straight out, in order
  EXPECT_EQ(p.available(), "abcdefghijABCDEFGHIJKLMNOPQRSTUVWXYZ");
  ASSERT_TRUE(w.write("012345"));
  ASSERT_TRUE(w.write("6789abcdef"));  // exactly full
  EXPECT_EQ(p.available(), "0123456789abcdef");
}

TEST(LineWriter, DestructorFlushes) {
  Pipe p;
  {
    LineWriter w(p.write_end);
    ASSERT_TRUE(w.write("tail"));
  }
  EXPECT_EQ(p.available(), "tail");
}

// A closed pipe gives EPIPE; the process lives on, no SIGPIPE is left
// pending and the thread's signal mask is as it was.
TEST(LineWriter, BrokenPipeIsAnError) {
  Pipe p;
  p.close_read();
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  LineWriter w(p.write_end);
  ASSERT_TRUE(w.write("buffered"));
  auto r = w.write(" line\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EPIPE);
  EXPECT_EQ(r.error().message(), "cannot write to standard output: Broken pipe");
  EXPECT_FALSE(sigpipe_pending());
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  // The failed text is dropped, and later writes fail again.
  EXPECT_TRUE(w.flush());
  EXPECT_FALSE(w.write("again\n"));
}

void on_usr1(int) {}

// A slow reader on a small pipe and a signal that interrupts the blocked
// writer again and again: partial writes and EINTR, and every byte arrives
// once, in order.
TEST(LineWriter, PartialWritesAndInterruptions) {
#if defined(__arm__)
  GTEST_SKIP() << "the user-mode emulator of the 32-bit suite starts no threads";
#endif
  struct sigaction sa{}, old{};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write is interrupted
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Pipe p;
  fcntl(p.write_end, F_SETPIPE_SZ, 4096);
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writer([&] {
    LineWriter w(p.write_end);
    ok = w.write(text).has_value() && w.flush().has_value();
    done = true;
  });
  std::string got;
  char buf[700];
  while (!done) {
    pthread_kill(writer.native_handle(), SIGUSR1);
    pollfd readable{p.read_end, POLLIN, 0};
    if (::poll(&readable, 1, 10) <= 0) continue;
    ssize_t n = ::read(p.read_end, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  got += p.available();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
}

TEST(LineWriter, LinesOfSeveralThreadsStayWhole) {
#if defined(__arm__)
  GTEST_SKIP() << "the user-mode emulator of the 32-bit suite starts no threads";
#endif
  Pipe p;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.read_end, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    LineWriter w(p.write_end, 64);
    std::vector<std::thread> writers;
    for (char c : {'a', 'b', 'c', 'd'}) {
      writers.emplace_back([&w, c] {
        for (int i = 0; i < 500; ++i) (void)w.write(std::string(40, c) + "\n");
      });
    }
    for (auto& t : writers) t.join();
  }
  p.close_write();
  reader.join();
  ASSERT_EQ(got.size(), 4u * 500 * 41);
  for (size_t i = 0; i < got.size(); i += 41) {
    EXPECT_EQ(got.substr(i, 41), std::string(40, got[i]) + "\n") << i;
  }
}

// File descriptor 1 redirected to a pipe while a test writes to it.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    (void)standard_output().flush();
    saved_ = ::dup(1);
    ::dup2(pipe_.write_end, 1);
  }
  ~StdoutCapture() { restore(); }
  // What was written, after flushing the writer.
  std::string take() {
    (void)standard_output().flush();
    return pipe_.available();
  }
  // What reached the pipe, without flushing the writer.
  std::string peek() { return pipe_.available(); }
  void close_reader() { pipe_.close_read(); }
  void restore() {
    if (saved_ < 0) return;
    (void)standard_output().flush();
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  Pipe pipe_;
  int saved_ = -1;
};

class PrintTest : public NativeTest {};

TEST_F(PrintTest, PrintLineAndReadableForms) {
  StdoutCapture out;
  EXPECT_EQ(run("println", {S("x"), vec({I(1)})}), "nil");
  EXPECT_EQ(out.take(), "x <seq>\n");
  EXPECT_EQ(run("prn", {S("x"), vec({I(1)}), nil()}), "nil");
  EXPECT_EQ(out.take(), "\"x\" [1] nil\n");
  EXPECT_EQ(run("print", {S("a"), I(1)}), "nil");
  EXPECT_EQ(run("print", {}), "nil");
  EXPECT_EQ(run("println", {}), "nil");
  EXPECT_EQ(out.take(), "a 1\n");
  EXPECT_EQ(run("prn", {}), "nil");
  EXPECT_EQ(run("print", {nil(), S("")}), "nil");  // nil and the empty string print nothing
  EXPECT_EQ(out.take(), "\n ");
}

// print keeps its text in the buffer until a line feed comes.
TEST_F(PrintTest, PrintWaitsForALineFeed) {
  StdoutCapture out;
  EXPECT_EQ(run("print", {S("a")}), "nil");
  EXPECT_EQ(out.peek(), "");
  EXPECT_EQ(run("println", {S("b")}), "nil");
  EXPECT_EQ(out.peek(), "ab\n");
}

TEST_F(PrintTest, FailedWriteIsTheCallsError) {
  StdoutCapture out;
  out.close_reader();
  EXPECT_EQ(run("println", {S("lost")}), "error: Value error: cannot write to standard output: Broken pipe");
  EXPECT_EQ(run("print", {S("kept in the buffer")}), "nil");
  EXPECT_FALSE(sigpipe_pending());
  out.restore();
}

}  // namespace
}  // namespace qv::testing
