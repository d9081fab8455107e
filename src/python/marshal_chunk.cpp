/*
 * Serialises runtime values straight into a byte string that marshal can load, one list or dict
 * per chunk. open() writes the head, each add_item or add_entry appends one item through the
 * recursive value(), and close() completes the framing. An item goes in whole or not at all: add()
 * marks the state before it and rolls back when any part is refused. Repeated scalars pass through
 * once(), whose table of stamped slots must stay in step with the numbers marshal gives flagged
 * objects.
 */
#include "python/marshal_chunk.hpp"

#include <algorithm>
#include <bit>
#include <variant>

namespace qv::py {
namespace {

// The type codes used, as the marshal module names them.
constexpr char kNone = 'N', kTrue = 'T', kFalse = 'F', kInt = 'i', kLong = 'l', kBinaryFloat = 'g';
constexpr char kUnicode = 'u', kList = '[', kDict = '{', kDictEnd = '0', kFrozenSet = '>', kRef = 'r';
constexpr char kFlagRef = '\x80';

}  // namespace

void MarshalChunk::open(bool dict) {
  out_.clear();
  dict_ = dict;
  open_ = true;
  items_ = values_ = 0;
  refs_ = 0;
  // The table is allocated at the first open() and kept; later chunks only change the stamp.
  if (seen_.empty()) seen_.resize(kSeenSlots);
  restamp();
  if (dict) {
    out_ += kDict;
  } else {
    out_ += kList;
    u32(0);  // the count, written at close()
  }
}

// Empties the table at once.
void MarshalChunk::restamp() {
  // Stamp 0 belongs to slots never written, so it is skipped: with it as the current stamp,
  // cleared slots would look taken.
  if (++stamp_ == 0) {  // the stamps wrapped: clear them
    std::fill(seen_.begin(), seen_.end(), Seen{});
    stamp_ = 1;
  }
}

std::string_view MarshalChunk::close() {
  open_ = false;
  if (dict_) {
    out_ += kDictEnd;
  } else {
    // Fills in the four count bytes behind the list code, low byte first: 300 items give 2C 01 00
    // 00.
    for (int i = 0; i < 4; ++i) out_[1 + i] = static_cast<char>((items_ >> (8 * i)) & 0xFF);
  }
  return out_;
}

template <class Write>
MarshalChunk::Add MarshalChunk::add(uint32_t levels, StepBudget* budget, uint64_t& written, Write write) {
  const size_t mark = out_.size();
  item_start_ = values_;
  item_refs_ = refs_;
  levels_ = std::min(levels, kDepth);
  budget_ = budget;
  if (write()) {
    ++items_;
    written += values_ - item_start_;
    return Add::Added;
  }
  // Cuts off whatever a half-written item left, so the chunk can still take further items or be
  // closed.
  out_.resize(mark);
  values_ = item_start_;
  // The scalars numbered since are unwritten: the table forgets them, and
  // the earlier ones too (rare: only sharing is lost).
  refs_ = item_refs_;
  restamp();
  return stopped_ ? Add::Stopped : Add::NotPlain;
}

MarshalChunk::Add MarshalChunk::add_item(VMValue v, uint32_t levels, StepBudget* budget, uint64_t& written) {
  return add(levels, budget, written, [&] { return value(v, false, 0); });
}

MarshalChunk::Add MarshalChunk::add_entry(VMValue k, VMValue v, uint32_t levels, StepBudget* budget,
                                          uint64_t& written) {
  // Key and value form one item: they share the value limit, and a refusal of either removes both.
  return add(levels, budget, written, [&] { return value(k, true, 0) && value(v, false, 0); });
}

void MarshalChunk::u32(uint32_t n) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out_.append(b, 4);
}

void MarshalChunk::integer(int64_t n) {
  // Codes n as a 32-bit int where it fits, else as a long. 2147483649 is 1 + 2 * 2^30, so its
  // digits are 1, 0, 2 with count 3; its negative has the same digits and count -3.
  if (n >= INT32_MIN && n <= INT32_MAX) {
    out_ += kInt;
    u32(static_cast<uint32_t>(static_cast<int32_t>(n)));
    return;
  }
  // Fifteen-bit digits, least significant first; the count carries the sign.
  uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // A magnitude of at most 64 bits needs five 15-bit digits of two bytes each. It is taken in
  // unsigned arithmetic so that INT64_MIN does not overflow.
  char digits[10];
  int32_t count = 0;
  for (; mag != 0; mag >>= 15, ++count) {
    digits[2 * count] = static_cast<char>(mag & 0xFF);
    digits[2 * count + 1] = static_cast<char>((mag >> 8) & 0x7F);
  }
  out_ += kLong;
  u32(static_cast<uint32_t>(n < 0 ? -count : count));
  out_.append(digits, 2 * static_cast<size_t>(count));
}

