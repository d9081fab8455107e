/*
 * Answers the console and random effects for the machine. Each exported function returns a
 * stateless lambda that passes the call to console or rand, which looks up the operation's name
 * through the interner and chooses by text. Every answer is a resume, except that a bad rand-int
 * argument fails with a VMError.
 */
#include "embed/default_handlers.hpp"

#include <string>
#include <utility>

#include "embed/console_io.hpp"
#include "embed/random.hpp"
#include "natives/printer.hpp"

namespace qv::embed {
namespace {

using Answer = Result<HandlerAction, VMError>;

Answer resume(VMValue v) { return HandlerAction::resume(v); }

// The readable form with one enclosing pair of double quotes removed, so a
// string is written as its (escaped) text.
std::string console_text(const VM& vm, VMValue v) {
  std::string s = value_to_pr_string(vm, v);
  // The size check keeps a lone quote, which is both front and back, from making size() - 2 wrap.
  // A four-character "hi" with its quotes gives substr(1, 2), the bare hi.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

Answer console(VM& vm, uint32_t op, const std::vector<VMValue>& args) {
  std::string_view name = vm.interner.text(op);
  if (name == "print" || name == "println") {
    std::string out = args.empty() ? std::string() : console_text(vm, args[0]);
    if (name == "println") out += '\n';
    write_stdout(out);
    return resume(VMValue::nil());
  }
  // Rooting: the string may collect first; the machine pushes it at once.
  if (name == "read-line") return resume(vm.alloc_string(SharedString(read_stdin_line())));
  return resume(VMValue::nil());
}

Answer rand(const VM& vm, uint32_t op, const std::vector<VMValue>& args) {
  std::string_view name = vm.interner.text(op);
  if (name == "rand") return resume(VMValue::floating(random::next_unit()));
  if (name == "rand-int") {
    if (args.empty() || !args[0].is_int()) return fail(VMError::type_error("rand-int expects an integer argument"));
    int64_t n = args[0].i();
    // Must come before the cast below: a negative n would become a huge unsigned bound, and 0
    // would make bound - 1 wrap in random::below.
    if (n <= 0) return fail(VMError::value_error("rand-int requires a positive bound"));
    return resume(VMValue::integer(static_cast<int64_t>(random::below(static_cast<uint64_t>(n)))));
  }
  return resume(VMValue::nil());
}

}  // namespace

HostHandler console_handler() {
  return [](VM& vm, uint32_t op, std::vector<VMValue> args) { return console(vm, op, args); };
}

HostHandler random_handler() {
  return [](VM& vm, uint32_t op, std::vector<VMValue> args) { return rand(vm, op, args); };
}

}  // namespace qv::embed
