// String natives: building, taking apart, trimming, testing and case mapping.
// Collection is held off while a native runs (the machine raises the heap's
// counter around every native call), so the strings made here stay alive in
// local variables until the result holds them. Results that are pieces of an
// argument share its storage.
#include "natives/strings.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "natives/args.hpp"
#include "natives/printer.hpp"
#include "natives/text_builder.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

// Byte offset of the character n characters past the one at byte from (a
// whole 64-bit count), or the length when the text has no more characters.
// Walks a chunk at a time, each ending where a character begins, paying for
// each (a stopped walk answers where it stopped).
size_t char_offset(std::string_view s, size_t from, uint64_t n, StepBudget* budget) {
  if (n >= s.size() - from) return s.size();  // a text has no more characters than bytes
  size_t pos = from;
  while (n > 0 && pos < s.size()) {
    if (!pay(budget, kTextChunkSteps)) break;
    size_t end = std::min(s.size() - pos, kTextChunk) + pos;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    std::string_view chunk = s.substr(pos, end - pos);
    size_t count = text::char_count(chunk);
    if (count >= n) return pos + text::byte_offset_of_char(chunk, static_cast<size_t>(n));
    n -= count;
    pos = end;
  }
  return pos;
}

NativeResult text_result(VM& vm, const TextBuilder& b) {
  auto s = b.shared();
  if (!s) return fail(vm.host.halt_error());
  return vm.alloc_string(std::move(*s));
}

// Where the leading white space of s ends; paying for the text passed, a
// chunk at a time (a stopped scan answers where it stopped).
size_t leading_space_end(std::string_view s, StepBudget* budget) {
  size_t pos = 0;
  for (size_t paid = 0; pos < s.size();) {
    if (pos >= paid) {
      if (!pay(budget, kTextChunkSteps)) break;
      paid = pos + kTextChunk;
    }
    text::Decoded d = text::decode_utf8(s, pos);
    if (!text::is_white_space(d.cp)) break;
    pos += d.len;
  }
  return pos;
}

// Where the trailing white space of s[from..] starts, read from the end;
// paying as leading_space_end does.
size_t trailing_space_start(std::string_view s, size_t from, StepBudget* budget) {
  size_t end = s.size();
  for (size_t paid = end; end > from;) {
    if (end <= paid) {
      if (!pay(budget, kTextChunkSteps)) break;
      paid = end > kTextChunk ? end - kTextChunk : 0;
    }
    size_t start = end - 1;  // the last character's first byte
    while (start > from && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    text::Decoded d = text::decode_utf8(s, start);
    if (start + d.len != end || !text::is_white_space(d.cp)) break;
    end = start;
  }
  return end;
}

// The trims: s without leading white space (left) and without trailing white
// space (right).
NativeResult trim_with(VM& vm, NativeArgs args, bool left, bool right) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  auto s = get_string(vm, args[0]);
  if (!s) return fail(s.error());
  size_t begin = left ? leading_space_end(s->view(), &vm.host) : 0;
  size_t end = right ? trailing_space_start(s->view(), begin, &vm.host) : s->size();
  return vm.alloc_string(s->substr(begin, end - begin));
}

// The two texts of a two-string native, in argument order.
Result<std::pair<SharedString, SharedString>, VMError> two_strings(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  auto a = get_string(vm, args[0]);
  if (!a) return fail(a.error());
  auto b = get_string(vm, args[1]);
  if (!b) return fail(b.error());
  return std::pair{std::move(*a), std::move(*b)};
}

NativeResult case_mapped(VM& vm, NativeArgs args, std::string (*map)(std::string_view, StepBudget*)) {
  if (auto e = check_min(args, 1)) return fail(*e);
  auto s = get_string(vm, args[0]);
  if (!s) return fail(s.error());
  if (s->size() > kMaxTextBytes) return fail(text_too_large());
  std::string mapped = map(s->view(), &vm.host);  // at most three bytes for every byte
  if (mapped.size() > kMaxTextBytes) return fail(text_too_large());
  auto copy = SharedString::copied_in_pieces(mapped, kTextChunk, [&] { return vm.host.pay(kTextChunkSteps); });
  if (!copy) return fail(vm.host.halt_error());
  return vm.alloc_string(std::move(*copy));
}

}  // namespace

