#include "heap/hash_batch.hpp"

#include <variant>

#include "heap/content_hash.hpp"

namespace qv::content_hash {

// The helpers below are inline: they run for every element, and each call
// would cost about as much as the work it does.

// A container's stored or remembered hash (leaf_hash's rule).
[[gnu::always_inline]] inline std::optional<uint64_t> SeqHashBatch::known_hash(const GcCell& c, HeapKey key) const {
  switch (kind_of(c.obj)) {
    case HeapKind::Seq:
    case HeapKind::Set:
    case HeapKind::Map:
    case HeapKind::Variant:
      if (c.has_content_hash()) return c.content_hash();
      if (c.plain_hash_known) return heap_.plain_hash(key);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// kInt, then the 8 bytes: one whole word and a byte.
[[gnu::always_inline]] inline void SeqHashBatch::stream_int(int64_t x, uint16_t slot) {
  const auto u = static_cast<uint64_t>(x);
  const size_t i = leaves1_.count++;
  leaves1_.words[0][i] = kInt | (u << 8);
  leaves1_.last[i] = sip_last_block(u >> 56, 9);
  leaves1_.slot[i] = slot;
}

// kElemString, the bytes, kStringEnd (string_hash's stream).
[[gnu::always_inline]] inline void SeqHashBatch::stream_string(const SharedString& text, uint16_t slot) {
  const size_t n = text.size();
  if (n > kShortString) {
    slots_[slot] = string_hash(kElemString, text);
    return;
  }
  const char* p = text.data();
  const uint64_t length = n + 2;
  if (n < 7) {
    const uint64_t w = kElemString | (SipHasher13::load_partial(p, n) << 8) | (uint64_t{kStringEnd} << (8 * (n + 1)));
    if (n < 6) {
      leaves0_.last[leaves0_.count] = sip_last_block(w, length);
      leaves0_.slot[leaves0_.count++] = slot;
    } else {
      leaves1_.words[0][leaves1_.count] = w;
      leaves1_.last[leaves1_.count] = sip_last_block(0, length);
      leaves1_.slot[leaves1_.count++] = slot;
    }
    return;
  }
  const uint64_t w0 = kElemString | (SipHasher13::load_partial(p, 7) << 8);
  const size_t rest = n - 7;  // bytes after the first word, kStringEnd besides
  const uint64_t w1 = SipHasher13::load_partial(p + 7, rest) | (uint64_t{kStringEnd} << (8 * rest));
  if (rest < 7) {
    leaves1_.words[0][leaves1_.count] = w0;
    leaves1_.last[leaves1_.count] = sip_last_block(w1, length);
    leaves1_.slot[leaves1_.count++] = slot;
  } else {
    leaves2_.words[0][leaves2_.count] = w0;
    leaves2_.words[1][leaves2_.count] = w1;
    leaves2_.last[leaves2_.count] = sip_last_block(0, length);
    leaves2_.slot[leaves2_.count++] = slot;
  }
}

// A string (its bytes read later) or a container of known hash; else
// false.
[[gnu::always_inline]] inline bool SeqHashBatch::take_cell(size_t kid, size_t slot, const GcCell& c, HeapKey key) {
  if (const auto* str = std::get_if<StringObj>(&c.obj)) {
    kid_work_[kid] += str->text.size() / kStringBytesPerStep;
    strings_[nstrings_++] = PendingString{&str->text, static_cast<uint16_t>(slot)};
    return true;
  }
  const std::optional<uint64_t> h = known_hash(c, key);
  if (h) slots_[slot] = *h;
  return h.has_value();
}

[[gnu::always_inline]] inline bool SeqHashBatch::take_value(size_t kid, size_t slot, const VMValue& v) {
  if (v.is_int()) {
    stream_int(v.i(), static_cast<uint16_t>(slot));
    return true;
  }
  if (!v.is_heap()) {
    slots_[slot] = scalar_hash(v);
    return true;
  }
  const GcCell* c = heap_.cell(v.key());
  return c && take_cell(kid, slot, *c, v.key());
}

// Child i: a value that needs no walk, or a small sequence of the run's
// size, whose elements are taken in the next pass.
[[gnu::always_inline]] inline bool SeqHashBatch::take_kid(size_t i, const VMValue& v, size_t& elements) {
  is_seq_[i] = false;
  kid_work_[i] = 1;
  if (!v.is_heap()) return take_value(i, kElements + i, v);
  const GcCell* c = heap_.cell(v.key());
  if (!c) return false;
  const auto* s = std::get_if<SeqData>(&c->obj);
  if (!s || c->has_content_hash() || (c->plain_hash_known && known_hash(*c, v.key())))
    return take_cell(i, kElements + i, *c, v.key());
  const size_t m = s->data.size();
  if (m > kFlatSize) return false;
  if (seq_size_ == SIZE_MAX) seq_size_ = m;
  if (m != seq_size_) return false;
  is_seq_[i] = true;
  kid_work_[i] += m;
  seqs_[nseqs_++] = SeqKid{s, v.key(), static_cast<uint16_t>(elements), static_cast<uint16_t>(i)};
  elements += m;
  return true;
}

// A sequence child's elements: false when one needs a walk.
[[gnu::always_inline]] inline bool SeqHashBatch::take_elements(const SeqKid& q) {
  size_t slot = q.first;
  for (const VMValue& x : q.seq->data) {
    if (!take_value(q.kid, slot++, x)) return false;
  }
  return true;
}

// Takes the longest run at the start of kids[0, n), a level at a time: the
// children's cells, the sequences' elements and their cells, the strings'
// bytes. The reads of one level do not wait for each other. A sequence
// with an element that needs a walk ends the run before it: the run is
// taken again, shorter (its cells are at hand by then).
size_t SeqHashBatch::take(const VMValue* kids, size_t n) {
  for (;;) {
    nseqs_ = nstrings_ = 0;
    seq_size_ = SIZE_MAX;
    leaves0_.count = leaves1_.count = leaves2_.count = 0;
    size_t taken = 0, elements = 0;
    while (taken < n && take_kid(taken, kids[taken], elements)) ++taken;
    size_t s = 0;
    while (s < nseqs_ && take_elements(seqs_[s])) ++s;
    if (s < nseqs_) {
      n = seqs_[s].kid;
      continue;
    }
    for (size_t i = 0; i < nstrings_; ++i) stream_string(*strings_[i].text, strings_[i].slot);
    return taken;
  }
}

void SeqHashBatch::hash_leaves() {
  auto run = [this](auto& streams, size_t nwords) {
    if (streams.count == 0) return;
    streams.run(nwords);
    for (size_t i = 0; i < streams.count; ++i) slots_[streams.slot[i]] = streams.hash[i];
  };
  run(leaves0_, 0);
  run(leaves1_, 1);
  run(leaves2_, 2);
}

// Each sequence child's stream: kSeq, its kind, its size (4 bytes), then
// its elements' hashes; six bytes, then whole words, so the words straddle.
void SeqHashBatch::hash_seqs(uint64_t* hash, uint64_t* work) {
  Streams<kChildren, kFlatSize>& st = seq_streams_;
  const size_t m = seq_size_;
  st.count = nseqs_;
  for (size_t i = 0; i < nseqs_; ++i) {
    const SeqKid& q = seqs_[i];
    const uint64_t* h = slots_ + q.first;
    uint64_t carry = kSeq | (uint64_t{static_cast<uint8_t>(q.seq->kind())} << 8) | (uint64_t{m & 0xffffffff} << 16);
    for (size_t j = 0; j < m; ++j) {
      st.words[j][i] = carry | (h[j] << 48);
      carry = h[j] >> 16;
    }
    st.last[i] = sip_last_block(carry, 6 + 8 * m);
  }
  if (st.count == 0) return;
  st.run(m);
  for (size_t i = 0; i < nseqs_; ++i) {
    const SeqKid& q = seqs_[i];
    hash[q.kid] = st.hash[i];
    work[q.kid] = kid_work_[q.kid];
    if (q.key.version != 0 && kid_work_[q.kid] - 1 >= kRememberWork) heap_.remember_plain_hash(q.key, st.hash[i]);
  }
}

size_t SeqHashBatch::hash(const VMValue* kids, size_t n, uint64_t* hash, uint64_t* work) {
  const size_t taken = take(kids, n);
  if (taken == 0) return 0;
  hash_leaves();
  for (size_t i = 0; i < taken; ++i) {
    if (is_seq_[i]) continue;
    hash[i] = slots_[kElements + i];
    work[i] = kid_work_[i];
  }
  hash_seqs(hash, work);
  return taken;
}

}  // namespace qv::content_hash
