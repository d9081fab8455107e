// The line reader and the default console handler, on pipes.
#include "runtime/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "natives/printer.hpp"
#include "runtime/runtime.hpp"

namespace qv {
namespace {

// A pipe whose ends close with it.
struct Pipe {
  // A value of -1 marks an end as closed. Both close methods check and set it, so a test may close
  // an end early and the destructor won't close that descriptor number a second time.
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
  // The whole text goes out in one blocking write, usually before anything reads, so it has to fit
  // in the pipe's buffer or the test hangs.
  void put(std::string_view s) { ASSERT_EQ(::write(write_end, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Everything written, once the write end is closed.
  std::string drain() {
    // A read reports the end of a pipe only when no write end is open, so without this close the
    // loop below would block forever. Nothing can be put into the pipe afterwards.
    close_write();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(LineReader, SplitsLinesAndDropsTheirEnds) {
  Pipe p;
  // Four cases in one input: a line ended by "\r\n", an empty line, a "\r" inside a line, which is
  // kept, and a last line without a line feed.
  p.put("abc\r\n\nx\ry\nlast");
  p.close_write();
  LineReader in(p.read_end);
  EXPECT_EQ(in.read_line(), "abc");
  EXPECT_EQ(in.read_line(), "");
  EXPECT_EQ(in.read_line(), "x\ry");
  EXPECT_EQ(in.read_line(), "last");
  EXPECT_EQ(in.read_line(), std::nullopt);
  // The end of input is lasting: asking again gives nothing again.
  EXPECT_EQ(in.read_line(), std::nullopt);
}

TEST(LineReader, LinesLongerThanOneRead) {
  // More than a pipe holds: the text comes from a file.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string long_line(LineReader::kChunk * 2 + 7, 'q');
  std::string text = long_line + "\r\nnext\n";
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  // The reader works on the descriptor beneath the stdio stream, so the text must leave stdio's
  // buffer first. The offset is shared as well, and the seek below takes it back to the start.
  ASSERT_EQ(std::fflush(file), 0);
  ASSERT_EQ(::lseek(fileno(file), 0, SEEK_SET), 0);
  LineReader in(fileno(file));
  EXPECT_EQ(in.read_line(), long_line);
  EXPECT_EQ(in.read_line(), "next");
  EXPECT_EQ(in.read_line(), std::nullopt);
  std::fclose(file);
}

TEST(LineReader, AReadErrorGivesNothing) {
  LineReader in(-1);
  EXPECT_EQ(in.read_line(), std::nullopt);
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto full = Runtime::with_stdlib();
    ASSERT_TRUE(full.has_value()) << full.error().display();
    rt = std::move(*full);
    ASSERT_TRUE(rt->register_native_handler_by_name("console", console_handler(writer, reader)).has_value());
  }
  std::string eval(std::string_view text) {
    auto v = rt->eval_str(text);
    if (!v) return "!" + v.error().display();
    return value_to_pr_string(rt->vm, *v);
  }
  std::string written() {
    // Flushes first, because drain closes the descriptor that the writer uses. A test can
    // therefore call this once, after its last evaluation.
    EXPECT_TRUE(writer.flush().has_value());
    return out.drain();
  }

  // The order of the members matters: the writer and the reader take their descriptors from pipes
  // that must already be built, and the runtime, declared last, is destroyed before all of them.
  Pipe out, in;
  LineWriter writer{out.write_end};
  LineReader reader{in.read_end};
  std::unique_ptr<Runtime> rt;
};

TEST_F(ConsoleTest, PrintFunctionsWriteThroughTheHandler) {
  EXPECT_EQ(eval("(map println [1 \"two\" :three])"), "[nil nil nil]");
  EXPECT_EQ(eval("(apply println [\"a\" 1])"), "nil");
  EXPECT_EQ(eval("(apply print [\"x\" nil 2]) (apply print [])"), "nil");
  EXPECT_EQ(eval("(apply prn [\"s\"]) (apply prn [[1 \"q\"]])"), "nil");
  // The nil adds no text and the empty print writes nothing, so "x2" stays without a line feed and
  // the "s" of the next prn lands on the same line.
  EXPECT_EQ(written(), "1\ntwo\n:three\na1\nx2\"s\"\n[1 \"q\"]\n");
}

// A string is written as its text; any other value in its readable form;
// no argument writes nothing, or the line feed alone.
TEST_F(ConsoleTest, OperationsOnValues) {
  EXPECT_EQ(eval("(console/println \"a\\\"b\\\\c\")"), "nil");
  EXPECT_EQ(eval("(console/print \"\\\"\")"), "nil");
  EXPECT_EQ(eval("(console/println :k)"), "nil");
  EXPECT_EQ(eval("(console/println [\"s\" nil])"), "nil");
  EXPECT_EQ(eval("(console/print)"), "nil");
  EXPECT_EQ(eval("(console/println)"), "nil");
  EXPECT_EQ(eval("(console/println \"\")"), "nil");
  // The lone quote comes from print, so ":k" follows it on the same line. The last two line feeds
  // are those of println without an argument and println of an empty string.
  EXPECT_EQ(written(), "a\"b\\c\n\":k\n[\"s\" nil]\n\n\n");
}

TEST_F(ConsoleTest, ReadLine) {
  // The second line isn't valid UTF-8 and reads as an empty string. The fifth call meets the end
  // of input and gives an empty string too.
  in.put("first\r\nb\xff\xfe\n\xc3\xa9t\xc3\xa9\nend");
  in.close_write();
  EXPECT_EQ(eval("[(console/read-line) (console/read-line) (console/read-line) (console/read-line) (console/read-line)]"),
            "[\"first\" \"\" \"été\" \"end\" \"\"]");
}

// A handler in the language takes the operation before the host's.
TEST_F(ConsoleTest, LanguageHandlersComeFirst) {
  // The clause returns without resuming k, so its vector becomes the value of the whole form. The
  // empty output below shows that the host's handler never ran.
  EXPECT_EQ(eval("(with-handler [console] (apply println [1]) :handle (println [s k] [:caught s]))"), "[:caught \"1\"]");
  EXPECT_EQ(written(), "");
}

}  // namespace
}  // namespace qv
