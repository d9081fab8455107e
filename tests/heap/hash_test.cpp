// Content hashes, byte for byte: each expected value is SipHash-1-3 (zero
// key) of a byte stream written out by hand here.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "base/siphash.hpp"
#include "heap/heap.hpp"
#include "heap_test_util.hpp"

namespace qv {
namespace {
using namespace qv::testing;

using Bytes = std::vector<uint8_t>;

void put(Bytes& b, uint64_t x, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
uint64_t sip(const Bytes& b) { return siphash13(b.data(), b.size()); }
Bytes with(std::initializer_list<uint8_t> head) { return Bytes(head); }

uint64_t int_hash(int64_t i) {
  Bytes b{0x02};
  put(b, static_cast<uint64_t>(i), 8);
  return sip(b);
}

TEST(ContentHash, ScalarsFollowTheirByteStreams) {
  Heap heap;
  struct Case {
    VMValue v;
    Bytes bytes;
  };
  Bytes f{0x03}, r{0x04}, s{0x05}, k{0x06}, n{0x07}, i{0x02};
  put(f, std::bit_cast<uint64_t>(-2.5), 8);
  put(r, static_cast<uint64_t>(int64_t{-3}), 8);
  put(r, 4, 8);
  put(s, 77, 4);
  put(k, 77, 4);
  put(n, 300, 2);
  put(i, static_cast<uint64_t>(int64_t{-1}), 8);
  const Case cases[] = {
      {VMValue::nil(), {0x00}},
      {VMValue::boolean(true), {0x01, 0x01}},
      {VMValue::boolean(false), {0x01, 0x00}},
      {I(-1), i},
      {F(-2.5), f},
      {VMValue::ratio(-3, 4), r},
      {VMValue::symbol(77), s},
      {VMValue::keyword(77), k},
      {VMValue::native(300), n},
  };
  for (const Case& c : cases) EXPECT_EQ(heap.hash_vmvalue(c.v), sip(c.bytes)) << debug_text(c.v);
}

TEST(ContentHash, LiteralValues) {
  // Computed by an independent SipHash-1-3 implementation.
  Heap heap;
  EXPECT_EQ(heap.compute_collection_hash(seq({I(1), I(2)})), 0xe28d60f2f0d7d595ULL);
  EXPECT_EQ(heap.compute_collection_hash(seq({I(1), I(2)}, SeqKind::List)), 0xab457c8c8bedb5f1ULL);
  EXPECT_EQ(heap.compute_collection_hash(MapObj{vmap(heap, {{I(1), I(2)}})}), 0xcc0aa46baae4bfa5ULL);
  EXPECT_EQ(heap.content_hash(heap.intern_string("ab")), 0x6d104138de929f3bULL);
  EXPECT_EQ(heap.hash_vmvalue(VMValue::nil()), 0x68a914128e01e473ULL);
}

TEST(ContentHash, CollectionsFollowTheirByteStreams) {
  Heap heap;
  Bytes vec = with({0x0A, 0x01});
  put(vec, 3, 4);
  for (int64_t x : {5, 6, 7}) put(vec, int_hash(x), 8);
  EXPECT_EQ(heap.compute_collection_hash(seq({I(5), I(6), I(7)})), sip(vec));

  Bytes set = with({0x0B});
  put(set, 2, 4);
  put(set, int_hash(5) ^ int_hash(6), 8);
  EXPECT_EQ(heap.compute_collection_hash(SetObj{vset(heap, {I(6), I(5)})}), sip(set));

  Bytes map = with({0x0C});
  put(map, 2, 4);
  put(map, (int_hash(1) * 31 + int_hash(2)) ^ (int_hash(3) * 31 + int_hash(4)), 8);
  EXPECT_EQ(heap.compute_collection_hash(MapObj{vmap(heap, {{I(3), I(4)}, {I(1), I(2)}})}), sip(map));

  Bytes var = with({0x0D});
  put(var, VariantInstance::make_tag(300, 2), 4);
  put(var, int_hash(9), 8);
  EXPECT_EQ(heap.compute_collection_hash(VariantInstance::make(300, 2, {I(9)})), sip(var));

  EXPECT_NE(heap.compute_collection_hash(SetObj{heap.empty_set()}), heap.compute_collection_hash(MapObj{heap.empty_map()}));
}

// Small sequences of scalars and strings inside a sequence are hashed in one
// loop, larger ones or ones holding containers in frames of their own, and
// long ones have their hash remembered: every way gives the byte stream's
// hash, whatever the leaves' layout.
TEST(ContentHash, NestedSequencesFollowTheirByteStreams) {
  Heap heap;
  auto str_hash = [](std::string_view s) {
    Bytes b{0x08};
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0xFF);
    return sip(b);
  };
  auto seq_stream = [](size_t n) {
    Bytes b{0x0A, 0x01};
    put(b, n, 4);
    return b;
  };
  for (size_t inner_n : {1u, 2u, 15u, 16u, 17u, 32u, 40u}) {
    SCOPED_TRACE(inner_n);
    // Inner vector k: [k+0 "0" k+1 "1" ...] cut to inner_n elements.
    std::vector<VMValue> outer;
    Bytes outer_bytes = seq_stream(3);
    for (int64_t k = 0; k < 3; ++k) {
      std::vector<VMValue> elems;
      Bytes inner_bytes = seq_stream(inner_n);
      for (size_t i = 0; i < inner_n; ++i) {
        const std::string text = std::to_string(i);
        const bool is_int = i % 2 == 0;
        elems.push_back(is_int ? I(k + static_cast<int64_t>(i)) : R(heap.alloc_no_gc(StringObj{text})));
        put(inner_bytes, is_int ? int_hash(k + static_cast<int64_t>(i)) : str_hash(text), 8);
      }
      outer.push_back(R(heap.alloc_no_gc(SeqData{VVec::from_range(elems.begin(), elems.end()), SeqKind::Vector})));
      put(outer_bytes, sip(inner_bytes), 8);
    }
    const HeapKey k = heap.alloc_no_gc(SeqData{VVec::from_range(outer.begin(), outer.end()), SeqKind::Vector});
    EXPECT_EQ(heap.hash_vmvalue(R(k)), sip(outer_bytes));
    EXPECT_EQ(heap.hash_vmvalue(R(k)), sip(outer_bytes));  // again, through what was remembered
  }
}

TEST(ContentHash, SequencesHashAlikeWhateverTheirLeaves) {
  Heap heap;
  for (size_t n : {31u, 32u, 33u, 1023u, 1024u, 1025u, 1057u, 2100u}) {
    SCOPED_TRACE(n);
    std::vector<VMValue> xs;
    Bytes bytes = with({0x0A, 0x01});
    put(bytes, n, 4);
    for (size_t i = 0; i < n; ++i) {
      xs.push_back(I(static_cast<int64_t>(i)));
      put(bytes, int_hash(static_cast<int64_t>(i)), 8);
    }
    VVec front;
    for (size_t i = n; i > 0; --i) front.push_front_inplace(xs[i - 1]);
    const VVec joined = VVec::from_range(xs.begin(), xs.begin() + n / 3)
                            .concat(VVec::from_range(xs.begin() + n / 3, xs.end()));
    for (const VVec& v : {VVec::from_range(xs.begin(), xs.end()), front, joined})
      EXPECT_EQ(heap.compute_collection_hash(SeqData{v, SeqKind::Vector}), sip(bytes));
  }
}

TEST(ContentHash, StringElementsUseTheirOwnStream) {
  Heap heap;
  Bytes elem = with({0x08, 'h', 'i', 0xFF});
  HeapKey plain = heap.alloc_no_gc(StringObj{"hi"});
  HeapKey interned = heap.intern_string("hi");
  EXPECT_EQ(heap.hash_vmvalue(R(plain)), sip(elem));
  EXPECT_EQ(heap.hash_vmvalue(R(interned)), sip(elem));
  EXPECT_EQ(heap.content_hash(interned), sip(with({0x07, 'h', 'i', 0xFF})));
  EXPECT_EQ(heap.content_hash(plain), std::nullopt);
}

TEST(ContentHash, NestedCollectionsHashByContent) {
  Heap heap;
  HeapKey plain = heap.alloc_no_gc(seq({I(1)}));
  HeapKey consed = heap.intern_seq(seq({I(1)}));
  ASSERT_NE(plain, consed);
  EXPECT_EQ(heap.hash_vmvalue(R(plain)), heap.hash_vmvalue(R(consed)));
  EXPECT_EQ(heap.compute_collection_hash(seq({R(plain)})), heap.compute_collection_hash(seq({R(consed)})));
  // A variant's stored hash is never read: it is hashed anew.
  HeapKey var = heap.intern_variant(VariantInstance::make(1, 0, {R(plain)}));
  EXPECT_EQ(heap.hash_vmvalue(R(var)), heap.content_hash(var));
}

// The hash of a value by its byte stream, written out level by level
// (maps and sets through the heap, whose streams are checked above).
uint64_t stream_hash(const Heap& heap, const VMValue& v) {
  Bytes b;
  switch (v.tag()) {
    case VTag::Int: return int_hash(v.i());
    case VTag::Nil: return sip({0x00});
    case VTag::Bool: return sip({0x01, static_cast<uint8_t>(v.b())});
    case VTag::Float:
      b = {0x03};
      put(b, std::bit_cast<uint64_t>(v.f()), 8);
      return sip(b);
    case VTag::Keyword:
      b = {0x06};
      put(b, v.id(), 4);
      return sip(b);
    default: break;
  }
  const HeapObject& o = *heap.get(v.key());
  if (const auto* str = std::get_if<StringObj>(&o)) {
    b = {0x08};
    b.insert(b.end(), str->text.view().begin(), str->text.view().end());
    b.push_back(0xFF);
    return sip(b);
  }
  if (const auto* q = std::get_if<SeqData>(&o)) {
    b = {0x0A, static_cast<uint8_t>(q->kind())};
    put(b, q->data.size(), 4);
    for (const VMValue& x : q->data) put(b, stream_hash(heap, x), 8);
    return sip(b);
  }
  return *heap.hash_vmvalue(v);
}

// Long sequences hash their children a run at a time: rows of scalars and
// strings side by side, anything else alone. Every shape, and every way a
// run can end (a child of another size, one that needs a walk of its own,
// the run's limits), gives the byte stream's hash.
TEST(ContentHash, RunsOfChildrenFollowTheirByteStreams) {
  Heap heap;
  std::vector<VMValue> kids;
  auto vec = [&](std::vector<VMValue> xs, SeqKind kind = SeqKind::Vector) {
    return R(heap.alloc_no_gc(SeqData{VVec::from_range(xs.begin(), xs.end()), kind}));
  };
  auto str = [&](size_t n, char c = 'a') { return R(heap.alloc_no_gc(StringObj{std::string(n, c)})); };
  // Pairs with strings of every length around the word boundaries.
  for (size_t n = 0; n <= 24; ++n) kids.push_back(vec({I(static_cast<int64_t>(n) - 12), str(n, char('a' + n))}));
  // Children that are values themselves, between and after rows.
  kids.insert(kids.end(), {I(INT64_MIN), str(3), str(15), F(-0.5), VMValue::nil(), VMValue::keyword(9)});
  for (int64_t i = 0; i < 5; ++i) kids.push_back(vec({F(1.5), VMValue::keyword(3), VMValue::boolean(i % 2 == 0)}));
  // Known hashes: an interned vector, a map, a remembered plain vector.
  const HeapKey consed = heap.intern_seq(seq({I(1), I(2)}));
  const HeapKey map = heap.intern_map(vmap(heap, {{I(1), I(2)}}));
  std::vector<VMValue> many(40, str(2));
  const VMValue remembered = vec(many);
  ASSERT_TRUE(heap.hash_vmvalue(remembered));
  for (int i = 0; i < 6; ++i) kids.push_back(vec({R(consed), R(map), remembered}));
  // A child that needs a walk (a nested plain vector) in the middle of a run.
  kids.push_back(vec({I(1), vec({I(2), str(1)})}));
  for (int i = 0; i < 5; ++i) kids.push_back(vec({I(i), str(1)}, i % 2 ? SeqKind::List : SeqKind::Vector));
  // The largest rows taken whole, and one element more.
  for (size_t n : {16u, 16u, 17u, 4u, 4u, 4u, 4u, 0u, 0u, 0u, 0u}) {
    std::vector<VMValue> row;
    for (size_t i = 0; i < n; ++i) row.push_back(i % 2 ? str(i) : I(static_cast<int64_t>(i)));
    kids.push_back(vec(row));
  }
  // Long strings: a row whose work passes the threshold is remembered.
  std::vector<VMValue> long_row(16, str(200));
  for (int i = 0; i < 4; ++i) kids.push_back(vec(long_row));
  const VMValue outer = vec(kids);
  const uint64_t expected = stream_hash(heap, outer);
  EXPECT_EQ(heap.hash_vmvalue(outer), expected);
  EXPECT_EQ(heap.hash_vmvalue(outer), expected);  // again, through what was remembered
  EXPECT_EQ(heap.plain_hash(kids.back().key()), stream_hash(heap, kids.back()));
  EXPECT_EQ(heap.plain_hash(kids.front().key()), std::nullopt);

  // An identity object in a row makes the whole unhashable.
  kids[30] = vec({I(1), R(heap.alloc_no_gc(AtomCell{}))});
  EXPECT_EQ(heap.hash_vmvalue(vec(kids)), std::nullopt);
}

TEST(ContentHash, IdentityObjectsAndStaleKeysAreUnhashable) {
  Heap heap;
  HeapObject identity[] = {closure(), AtomCell{}, OpticKind{optic::Each{}}, RegexObj{}, KeyBox{},
                           Effect{}};
  for (HeapObject& o : identity) {
    HeapKey k = heap.alloc_no_gc(std::move(o));
    EXPECT_EQ(heap.hash_vmvalue(R(k)), std::nullopt);
    EXPECT_EQ(heap.compute_collection_hash(seq({I(1), R(k)})), std::nullopt);
  }
  HeapKey gone = heap.alloc_no_gc(seq({}));
  heap.collect({});
  EXPECT_EQ(heap.hash_vmvalue(R(gone)), std::nullopt);
  EXPECT_EQ(heap.compute_collection_hash(StringObj{"x"}), std::nullopt);
}

}  // namespace
}  // namespace qv
