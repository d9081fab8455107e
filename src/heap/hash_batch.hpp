// Hashes a run of a sequence's children together. The commonest large
// shapes are long sequences of scalars, strings and small sequences of
// those (rows, pairs); one at a time, each child costs a few dependent
// memory reads and three or four short SipHash streams. Here a run of
// children is read level by level (the children's cells, then their
// elements, then the strings' cells, then the strings' bytes), so that the
// reads of one level go out together, and the streams of one shape are
// hashed side by side (siphash13_many). The hashes are those of the walk.
#pragma once
#include <cstddef>
#include <cstdint>

#include <optional>

#include "base/siphash_lanes.hpp"
#include "heap/heap.hpp"

namespace qv::content_hash {

class SeqHashBatch {
 public:
  // Children taken at most in one run. Short runs do better than long
  // ones: the processor still waits on the last level of one run while it
  // starts on the first of the next (pairs of an int and a string hashed
  // 10-15 % faster than in runs of 16, and no shape measured was clearly
  // slower).
  static constexpr size_t kChildren = 8;
  // A sequence child is taken when it has at most this many elements.
  static constexpr size_t kFlatSize = 16;
  // Elements of the run's sequences: room for kChildren of kFlatSize.
  static constexpr size_t kElements = kChildren * kFlatSize;

  explicit SeqHashBatch(const Heap& heap) : heap_(heap) {}

  // Hashes the longest run at the start of kids[0, n) (n <= kChildren) that
  // needs no walk: scalars, strings, containers whose hash is known, and
  // sequences of up to kFlatSize such values, all of one size. Gives the
  // run's length; hash[i] is child i's hash and work[i] the work it took
  // (the walk's measure). A run may be empty.
  size_t hash(const VMValue* kids, size_t n, uint64_t* hash, uint64_t* work);

 private:
  // A child that is a sequence: its elements' hashes are slots
  // [first, first + its size).
  struct SeqKid {
    const SeqData* seq;
    HeapKey key;
    uint16_t first;
    uint16_t kid;
  };
  // Streams of `words` whole words each, hashed together; a stream's hash
  // goes to slots_[slot[i]].
  template <size_t kCap, size_t kWords>
  struct Streams {
    uint64_t words[kWords ? kWords : 1][kCap];  // words[j][i]: word j of stream i
    uint64_t last[kCap];
    uint64_t hash[kCap];
    uint16_t slot[kCap];
    size_t count = 0;
    // Hashes the streams, of `nwords` whole words each, into hash[].
    void run(size_t nwords) { siphash13_many(&words[0][0], nwords, kCap, last, count, hash); }
  };
  static constexpr size_t kSlots = kElements + kChildren;
  // Strings up to this size are hashed side by side (their streams are two
  // whole words at most); longer ones one at a time.
  static constexpr size_t kShortString = 14;

  // A string whose bytes are read in the last pass.
  struct PendingString {
    const SharedString* text;
    uint16_t slot;
  };

  size_t take(const VMValue* kids, size_t n);
  bool take_kid(size_t i, const VMValue& v, size_t& elements);
  bool take_elements(const SeqKid& q);
  bool take_value(size_t kid, size_t slot, const VMValue& v);
  bool take_cell(size_t kid, size_t slot, const GcCell& c, HeapKey key);
  std::optional<uint64_t> known_hash(const GcCell& c, HeapKey key) const;
  void stream_int(int64_t x, uint16_t slot);
  void stream_string(const SharedString& text, uint16_t slot);
  void hash_leaves();
  void hash_seqs(uint64_t* hash, uint64_t* work);

  const Heap& heap_;
  PendingString strings_[kSlots];
  size_t nstrings_ = 0;
  SeqKid seqs_[kChildren];
  size_t nseqs_ = 0;
  bool is_seq_[kChildren];
  size_t seq_size_ = 0;  // the size of every sequence child of the run
  uint64_t kid_work_[kChildren];
  uint64_t slots_[kSlots];
  Streams<kSlots, 0> leaves0_;
  Streams<kSlots, 1> leaves1_;
  Streams<kSlots, 2> leaves2_;
  Streams<kChildren, kFlatSize> seq_streams_;
};

}  // namespace qv::content_hash
