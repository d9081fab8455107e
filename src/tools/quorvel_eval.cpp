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
// --dump lists every prototype of the machine after the evaluation.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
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

bool read_source(std::string_view arg, std::string& out) {
  if (arg == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in{std::string(arg), std::ios::binary};
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool bare = false;
  bool dump = false;
  std::string source;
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
  auto v = rt->eval_str(source);
  if (dump) {
    for (size_t i = 0; i < rt->vm.prototypes.size(); ++i) {
      std::string listing = "prototype " + std::to_string(i) + "\n" +
                            qv::disassemble(rt->vm.prototypes[i], &rt->vm.interner) + "\n";
      if (!emit(listing)) return 1;
    }
  }
  if (!v) {
    (void)qv::standard_output().flush();  // what the program printed comes first
    std::cerr << v.error().display() << "\n";
    return 1;
  }
  std::string line;
  if (!qv::append_printed(rt->vm, *v, true, line, qv::kMaxTextBytes)) {
    std::cerr << "quorvel-eval: the value's printed form is too large\n";
    return 1;
  }
  return emit(line + "\n") ? 0 : 1;
}
