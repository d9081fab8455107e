// Content hashes: the stream markers and the hashes of the values that need
// no walk (scalars, strings, containers whose hash is known).
#pragma once
#include <cstdint>
#include <string_view>

#include "base/siphash.hpp"
#include "heap/heap.hpp"

namespace qv::content_hash {

// Stream markers of the content hashes.
constexpr uint8_t kNil = 0x00, kBool = 0x01, kInt = 0x02, kFloat = 0x03, kRatio = 0x04,
                  kSymbol = 0x05, kKeyword = 0x06, kNative = 0x07, kElemString = 0x08,
                  kSeq = 0x0A, kSet = 0x0B, kMap = 0x0C, kVariant = 0x0D;
constexpr uint8_t kInternString = 0x07, kStringEnd = 0xFF;

// A container whose walk hashed at least this many children (unfolded;
// a string counts one per kStringBytesPerStep bytes besides) has its hash
// remembered.
inline constexpr uint64_t kRememberWork = 32;
inline constexpr size_t kStringBytesPerStep = 64;

inline uint64_t scalar_hash(const VMValue& v) {
  SipHasher13 h;
  switch (v.tag()) {
    case VTag::Nil: h.write_u8(kNil); break;
    case VTag::Bool:
      h.write_u8(kBool);
      h.write_u8(v.b() ? 1 : 0);
      break;
    case VTag::Int:
      h.write_u8(kInt);
      h.write_u64(static_cast<uint64_t>(v.i()));
      break;
    case VTag::Float:
      h.write_u8(kFloat);
      h.write_u64(std::bit_cast<uint64_t>(v.f()));
      break;
    case VTag::Ratio:
      h.write_u8(kRatio);
      h.write_u64(static_cast<uint64_t>(v.numer()));
      h.write_u64(static_cast<uint64_t>(v.denom()));
      break;
    case VTag::Symbol:
      h.write_u8(kSymbol);
      h.write_u32(v.id());
      break;
    case VTag::Keyword:
      h.write_u8(kKeyword);
      h.write_u32(v.id());
      break;
    case VTag::NativeFn:
      h.write_u8(kNative);
      h.write_u16(v.native_index());
      break;
    case VTag::HeapRef: break;  // not a scalar
  }
  return h.finish();
}

inline uint64_t string_hash(uint8_t marker, std::string_view bytes) {
  return SipHasher13::framed(marker, bytes, kStringEnd);
}

// The hash of one value without walking into containers: final, unhashable,
// or a container whose hash must be computed from its children. A
// container's stored or remembered hash is final.
struct Leaf {
  enum Step : uint8_t { Done, Unhashable, Descend } step;
  uint64_t hash = 0;
  const HeapObject* obj = nullptr;
  size_t bytes = 0;  // a string's size
};

[[gnu::always_inline]] inline Leaf leaf_hash(const Heap& heap, const VMValue& v) {
  if (v.is_int()) return {Leaf::Done, SipHasher13::byte_then_u64(kInt, static_cast<uint64_t>(v.i()))};
  if (!v.is_heap()) return {Leaf::Done, scalar_hash(v)};
  const GcCell* c = heap.cell(v.key());
  if (!c) return {Leaf::Unhashable};
  switch (kind_of(c->obj)) {
    case HeapKind::String: {
      const SharedString& text = std::get<StringObj>(c->obj).text;
      return {Leaf::Done, string_hash(kElemString, text), nullptr, text.size()};
    }
    case HeapKind::Seq:
    case HeapKind::Set:
    case HeapKind::Map:
    case HeapKind::Variant:
      if (c->has_content_hash()) return {Leaf::Done, c->content_hash()};
      if (!c->plain_hash_known) return {Leaf::Descend, 0, &c->obj};
      if (std::optional<uint64_t> h = heap.plain_hash(v.key())) return {Leaf::Done, *h};
      return {Leaf::Descend, 0, &c->obj};
    default: return {Leaf::Unhashable};
  }
}

}  // namespace qv::content_hash