Result<SharedString, VMError> get_string(const VM& vm, VMValue v) {
  if (const SharedString* s = vm.string_of(v)) return *s;
  return fail(VMError::type_error("expected a string"));
}

bool TextBuilder::append_printed(const VM& vm, VMValue v, bool pr) {
  if (!pr) {
    if (const SharedString* s = vm.string_of(v)) return append(s->view());
  }
  // The printer pays for the children it walks, and nothing for a value
  // that has none: a call of millions of numbers pays here, a step a value
  // and its bytes.
  const size_t before = text_.size();
  return qv::append_printed(vm, v, pr, text_, kMaxTextBytes) && paid(text_.size() - before) && pay(budget_);
}

// (str x ...): the display forms concatenated; nil adds nothing.
NativeResult native_str(VM& vm, NativeArgs args) {
  TextBuilder out(&vm.host);
  size_t strings = 0;  // the room the string arguments take
  for (const VMValue& v : args)
    if (const SharedString* s = vm.string_of(v)) strings += std::min(s->size(), kMaxTextBytes - strings);
  out.reserve(strings);
  for (const VMValue& v : args)
    if (!out.append_printed(vm, v, false)) return fail(text_too_large());
  return text_result(vm, out);
}

// (pr-str x ...): the readable forms joined by one space.
NativeResult native_pr_str(VM& vm, NativeArgs args) {
  TextBuilder out(&vm.host);
  for (size_t i = 0; i < args.size(); ++i) {
    if ((i > 0 && !out.append(' ')) || !out.append_printed(vm, args[i], true)) return fail(text_too_large());
  }
  return text_result(vm, out);
}

// (subs s start [end]): the characters from start up to end, both clamped to
// the length.
NativeResult native_subs(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  const SharedString* text = vm.string_of(args[0]);
  if (!text) return type_error("subs requires a string");
  SharedString s = *text;
  if (!args[1].is_int()) return type_error("start must be integer");
  if (args[1].i() < 0) return type_error("start must be non-negative");
  uint64_t start = static_cast<uint64_t>(args[1].i());
  uint64_t end = UINT64_MAX;
  if (args.size() >= 3) {
    if (!args[2].is_int()) return type_error("end must be integer");
    if (args[2].i() < 0) return type_error("end must be non-negative");
    end = static_cast<uint64_t>(args[2].i());
  }
  if (start >= end) return vm.alloc_string(std::string_view());
  size_t from = char_offset(s.view(), 0, start, &vm.host);
  size_t to = end == UINT64_MAX ? s.size() : char_offset(s.view(), from, end - start, &vm.host);
  if (vm.host.stopped()) return fail(vm.host.halt_error());
  return vm.alloc_string(s.substr(from, to - from));
}

// (string-length s): the number of characters.
NativeResult native_string_length(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  const SharedString* s = vm.string_of(args[0]);
  if (!s) return type_error("string-length requires a string");
  // Counted a chunk at a time, each ending where a character begins,
  // paying for each.
  std::string_view text = s->view();
  uint64_t count = 0;
  for (size_t pos = 0, end; pos < text.size(); pos = end) {
    if (!vm.host.pay(kTextChunkSteps)) return fail(vm.host.halt_error());
    end = std::min(text.size() - pos, kTextChunk) + pos;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    count += text::char_count(text.substr(pos, end - pos));
  }
  return VMValue::integer(static_cast<int64_t>(count));
}

