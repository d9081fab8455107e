#include "python/compact_stream.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "python/keyword.hpp"

namespace qv::py {
namespace {

// The length of the UTF-8 sequence starting at s[i] if it is valid (no
// overlong form, no surrogate, nothing past U+10FFFF); 0 otherwise.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The second byte's range narrows for E0 (no overlong), ED (no
  // surrogate), F0 (no overlong) and F4 (nothing past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

bool CompactStream::Texts::add(std::string_view s) {
  int64_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  utf8.append(s);
  chars += count;
  ends.push_back(chars);
  return true;
}

Result<CompactStream::Form, CompactStream::Failure> CompactStream::of_runtime(const VM& vm, VMValue v,
                                                                               StepBudget* budget) {
  CompactStream s(vm, budget);
  if (!s.value(v)) return fail(s.stopped_ ? Failure::Stopped : Failure::NotTaken);
  if (s.keyword_count_ == 0 || !s.keyword_table()) return fail(Failure::NotTaken);
  return std::move(s.out_);
}

bool CompactStream::value(VMValue v) {
  if (!pay(budget_)) {
    stopped_ = true;
    return false;
  }
  if (++out_.values > kProbe && keyword_count_ == 0) return false;
  switch (v.tag()) {
    case VTag::Nil: out_.tags += kNone; return true;
    case VTag::Bool: out_.tags += v.b() ? kTrue : kFalse; return true;
    case VTag::Int:
      out_.tags += kInt;
      out_.ints.push_back(v.i());
      return true;
    case VTag::Float:
      out_.tags += kFloat;
      out_.floats.push_back(v.f());
      return true;
    case VTag::Ratio: return false;
    case VTag::Symbol: return text(vm_.interner.text(v.id()));
    case VTag::Keyword: return keyword(v.id());
    case VTag::NativeFn: return text("native-fn");
    case VTag::HeapRef: break;
  }
  const HeapObject* obj = vm_.heap.get(v.key());
  if (!obj) {
    out_.tags += kNone;  // a freed object
    return true;
  }
  return object(*obj);
}

bool CompactStream::object(const HeapObject& obj) {
  switch (kind_of(obj)) {
    case HeapKind::String: return text(std::get<StringObj>(obj).text);
    case HeapKind::Seq: return items(kList, std::get<SeqData>(obj).data);
    case HeapKind::Set: return items(kFrozenset, std::get<SetObj>(obj).set);
    case HeapKind::Map: {
      const VMap& map = std::get<MapObj>(obj).map;
      if (depth_ >= kDepth) return false;
      ++depth_;
      out_.tags += kDict;
      out_.ints.push_back(static_cast<int64_t>(map.size()));
      for (const auto& [key, val] : map)
        if (!value(key) || !value(val)) return false;
      --depth_;
      return true;
    }
    case HeapKind::Closure:
    case HeapKind::ClosureTemplate: return text("closure");
    case HeapKind::Continuation: return text("continuation");
    case HeapKind::Atom: return text("atom");
    case HeapKind::Optic: return text("optic");
    case HeapKind::KeyBox: return text("keybox");
    case HeapKind::Regex: return false;
    case HeapKind::Effect: return text("effect");
    case HeapKind::Variant:
      return text("variant(tag=" + std::to_string(std::get<VariantInstance>(obj).tag) + ")");
  }
  out_.tags += kNone;
  return true;
}

template <class Items>
bool CompactStream::items(Tag tag, const Items& xs) {
  if (depth_ >= kDepth) return false;
  ++depth_;
  out_.tags += tag;
  out_.ints.push_back(static_cast<int64_t>(xs.size()));
  for (const VMValue& e : xs)
    if (!value(e)) return false;
  --depth_;
  return true;
}

bool CompactStream::text(std::string_view s) {
  if (!out_.texts.add(s)) return false;
  out_.tags += kText;
  return true;
}

bool CompactStream::keyword(uint32_t id) {
  const size_t word = id / 64;
  if (word >= seen_.size()) seen_.resize(std::max(word + 1, 2 * seen_.size()), 0);
  const uint64_t bit = uint64_t{1} << (id % 64);
  if ((seen_[word] & bit) == 0) {
    seen_[word] |= bit;
    ++keyword_count_;
  }
  out_.tags += kKeyword;
  keyword_slots_.push_back(out_.ints.size());
  out_.ints.push_back(id);
  return true;
}

bool CompactStream::keyword_table() {
  // The numbers written, in ascending order: the interner's texts are read
  // in the order they are kept.
  std::vector<uint32_t> ids;
  ids.reserve(keyword_count_);
  for (size_t w = 0; w < seen_.size(); ++w)
    for (uint64_t bits = seen_[w]; bits != 0; bits &= bits - 1)
      ids.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
  for (uint32_t id : ids) {
    std::string_view name = vm_.interner.text(id);
    if (!out_.names.add(name)) return false;
    out_.hashes.push_back(keyword_hash(name));
  }
  const uint32_t low = ids.front();
  const uint64_t span = uint64_t{ids.back()} - low + 1;
  out_.places.reserve(ids.size());
  if (span <= 2 * ids.size() + 4096) {
    // Indexed by number: the table has holes where no keyword was written.
    for (uint32_t id : ids) out_.places.push_back(id - low);
    for (size_t slot : keyword_slots_) out_.ints[slot] -= low;
    out_.table_size = static_cast<int64_t>(span);
    return true;
  }
  // Indexed by order: each number's rank among those written.
  for (size_t i = 0; i < ids.size(); ++i) out_.places.push_back(static_cast<int64_t>(i));
  for (size_t slot : keyword_slots_) {
    auto at = std::lower_bound(ids.begin(), ids.end(), static_cast<uint32_t>(out_.ints[slot]));
    out_.ints[slot] = at - ids.begin();
  }
  out_.table_size = static_cast<int64_t>(ids.size());
  return true;
}

}  // namespace qv::py
