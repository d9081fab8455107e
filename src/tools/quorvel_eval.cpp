// quorvel-eval: evaluates source text and prints the readable form of the
// last value. On failure it prints the error's text on standard error and
// exits with status 1.
//
//   quorvel-eval [--bare] -e TEXT
//   quorvel-eval [--bare] FILE
//   quorvel-eval [--bare] -        (standard input)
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
#include "runtime/runtime.hpp"

namespace {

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
  }
  auto v = rt->eval_str(source);
  if (dump) {
    for (size_t i = 0; i < rt->vm.prototypes.size(); ++i)
      std::cout << "prototype " << i << "\n" << qv::disassemble(rt->vm.prototypes[i], &rt->vm.interner) << "\n";
  }
  if (!v) {
    std::cerr << v.error().display() << "\n";
    return 1;
  }
  std::cout << qv::value_to_pr_string(rt->vm, *v) << "\n";
  return 0;
}
