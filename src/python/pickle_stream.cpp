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
constexpr char kStackGlobal = '\x93', kBinGet = 'h', kLongBinGet = 'j';

}  // namespace

std::string PickleStream::of(const qv::Value& form) {
  PickleStream s;
  s.out_ += kProto;
  s.out_ += '\x04';
  s.value(form);
  s.out_ += kStop;
  return std::move(s.out_);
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

void PickleStream::global(uint32_t& slot, std::string_view module, std::string_view name) {
  if (slot != kUnset) return get(slot);
  text(module);
  text(name);
  out_ += kStackGlobal;
  slot = memo_size_;
  memoize();
}

void PickleStream::keyword(std::string_view name) {
  if (auto it = keywords_.find(name); it != keywords_.end()) return get(it->second);
  global(keyword_class_, "quorvel", "Keyword");
  text(name);
  out_ += kTuple1;
  out_ += kReduce;
  keywords_.emplace(name, memo_size_);
  memoize();
}

void PickleStream::value(const qv::Value& form) {
  // The reader bounds how deep its forms nest, so this recursion is bounded.
  const qv::Value& v = form.strip_meta();
  switch (v.tag()) {
    case ValueTag::Nil: out_ += kNone; return;
    case ValueTag::Bool: out_ += *v.as_bool() ? kTrue : kFalse; return;
    case ValueTag::Int: return integer(*v.as_int());
    case ValueTag::Float: return floating(*v.as_float());
    case ValueTag::Ratio:
      global(fraction_, "fractions", "Fraction");
      integer(v.as_ratio()->numer);
      integer(v.as_ratio()->denom);
      out_ += kTuple2;
      out_ += kReduce;
      return;
    case ValueTag::String: return text(*v.as_string());
    case ValueTag::Symbol: return text(v.as_symbol()->name);
    case ValueTag::Keyword: return keyword(v.as_keyword()->name);
    case ValueTag::List:
    case ValueTag::Vector:
      out_ += kEmptyList;
      out_ += kMark;
      if (v.tag() == ValueTag::List) {
        for (const qv::Value& e : *v.as_list()) value(e);
      } else {
        for (const qv::Value& e : *v.as_vector()) value(e);
      }
      out_ += kAppends;
      return;
    case ValueTag::Map:
      out_ += kEmptyDict;
      out_ += kMark;
      for (const auto& [key, val] : *v.as_map()) {
        value(key);
        value(val);
      }
      out_ += kSetItems;
      return;
    case ValueTag::Set:
      out_ += kMark;
      for (const qv::Value& e : *v.as_set()) value(e);
      out_ += kFrozenSet;
      return;
    case ValueTag::Regex:
      global(compile_, "re", "compile");
      text((*v.as_regex())->pattern());
      out_ += kTuple1;
      out_ += kReduce;
      return;
    case ValueTag::NativeFn:
    case ValueTag::Optic:
    case ValueTag::Effect:
    case ValueTag::Atom:
    case ValueTag::Meta: return text(v.type_name());
  }
  out_ += kNone;
}

}  // namespace qv::py
