// The content hash of a container: a walk with explicit stacks over its
// children, and the heap's memory of the hashes of plain containers.
#include <algorithm>
#include <memory>
#include <variant>

#include "base/siphash.hpp"
#include "heap/content_hash.hpp"
#include "heap/hash_batch.hpp"
#include "heap/heap.hpp"

namespace qv {
namespace {

using namespace content_hash;

// Hashes a container bottom-up with explicit stacks: a sequence's or a
// variant's frame streams its children's hashes into its hasher as they come;
// a set's or a map's collects them on `results_` and combines them when it is
// exhausted.
// A stored plain container's hash is remembered once its walk took some work
// (see kRememberWork): that keeps shared parts from being walked again,
// while a million small vectors do not fill the table.
// Each child pays the heap's budget a step; stopped, the walk answers no
// hash (only the hashes of whole parts are remembered).
class HashWalk {
 public:
  explicit HashWalk(const Heap& heap) : heap_(heap) {}

  // The hash of root; `key` is root's own key when it is a stored plain
  // object whose hash is to be remembered, else a key of version 0.
  std::optional<uint64_t> run(const HeapObject& root, HeapKey key = {}) {
    open(root, key);
    for (;;) {
      Frame& f = frames_.back();
      const HeapObject* inner = nullptr;
      HeapKey inner_key;
      // One pass per child: a child whose hash is known is stored, the
      // first that is not opens a frame. A sequence's children go by runs
      // where they can.
      for (;;) {
        if (f.seq && f.next >= f.batch_after && f.seq->size() - f.next >= kBatchMin) {
          const std::optional<size_t> taken = batch_children(f);
          if (!taken) return std::nullopt;
          if (*taken > 0) continue;
        }
        const std::optional<VMValue> child = next_child(f);
        if (!child) break;
        if (!pay(heap_.budget())) [[unlikely]]
          return std::nullopt;
        const Leaf l = leaf_hash(heap_, *child);
        if (l.step == Leaf::Unhashable) return std::nullopt;
        f.work += 1 + l.bytes / kStringBytesPerStep;
        if (l.step == Leaf::Descend) {
          if (std::optional<uint64_t> h = flat_seq_hash(*l.obj, child->key(), f.work)) {
            add(f, *h);
            continue;
          }
          inner = l.obj;
          inner_key = child->key();
          break;
        }
        add(f, l.hash);
      }
      if (inner) {
        open(*inner, inner_key);
        continue;
      }
      const uint64_t work = f.work;
      const uint64_t h = close();
      if (frames_.empty()) return h;
      frames_.back().work += work;
      add(frames_.back(), h);
    }
  }

 private:
  // Sequences up to this size whose elements need no walk of their own are
  // hashed in one loop, without a frame.
  static constexpr size_t kFlatSize = 16;
  // A sequence with at least this many children left hands them to the
  // batch.
  static constexpr size_t kBatchMin = 4;


  static void seq_header(SipHasher13& h, const SeqData& s) {
    h.write_u8(kSeq);
    h.write_u8(static_cast<uint8_t>(s.kind()));
    h.write_u32(static_cast<uint32_t>(s.data.size()));
  }

  // The hash of a small sequence whose elements all hash without a walk
  // (scalars, strings, containers with a known hash), adding its work to
  // `work`; nullopt when it needs a frame after all.
  std::optional<uint64_t> flat_seq_hash(const HeapObject& o, HeapKey key, uint64_t& work) {
    const auto* s = std::get_if<SeqData>(&o);
    if (!s) return std::nullopt;
    const size_t n = s->data.size();
    if (n > kFlatSize) return std::nullopt;
    uint64_t hashes[kFlatSize];
    uint64_t w = n;
    // By index: a small vector's elements are one leaf, which indexing
    // reaches without an iterator's search.
    for (size_t i = 0; i < n; ++i) {
      const VMValue& x = s->data[i];
      const Leaf l = leaf_hash(heap_, x);
      if (l.step != Leaf::Done) return std::nullopt;
      w += l.bytes / kStringBytesPerStep;
      hashes[i] = l.hash;
    }
    // The stream of seq_header, then the elements' hashes.
    const uint64_t head = kSeq | (uint64_t(static_cast<uint8_t>(s->kind())) << 8) | (uint64_t(n) << 16);
    const uint64_t hash = SipHasher13::u48_then_u64s(head, hashes, n);
    if (key.version != 0 && w >= kRememberWork) heap_.remember_plain_hash(key, hash);
    work += w;
    return hash;
  }

  struct Frame {
    const HeapObject* obj;
    HeapKey key;        // version 0: not remembered
    size_t base;        // index in results_ of the first child's hash
    bool streamed;      // children's hashes go to `h`, not results_
    SipHasher13 h;      // a streamed frame's hash so far
    const VVec* seq;    // the elements of a sequence, else nullptr
    size_t next = 0;    // children handed out so far
    uint64_t work = 0;  // children hashed so far, unfolded
    size_t batch_after = 0;  // no run is tried before this child
  };

