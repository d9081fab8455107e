#include "python/pickle_stream.hpp"

#include <bit>
#include <cstring>

namespace qv::py {
namespace {

// The opcodes used, as the pickle format names them.
constexpr char kProto = '\x80', kStop = '.', kNone = 'N', kTrue = '\x88', kFalse = '\x89';
constexpr char kBinInt = 'J', kLong1 = '\x8a', kBinFloat = 'G';
constexpr char kShortUnicode = '\x8c', kUnicode = 'X', kUnicode8 = '\x8d';
constexpr char kMark = '(', kEmptyList = ']', kAppends = 'e', kEmptyDict = '}', kSetItems = 'u';
constexpr char kFrozenSet = '\x91', kTuple1 = '\x85', kTuple2 = '\x86', kReduce = 'R';
constexpr char kBinInt1 = 'K', kBinPersId = 'Q', kBinGet = 'h', kLongBinGet = 'j';

}  // namespace

std::optional<PickleStream::Pickle> PickleStream::of(const qv::Value& form, const std::function<bool()>& poll) {
  PickleStream s(poll);
  s.out_ += kProto;
  s.out_ += '\x04';
  if (!s.value(form)) return std::nullopt;
  s.out_ += kStop;
  return Pickle{std::move(s.out_), s.fraction_ != kUnset, s.compile_ != kUnset};
}

void PickleStream::u32(uint32_t n) {
  for (int i = 0; i < 4; ++i) out_ += static_cast<char>((n >> (8 * i)) & 0xFF);
}

void PickleStream::u64(uint64_t n) {
  for (int i = 0; i < 8; ++i) out_ += static_cast<char>((n >> (8 * i)) & 0xFF);
}

void PickleStream::integer(int64_t n) {
  if (n >= INT32_MIN && n <= INT32_MAX) {
    out_ += kBinInt;
    u32(static_cast<uint32_t>(static_cast<int32_t>(n)));
    return;
  }
  // Eight bytes of two's complement, little-endian.
  out_ += kLong1;
  out_ += '\x08';
  u64(static_cast<uint64_t>(n));
}

void PickleStream::floating(double d) {
  // Eight bytes of IEEE 754, big-endian.
  uint64_t bits = std::bit_cast<uint64_t>(d);
  out_ += kBinFloat;
  for (int i = 7; i >= 0; --i) out_ += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

void PickleStream::text(std::string_view s) {
  if (s.size() < 256) {
    out_ += kShortUnicode;
    out_ += static_cast<char>(s.size());
  } else if (s.size() <= UINT32_MAX) {
    out_ += kUnicode;
    u32(static_cast<uint32_t>(s.size()));
  } else {
    out_ += kUnicode8;
    u64(s.size());
  }
  out_.append(s);
}

void PickleStream::get(uint32_t slot) {
  if (slot < 256) {
    out_ += kBinGet;
    out_ += static_cast<char>(slot);
  } else {
    out_ += kLongBinGet;
    u32(slot);
  }
}

void PickleStream::persistent(uint32_t& slot, Ref ref) {
  if (slot != kUnset) return get(slot);
  out_ += kBinInt1;
  out_ += static_cast<char>(ref);
  out_ += kBinPersId;
  slot = memo_size_;
  memoize();
}

void PickleStream::keyword(std::string_view name) {
  if (auto it = keywords_.find(name); it != keywords_.end()) return get(it->second);
  persistent(keyword_class_, kKeywordClass);
  text(name);
  out_ += kTuple1;
  out_ += kReduce;
  keywords_.emplace(name, memo_size_);
  memoize();
}

bool PickleStream::value(const qv::Value& form) {
  // The reader bounds how deep its forms nest, so this recursion is bounded.
  if (--countdown_ == 0) {
    countdown_ = kPollValues;
    if (!poll_()) return false;
  }
  const qv::Value& v = form.strip_meta();
  switch (v.tag()) {
    case ValueTag::Nil: out_ += kNone; return true;
    case ValueTag::Bool: out_ += *v.as_bool() ? kTrue : kFalse; return true;
    case ValueTag::Int: integer(*v.as_int()); return true;
    case ValueTag::Float: floating(*v.as_float()); return true;
    case ValueTag::Ratio:
      persistent(fraction_, kFraction);
      integer(v.as_ratio()->numer);
      integer(v.as_ratio()->denom);
      out_ += kTuple2;
      out_ += kReduce;
      return true;
    case ValueTag::String: text(*v.as_string()); return true;
    case ValueTag::Symbol: text(v.as_symbol()->name); return true;
    case ValueTag::Keyword: keyword(v.as_keyword()->name); return true;
    case ValueTag::List: return items(*v.as_list(), kEmptyList, kAppends);
    case ValueTag::Vector: return items(*v.as_vector(), kEmptyList, kAppends);
    case ValueTag::Map:
      out_ += kEmptyDict;
      out_ += kMark;
      for (const auto& [key, val] : *v.as_map())
        if (!value(key) || !value(val)) return false;
      out_ += kSetItems;
      return true;
    case ValueTag::Set: return items(*v.as_set(), 0, kFrozenSet);
    case ValueTag::Regex:
      persistent(compile_, kCompile);
      text((*v.as_regex())->pattern());
      out_ += kTuple1;
      out_ += kReduce;
      return true;
    case ValueTag::NativeFn:
    case ValueTag::Optic:
    case ValueTag::Effect:
    case ValueTag::Atom:
    case ValueTag::Meta: text(v.type_name()); return true;
  }
  out_ += kNone;
  return true;
}

// A mark, the items and the closing opcode; `open` (nonzero) before the mark.
template <class Items>
bool PickleStream::items(const Items& xs, char open, char close) {
  if (open) out_ += open;
  out_ += kMark;
  for (const qv::Value& e : xs)
    if (!value(e)) return false;
  out_ += close;
  return true;
}

}  // namespace qv::py
