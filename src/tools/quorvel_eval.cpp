// quorvel-eval: evaluates source text and prints the readable form of the
// last value. On failure it prints the error's text on standard error and
// exits with status 1. Standard output goes through the process's one
// writer, which the printing natives share, so that what a program prints and
// the value line come out in order; a failed write to it is an error too.
//
//   quorvel-eval [--bare] -e TEXT
//   quorvel-eval [--bare] FILE
//   quorvel-eval [--bare] -        (standard input)
//
// A full runtime (without --bare) serves the console effect: what the
// stdlib's print functions perform is written to standard output, and
// read-line reads standard input.
//
// --dump lists every live prototype of the machine after the evaluation.
//
// An error's text is the first line on standard error; the lines after it
// tell where it happened: the source, line and column (counted from 1, as
// editors count them) and, for a runtime error, the calls it passed through,
// innermost first.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "natives/printer.hpp"
#include "natives/stdout_writer.hpp"
#include "natives/text_builder.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"

namespace {

// Writes text to standard output; false (with a message on standard error)
// when it cannot be written.
bool emit(std::string_view text) {
  auto w = qv::standard_output().write(text);
  if (w) w = qv::standard_output().flush();
  if (!w) std::cerr << "quorvel-eval: " << w.error().message() << "\n";
  return w.has_value();
}

int usage() {
  std::cerr << "usage: quorvel-eval [--bare] [--dump] (-e TEXT | FILE | -)\n";
  return 2;
}

// The text of FILE or of standard input ("-"), without a UTF-8 byte-order
// mark; false when it cannot be read (a directory cannot).
bool read_source(std::string_view arg, std::string& out) {
  if (arg == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return false;
  } else {
    std::error_code ec;
    if (std::filesystem::is_directory(std::string(arg), ec)) return false;
    std::ifstream in{std::string(arg), std::ios::binary};
    if (!in) return false;
    // Read as a range: an empty file is an empty text (inserting an empty
    // stream buffer into a string stream would report a failure).
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
  }
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return true;
}

// Line and column (from 1, columns in characters) of a byte offset.
std::pair<size_t, size_t> position_of(std::string_view text, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  return {line, col};
}

// "name:line:col" of a span. Reader errors carry only the byte offset, so
// their position is counted in the text; other spans carry theirs.
std::string where(const qv::Runtime& rt, const qv::Span& span, std::string_view source_name, std::string_view text,
                  bool from_offset) {
  std::string name = span.source_id ? std::string(rt.vm.interner.text(*span.source_id)) : std::string(source_name);
  auto [line, col] = from_offset ? position_of(text, span.start) : std::pair{span.line + 1, span.col + 1};
  return name + ":" + std::to_string(line) + ":" + std::to_string(col);
}

void report(const qv::Runtime& rt, const qv::EvalError& e, std::string_view source_name, std::string_view text) {
  std::cerr << e.display() << "\n";
  if (const auto* r = std::get_if<qv::Error>(&e.error)) {
    if (r->span) std::cerr << "  at " << where(rt, *r->span, source_name, text, true) << "\n";
  } else if (const auto* c = std::get_if<qv::CompileError>(&e.error)) {
    if (c->span) std::cerr << "  at " << where(rt, *c->span, source_name, text, false) << "\n";
  } else if (const auto* v = std::get_if<qv::RichVMError>(&e.error)) {
    if (v->span) std::cerr << "  at " << where(rt, *v->span, source_name, text, false) << "\n";
    // A runaway recursion's trace is long: its ends tell the story.
    constexpr size_t kEnds = 10;
    const auto& trace = v->stack_trace;
    for (size_t i = 0; i < trace.size(); ++i) {
      if (trace.size() > 3 * kEnds && i == kEnds) {
        std::cerr << "  ... " << trace.size() - 2 * kEnds << " more calls\n";
        i = trace.size() - kEnds - 1;
        continue;
      }
      std::cerr << "  in " << trace[i].name.value_or("<top level>");
      if (trace[i].span) std::cerr << " at " << where(rt, *trace[i].span, source_name, text, false);
      std::cerr << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool bare = false;
  bool dump = false;
  std::string source;
  std::string source_name = "<eval>";
  bool have_source = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--bare") {
      bare = true;
    } else if (a == "--dump") {
      dump = true;
    } else if (a == "-e" && i + 1 < argc && !have_source) {
      source = argv[++i];
      have_source = true;
    } else if (!have_source && (a == "-" || a.empty() || a[0] != '-')) {
      if (!read_source(a, source)) {
        std::cerr << "quorvel-eval: cannot read " << a << "\n";
        return 2;
      }
      source_name = a == "-" ? "<stdin>" : std::string(a);
      have_source = true;
    } else {
      return usage();
    }
  }
  if (!have_source) return usage();

  std::unique_ptr<qv::Runtime> rt;
  if (bare) {
    rt = std::make_unique<qv::Runtime>();
  } else {
    auto full = qv::Runtime::with_stdlib();
    if (!full) {
      std::cerr << full.error().display() << "\n";
      return 1;
    }
    rt = std::move(*full);
    // What the stdlib's printing functions perform goes to standard output.
    if (auto r = rt->register_native_handler_by_name("console", qv::console_handler()); !r) {
      std::cerr << r.error().display() << "\n";
      return 1;
    }
  }
  auto v = rt->eval_str_with_source(source, rt->vm.interner.intern(source_name));
  if (dump) {
    for (size_t i = 0; i < rt->vm.prototypes.size(); ++i) {
      if (rt->vm.prototypes[i].code.empty()) continue;  // a dead one's number, free for reuse
      std::string listing = "prototype " + std::to_string(i) + "\n" +
                            qv::disassemble(rt->vm.prototypes[i], &rt->vm.interner) + "\n";
      if (!emit(listing)) return 1;
    }
  }
  if (!v) {
    (void)qv::standard_output().flush();  // what the program printed comes first
    report(*rt, v.error(), source_name, source);
    return 1;
  }
  std::string line;
  if (!qv::append_printed(rt->vm, *v, true, line, qv::kMaxTextBytes)) {
    std::cerr << "quorvel-eval: the value's printed form is too large\n";
    return 1;
  }
  return emit(line + "\n") ? 0 : 1;
}