// Refused when it holds an encoded surrogate (ED A0..BF), which the
// pickle's text accepts and marshal's does not.
bool MarshalChunk::text(std::string_view s) {
  if (s.size() > UINT32_MAX) return false;
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0)
      return false;
  out_ += kUnicode;
  u32(static_cast<uint32_t>(s.size()));
  out_.append(s);
  return true;
}

bool MarshalChunk::shared(uint8_t kind, uint64_t bits) {
  uint64_t h = (bits ^ kind) * 0x9E3779B97F4A7C15ull;
  // Linear probing: a slot with an old stamp ends the search as a miss and is taken at once. It
  // terminates because the table has more slots than a chunk has scalars.
  for (uint32_t i = static_cast<uint32_t>(h >> 40) % kSeenSlots;; i = (i + 1) % kSeenSlots) {
    Seen& s = seen_[i];
    if (s.stamp != stamp_) {
      // The number is recorded before the scalar is written. If that write then fails, the whole
      // item fails and add() drops the entry by restamping.
      s = Seen{bits, refs_, stamp_, kind};
      break;
    }
    if (s.kind == kind && s.bits == bits) {
      out_ += kRef;
      u32(s.ref);
      return true;
    }
  }
  // Written now, flagged: marshal numbers the flagged objects in order.
  ++refs_;
  return false;
}

template <class Write>
bool MarshalChunk::once(uint8_t kind, uint64_t bits, Write write) {
  if (shared(kind, bits)) return true;
  const size_t at = out_.size();
  if (!write()) return false;
  // The flag is set afterwards because the write chooses the code: a small int's 'i', 0x69,
  // becomes 0xE9, a long's 'l' becomes 0xEC.
  out_[at] = static_cast<char>(out_[at] | kFlagRef);
  return true;
}

bool MarshalChunk::value(VMValue v, bool key, uint32_t depth) {
  if (!pay(budget_)) {
    stopped_ = true;
    return false;
  }
  // Containers and back references count too: a vector of 4095 integers makes 4096 values and
  // passes, one more element is refused.
  if (++values_ - item_start_ > kValues) return false;
  switch (v.tag()) {
    case VTag::Nil: out_ += kNone; return true;
    case VTag::Bool: out_ += v.b() ? kTrue : kFalse; return true;
    case VTag::Int: return once(1, static_cast<uint64_t>(v.i()), [&] { integer(v.i()); return true; });
    case VTag::Float: {
      // Matching on the bit pattern keeps 0.0 and -0.0 apart, which == would merge.
      uint64_t bits = std::bit_cast<uint64_t>(v.f());
      return once(2, bits, [&] {
        char b[9] = {kBinaryFloat};
        for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        out_.append(b, 9);
        return true;
      });
    }
    case VTag::Symbol: return once(4, v.id(), [&] { return text(vm_.interner.text(v.id())); });
    case VTag::HeapRef: break;
    default: return false;  // ratios, keywords, natives
  }
  const HeapObject* obj = vm_.heap.get(v.key());
  if (!obj) return false;
  if (const auto* s = std::get_if<StringObj>(obj)) {
    const HeapKey k = v.key();
    // Strings match by heap key, not by content: equal texts in two heap objects are written
    // twice.
    return once(3, (uint64_t{k.index} << 32) | k.version, [&] { return text(s->text); });
  }
  return object(*obj, key, depth);
}

// With levels_ 1, [1 2] passes and [[1]] is refused, its inner vector needing level 2; with 0 only
// scalars pass.
bool MarshalChunk::object(const HeapObject& obj, bool key, uint32_t depth) {
  // A collection is a key only as the item of a list chunk; its own items
  // nest one level deeper.
  if (key || depth + 1 > levels_) return false;
  if (const auto* seq = std::get_if<SeqData>(&obj)) return items(kList, seq->data, false, depth + 1);
  if (const auto* set = std::get_if<SetObj>(&obj)) return items(kFrozenSet, set->set, true, depth + 1);
  const auto* map = std::get_if<MapObj>(&obj);
  if (!map) return false;
  // A dict carries no count: its pairs run until the end code.
  out_ += kDict;
  for (const auto& [k, x] : map->map)
    if (!value(k, true, depth + 1) || !value(x, false, depth + 1)) return false;
  out_ += kDictEnd;
  return true;
}

template <class Items>
bool MarshalChunk::items(char code, const Items& xs, bool keys, uint32_t depth) {
  if (xs.size() > UINT32_MAX) return false;
  out_ += code;
  u32(static_cast<uint32_t>(xs.size()));
  // A refusal midway leaves the count and some elements in out_; add() removes them.
  for (const VMValue& x : xs)
    if (!value(x, keys, depth)) return false;
  return true;
}

}  // namespace qv::py
