// Content hashes, the intern tables and the heap's structural equality.
#include <bit>
#include <variant>

#include "base/siphash.hpp"
#include "heap/equality.hpp"
#include "heap/heap.hpp"

namespace qv {
namespace {

// Stream markers of the content hashes.
constexpr uint8_t kNil = 0x00, kBool = 0x01, kInt = 0x02, kFloat = 0x03, kRatio = 0x04,
                  kSymbol = 0x05, kKeyword = 0x06, kNative = 0x07, kElemString = 0x08,
                  kSeq = 0x0A, kSet = 0x0B, kMap = 0x0C, kVariant = 0x0D;
constexpr uint8_t kInternString = 0x07, kStringEnd = 0xFF;

uint64_t scalar_hash(const VMValue& v) {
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

uint64_t string_hash(uint8_t marker, std::string_view bytes) {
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
      if (c->content_hash) return {Leaf::Done, *c->content_hash};
      if (!c->plain_hash_known) return {Leaf::Descend, 0, &c->obj};
      if (std::optional<uint64_t> h = heap.plain_hash(v.key())) return {Leaf::Done, *h};
      return {Leaf::Descend, 0, &c->obj};
    default: return {Leaf::Unhashable};
  }
}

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
      // first that is not opens a frame.
      while (std::optional<VMValue> child = next_child(f)) {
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
  // A container whose walk hashed at least this many children (unfolded;
  // a string counts one per kStringBytesPerStep bytes besides) has its hash
  // remembered.
  static constexpr uint64_t kRememberWork = 32;
  static constexpr size_t kStringBytesPerStep = 64;
  // Sequences up to this size whose elements need no walk of their own are
  // hashed in one loop, without a frame.
  static constexpr size_t kFlatSize = 16;

  static void seq_header(SipHasher13& h, const SeqData& s) {
    h.write_u8(kSeq);
    h.write_u8(static_cast<uint8_t>(s.kind));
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
    const uint64_t head = kSeq | (uint64_t(static_cast<uint8_t>(s->kind)) << 8) | (uint64_t(n) << 16);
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
  };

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
  std::vector<VSet::const_iterator> set_its_;
  std::vector<VMap::const_iterator> map_its_;
};

// The heap's structural equality: same tags, floats by IEEE equality, the
// same key equal without a look, same object kinds only, lists never equal
// vectors, identity objects (closures, atoms, optics, ...) never equal.
struct StructuralPolicy {
  const Heap& heap;

  const HeapObject* resolve(HeapKey k) const { return heap.get(k); }

  Verdict values(const VMValue& a, const VMValue& b) const {
    if (a.tag() != b.tag()) return Verdict::Unequal;
    if (a.is_heap()) return a.key() == b.key() ? Verdict::Equal : Verdict::Walk;
    return VMValueEq()(a, b) ? Verdict::Equal : Verdict::Unequal;
  }

  Verdict objects(const HeapObject& a, const HeapObject& b) const {
    if (a.index() != b.index()) return Verdict::Unequal;
    switch (kind_of(a)) {
      case HeapKind::String:
        return std::get<StringObj>(a).text == std::get<StringObj>(b).text ? Verdict::Equal
                                                                           : Verdict::Unequal;
      case HeapKind::Seq:
        return std::get<SeqData>(a).kind == std::get<SeqData>(b).kind ? Verdict::Walk
                                                                       : Verdict::Unequal;
      case HeapKind::Variant:
        return std::get<VariantInstance>(a).tag == std::get<VariantInstance>(b).tag
                   ? Verdict::Walk
                   : Verdict::Unequal;
      case HeapKind::Set:
      case HeapKind::Map: return Verdict::Walk;
      default: return Verdict::Unequal;
    }
  }

  // Members are usually canonical keys, so the member itself is found by its
  // hash; only a heap reference that is not there needs the scan (an equal
  // object may sit under another key). A scalar equals only what VMValueEq
  // equates, so one that is not there is absent.
  Probe probe_set(const VSet& second, const VMValue& element) const {
    if (second.contains(element)) return {Probe::Found};
    return element.is_heap() ? Probe{} : Probe{Probe::Absent};
  }
  Probe probe_map(const VMap& second, const VMValue& key) const {
    if (const VMValue* v = second.find(key)) return {Probe::Found, v};
    return key.is_heap() ? Probe{} : Probe{Probe::Absent};
  }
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
  if (!c || c->content_hash) return;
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

bool Heap::values_equal(const VMValue& a, const VMValue& b) const {
  StructuralPolicy policy{*this};
  return EqualityWalk<StructuralPolicy>(policy).values_equal(a, b);
}

bool Heap::structurally_equal(const HeapObject& a, const HeapObject& b) const {
  StructuralPolicy policy{*this};
  return EqualityWalk<StructuralPolicy>(policy).objects_equal(a, b);
}

Heap::InternTable* Heap::table_for(HeapKind kind) {
  switch (kind) {
    case HeapKind::String: return &string_intern_;
    case HeapKind::Seq: return &seq_intern_;
    case HeapKind::Set: return &set_intern_;
    case HeapKind::Map: return &map_intern_;
    case HeapKind::Variant: return &variant_intern_;
    default: return nullptr;
  }
}

std::optional<HeapKey> Heap::find_interned(const HeapObject& obj, uint64_t hash) {
  InternTable* table = table_for(kind_of(obj));
  if (!table) return std::nullopt;
  auto it = table->find(hash);
  if (it == table->end() || !interned_live(it->second)) return std::nullopt;
  const HeapObject* existing = get(it->second);
  if (!structurally_equal(obj, *existing)) return std::nullopt;
  return it->second;
}

HeapKey Heap::intern_object(HeapObject obj) {
  // No hash, from a walk that the budget stopped as from an unhashable
  // part: a plain object, for a value that its evaluation's end discards.
  // (The structural equality below pays nothing: a stopped one would make
  // a second interned object of equal content.)
  std::optional<uint64_t> h = compute_collection_hash(obj);
  if (!h) return alloc_no_gc(std::move(obj));
  if (std::optional<HeapKey> found = find_interned(obj, *h)) return *found;
  InternTable* table = table_for(kind_of(obj));
  HeapKey k = store(GcCell{0, std::move(obj), h});
  (*table)[*h] = k;
  return k;
}

HeapKey Heap::intern_seq(SeqData seq) { return intern_object(std::move(seq)); }
HeapKey Heap::intern_set(VSet set) { return intern_object(SetObj{std::move(set)}); }
HeapKey Heap::intern_map(VMap map) { return intern_object(MapObj{std::move(map)}); }
HeapKey Heap::intern_variant(VariantInstance v) { return intern_object(std::move(v)); }

HeapKey Heap::intern_string(SharedString s) {
  uint64_t h = string_hash(kInternString, s);
  if (auto it = string_intern_.find(h); it != string_intern_.end() && interned_live(it->second)) {
    const HeapObject* existing = get(it->second);
    const auto* str = existing ? std::get_if<StringObj>(existing) : nullptr;
    if (str && str->text == s) return it->second;
  }
  HeapKey k = store(GcCell{0, StringObj{std::move(s)}, h});
  string_intern_[h] = k;
  return k;
}

void Heap::forget_interned(const GcCell& cell, HeapKey key) {
  InternTable* t = table_for(kind_of(cell.obj));
  if (!t) return;
  auto it = t->find(*cell.content_hash);
  if (it != t->end() && it->second == key) t->erase(it);
}

}  // namespace qv
