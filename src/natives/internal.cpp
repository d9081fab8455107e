// The internal natives that compiled code calls by name: assert-failed
// raises a failed assertion, __subvec cuts a vector out of a sequence,
// __throw-arity raises an arity error with given counts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "natives/args.hpp"
#include "natives/internal.hpp"
#include "natives/printer.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

// The longest readable form a message shows; a longer one (a large shared
// collection prints without end) is cut there and ends in "...".
constexpr size_t kMaxMessageBytes = size_t{1} << 16;

uint8_t low8_of_int(VMValue v) { return v.is_int() ? static_cast<uint8_t>(v.i() & 0xFF) : 0; }

}  // namespace

// (assert-failed message ...): always fails with AssertionFailed; the message
// is a string's text, the readable form of any other value, or "assertion
// failed" without an argument.
NativeResult native_assert_failed(VM& vm, NativeArgs args) {
  if (args.empty()) return fail(VMError::assertion_failed("assertion failed"));
  if (const SharedString* s = vm.string_of(args[0])) return fail(VMError::assertion_failed(s->str()));
  std::string text;
  if (!append_printed(vm, args[0], true, text, kMaxMessageBytes)) text += "...";
  return fail(VMError::assertion_failed(std::move(text)));
}

// (__subvec coll start [end]): a new vector of the elements from start up to
// end. Start and end count as unsigned 64-bit sizes, so a negative one is
// larger than any length.
NativeResult native_subvec(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  if (!args[1].is_int()) return type_error("start must be integer");
  if (args[0].is_nil()) return vm.make_seq(VVec(), SeqKind::Vector);
  const SeqData* seq = vm.seq_of(args[0]);
  if (!seq) return type_error("subvec requires a sequence");
  VVec data = seq->data;
  const uint64_t len = data.size();
  uint64_t end = len;
  if (args.size() >= 3) {
    if (!args[2].is_int()) return type_error("end must be integer");
    end = static_cast<uint64_t>(args[2].i());
  }
  const uint64_t start = static_cast<uint64_t>(args[1].i());
  const uint64_t bound = std::min(end, len);
  if (start >= bound) return vm.make_seq(VVec(), SeqKind::Vector);
  // Both fit size_t now: they are at most the length.
  return vm.make_seq(data.take(static_cast<size_t>(bound)).drop(static_cast<size_t>(start)), SeqKind::Vector);
}

// (__throw-arity expected got): always fails with that arity error; a count
// that is missing or not an integer is 0.
NativeResult native_throw_arity(VM&, NativeArgs args) {
  uint8_t expected = args.empty() ? 0 : low8_of_int(args[0]);
  uint8_t got = args.size() < 2 ? 0 : low8_of_int(args[1]);
  return fail(VMError::arity(expected, got));
}

}  // namespace qv
