#include "runtime/console.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "natives/printer.hpp"
#include "natives/text_builder.hpp"

namespace qv {

namespace {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    text::Decoded d = text::decode_utf8(s, i);
    if (d.cp == 0xFFFD && d.len == 1) return false;  // an invalid sequence
    i += d.len;
  }
  return true;
}

// The text "print" and "println" write for their arguments: a string's own
// text, or the readable form of any other value; nothing without arguments.
Result<std::string, VMError> console_text(const VM& vm, const std::vector<VMValue>& args) {
  std::string text;
  if (args.empty()) return text;
  if (const SharedString* s = vm.string_of(args[0])) return std::string(s->view());
  if (!append_printed(vm, args[0], true, text, kMaxTextBytes)) return fail(text_too_large());
  return text;
}

}  // namespace

std::optional<std::string> LineReader::read_line() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl > pos_ && buffer_[nl - 1] == '\r' ? nl - 1 : nl;
      std::string line = buffer_.substr(pos_, end - pos_);
      pos_ = nl + 1;
      return line;
    }
    // Keep only the unread text before reading more.
    buffer_.erase(0, pos_);
    pos_ = 0;
    scanned = buffer_.size();
    switch (fill()) {
      case Fill::Data: continue;
      case Fill::End: {
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        return line;
      }
      case Fill::Error: buffer_.clear(); return std::nullopt;
    }
  }
}

LineReader::Fill LineReader::fill() {
  const size_t old = buffer_.size();
  for (;;) {
    buffer_.resize(old + kChunk);
    ssize_t n = ::read(fd_, buffer_.data() + old, kChunk);
    buffer_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) return Fill::Data;
    if (n == 0) return Fill::End;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fill::Error;
      continue;
    }
    return Fill::Error;
  }
}

LineReader& standard_input() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

HostHandler console_handler(LineWriter& out, LineReader& in) {
  return [&out, &in](VM& vm, uint32_t op, std::vector<VMValue> args) -> Result<HandlerAction, VMError> {
    std::string_view name = vm.interner.text(op);
    if (name == "print" || name == "println") {
      auto text = console_text(vm, args);
      if (!text) return fail(text.error());
      if (name == "println") *text += '\n';
      (void)out.write(*text);  // a failed write is not the program's concern
      return HandlerAction::resume(VMValue::nil());
    }
    if (name == "read-line") {
      std::string line = in.read_line().value_or(std::string());
      if (!valid_utf8(line)) line.clear();
      // May collect: the arguments are no longer needed, and the machine
      // pushes the string before it allocates again.
      return HandlerAction::resume(vm.alloc_string(std::string_view(line)));
    }
    return HandlerAction::resume(VMValue::nil());
  };
}

}  // namespace qv