  // Hashes a run of the sequence frame's next children together and adds
  // their hashes; gives the run's length (0: the next child goes alone),
  // nothing when the budget stopped the walk. Where no run could be taken
  // (children that each need a walk) the next try waits a run's length.
  std::optional<size_t> batch_children(Frame& f) {
    if (!batch_) batch_ = std::make_unique<SeqHashBatch>(heap_);
    VMValue kids[SeqHashBatch::kChildren];
    const size_t n = std::min(SeqHashBatch::kChildren, f.seq->size() - f.next);
    VVec::const_iterator it = seq_its_.back();
    for (size_t i = 0; i < n; ++i, ++it) kids[i] = *it;
    uint64_t hashes[SeqHashBatch::kChildren], work[SeqHashBatch::kChildren];
    const size_t taken = batch_->hash(kids, n, hashes, work);
    if (taken == 0) {
      f.batch_after = f.next + SeqHashBatch::kChildren;
      return 0;
    }
    if (!pay(heap_.budget(), static_cast<uint32_t>(taken))) [[unlikely]]
      return std::nullopt;
    for (size_t i = 0; i < taken; ++i) {
      f.work += work[i];
      add(f, hashes[i]);
    }
    if (taken == n) {
      seq_its_.back() = it;
    } else {
      for (size_t i = 0; i < taken; ++i) ++seq_its_.back();
    }
    f.next += taken;
    return taken;
  }

  void open(const HeapObject& o, HeapKey key) {
    const VVec* seq = nullptr;
    if (auto* q = std::get_if<SeqData>(&o)) {
      seq = &q->data;
      seq_its_.push_back(q->data.begin());
    }
    if (auto* s = std::get_if<SetObj>(&o)) set_its_.push_back(s->set.begin());
    if (auto* m = std::get_if<MapObj>(&o)) map_its_.push_back(m->map.begin());
    Frame f{&o, key, results_.size(), false, SipHasher13(), seq};
    if (seq) {
      f.streamed = true;
      seq_header(f.h, std::get<SeqData>(o));
    } else if (auto* v = std::get_if<VariantInstance>(&o)) {
      f.streamed = true;
      f.h.write_u8(kVariant);
      f.h.write_u32(v->tag);
    }
    frames_.push_back(f);
  }

  void add(Frame& f, uint64_t child) {
    if (f.streamed) {
      f.h.write_u64(child);
    } else {
      results_.push_back(child);
    }
  }

  std::optional<VMValue> next_child(Frame& f) {
    if (f.seq) {
      if (f.next == f.seq->size()) return std::nullopt;
      ++f.next;
      return *seq_its_.back()++;
    }
    const HeapObject& o = *f.obj;
    if (auto* v = std::get_if<VariantInstance>(&o)) {
      if (f.next == v->fields.size()) return std::nullopt;
      return v->fields[f.next++];
    }
    if (auto* s = std::get_if<SetObj>(&o)) {
      auto& it = set_its_.back();
      if (it == s->set.end()) return std::nullopt;
      return *it++;
    }
    const VMap& m = std::get<MapObj>(o).map;
    auto& it = map_its_.back();
    if (it == m.end()) return std::nullopt;
    if (f.next++ % 2 == 0) return it->first;
    return (it++)->second;
  }

  // Combines the top frame's child hashes and pops it.
  uint64_t close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const uint64_t* first = results_.data() + f.base;
    size_t n = results_.size() - f.base;
    SipHasher13 h = f.h;  // a streamed frame's hash needs no more
    if (f.seq) seq_its_.pop_back();
    if (f.streamed) {
      // a sequence or a variant: its children are in h
    } else if (auto* s = std::get_if<SetObj>(f.obj)) {
      set_its_.pop_back();
      uint64_t acc = 0;
      for (size_t i = 0; i < n; ++i) acc ^= first[i];
      h.write_u8(kSet);
      h.write_u32(static_cast<uint32_t>(s->set.size()));
      h.write_u64(acc);
    } else {
      map_its_.pop_back();
      uint64_t acc = 0;
      for (size_t i = 0; i + 1 < n; i += 2) acc ^= first[i] * 31 + first[i + 1];
      h.write_u8(kMap);
      h.write_u32(static_cast<uint32_t>(std::get<MapObj>(*f.obj).map.size()));
      h.write_u64(acc);
    }
    results_.resize(f.base);
    const uint64_t hash = h.finish();
    // A shared part met again later in this walk, or in a later one, is
    // not walked again.
    if (f.key.version != 0 && f.work >= kRememberWork) heap_.remember_plain_hash(f.key, hash);
    return hash;
  }

  const Heap& heap_;
  std::vector<Frame> frames_;
  std::vector<uint64_t> results_;
  std::vector<VVec::const_iterator> seq_its_;
  std::unique_ptr<SeqHashBatch> batch_;  // made for the first run
  std::vector<VSet::const_iterator> set_its_;
  std::vector<VMap::const_iterator> map_its_;
};

}  // namespace

std::optional<uint64_t> Heap::hash_vmvalue(const VMValue& v) const {
  Leaf l = leaf_hash(*this, v);
  if (l.step == Leaf::Done) return l.hash;
  if (l.step == Leaf::Unhashable) return std::nullopt;
  return HashWalk(*this).run(*l.obj, v.key());
}

std::optional<uint64_t> Heap::plain_hash(HeapKey k) const {
  const GcCell* c = cell(k);
  if (!c || !c->plain_hash_known) return std::nullopt;
  auto it = plain_hashes_.find(k.index);
  if (it == plain_hashes_.end() || it->second.version != k.version) return std::nullopt;
  return it->second.hash;
}

void Heap::remember_plain_hash(HeapKey k, uint64_t hash) const {
  const GcCell* c = cell(k);
  if (!c || c->has_content_hash()) return;
  plain_hashes_[k.index] = PlainHash{k.version, hash};
  c->plain_hash_known = true;
}

std::optional<uint64_t> Heap::compute_collection_hash(const HeapObject& obj) const {
  switch (kind_of(obj)) {
    case HeapKind::Seq:
    case HeapKind::Set:
    case HeapKind::Map:
    case HeapKind::Variant: return HashWalk(*this).run(obj);
    default: return std::nullopt;
  }
}

}  // namespace qv