// (split s sep): a vector of the pieces between the occurrences of sep; an
// empty sep splits at every character boundary, both ends included.
NativeResult native_split(VM& vm, NativeArgs args) {
  auto texts = two_strings(vm, args);
  if (!texts) return fail(texts.error());
  const auto& [s, sep] = *texts;
  VVec pieces;
  if (sep.empty()) {
    pieces.push_back_inplace(vm.alloc_string(std::string_view()));
    for (size_t pos = 0; pos < s.size();) {
      if (!vm.host.pay()) return fail(vm.host.halt_error());
      size_t len = text::decode_utf8(s.view(), pos).len;
      pieces.push_back_inplace(vm.alloc_string(s.substr(pos, len)));
      pos += len;
    }
    pieces.push_back_inplace(vm.alloc_string(std::string_view()));
  } else {
    size_t pos = 0;
    for (size_t hit; (hit = s.view().find(sep.view(), pos)) != std::string_view::npos; pos = hit + sep.size()) {
      if (!vm.host.pay()) return fail(vm.host.halt_error());
      pieces.push_back_inplace(vm.alloc_string(s.substr(pos, hit - pos)));
    }
    pieces.push_back_inplace(vm.alloc_string(s.substr(pos)));
  }
  return vm.make_seq(std::move(pieces), SeqKind::Vector);
}

// (join sep coll): the display forms of the elements of a list, vector or
// nil, separated by sep.
NativeResult native_join(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  auto sep = get_string(vm, args[0]);
  if (!sep) return fail(sep.error());
  VVec items;
  if (const SeqData* seq = vm.seq_of(args[1])) {
    items = seq->data;
  } else if (!args[1].is_nil()) {
    return type_error("join requires a sequence");
  }
  TextBuilder out(&vm.host);
  bool first = true;
  for (const VMValue& v : items) {
    if (!vm.host.pay()) return fail(vm.host.halt_error());
    if ((!first && !out.append(sep->view())) || !out.append_printed(vm, v, false)) return fail(text_too_large());
    first = false;
  }
  return text_result(vm, out);
}

// (format fmt x ...): %d, %f and %s insert the display form of the next
// value (nothing once the values run out), %% is one %, and every other %
// stays as it is.
NativeResult native_format(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  auto fmt = get_string(vm, args[0]);
  if (!fmt) return fail(fmt.error());
  std::string_view f = fmt->view();
  TextBuilder out(&vm.host);
  size_t next = 1;
  bool ok = true;
  for (size_t i = 0; i < f.size() && ok; ++i) {
    if (f[i] != '%' || i + 1 == f.size()) {
      size_t run_end = std::min(f.find('%', i + 1), f.size());  // the text up to the next %
      ok = out.append(f.substr(i, run_end - i));
      i = run_end - 1;
      continue;
    }
    char d = f[++i];
    if (d == 'd' || d == 'f' || d == 's') {
      if (next < args.size()) ok = out.append_printed(vm, args[next++], false);
    } else if (d == '%') {
      ok = out.append('%');
    } else {
      ok = out.append('%') && out.append(d);
    }
  }
  if (!ok) return fail(text_too_large());
  return text_result(vm, out);
}

NativeResult native_trim(VM& vm, NativeArgs args) { return trim_with(vm, args, true, true); }
NativeResult native_triml(VM& vm, NativeArgs args) { return trim_with(vm, args, true, false); }
NativeResult native_trimr(VM& vm, NativeArgs args) { return trim_with(vm, args, false, true); }

// (starts-with? s prefix)
NativeResult native_starts_with(VM& vm, NativeArgs args) {
  auto texts = two_strings(vm, args);
  if (!texts) return fail(texts.error());
  return VMValue::boolean(texts->first.view().starts_with(texts->second.view()));
}

// (ends-with? s suffix)
NativeResult native_ends_with(VM& vm, NativeArgs args) {
  auto texts = two_strings(vm, args);
  if (!texts) return fail(texts.error());
  return VMValue::boolean(texts->first.view().ends_with(texts->second.view()));
}

// (upper-case s) and (lower-case s): the full Unicode case mappings.
NativeResult native_upper_case(VM& vm, NativeArgs args) { return case_mapped(vm, args, unicode::to_upper); }
NativeResult native_lower_case(VM& vm, NativeArgs args) { return case_mapped(vm, args, unicode::to_lower); }

}  // namespace qv
