// (__distinct v), behind the library's distinct: the elements of a vector
// that no earlier element equals by the language's equality, in order.
//
// Numbers, the common elements, are kept in a flat open-addressed index of
// their places (number_place), which a lookup meets in one probe where a
// set's trie needs several dependent reads. Equal numbers share a view
// (the double they equal); among them, every number equals the Float of
// the view, and the others equal only numbers of their own exact value,
// which share their `apart` too. So the index files each number under its
// place (a Float under its view with apart 0, where the numbers equal to it
// with apart 0 sit too), and remembers the views that hold a number with a
// nonzero apart, which a Float equals. A NaN equals nothing and is always
// kept. Every other element is looked for and kept as in a set
// (set_has), so that it answers as contains? does.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/hash_mix.hpp"
#include "natives/args.hpp"
#include "natives/coll.hpp"
#include "vm/numeric.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

// Equality of two numbers by the language's rule.
bool same_number(const VMValue& a, const VMValue& b) {
  return a.tag() == b.tag() ? VMValueEq()(a, b) : numeric_equals(a, b);
}

uint64_t place_key(const NumberPlace& p) { return mix64(p.view ^ mix64(p.apart)); }

// An open-addressed table of positions (linear probing, at most half
// full), each slot holding the high bits of its key's hash as a tag and
// the position plus one (0: empty). What a position stands for is the
// caller's; `equal(at)` tells a candidate's match.
class FlatIndex {
 public:
  explicit FlatIndex(size_t most) {
    size_t cap = 16;
    while (cap < 2 * most) cap *= 2;
    slots_.resize(cap);
    mask_ = cap - 1;
  }

  template <class Equal>
  bool contains(uint64_t h, Equal&& equal) const {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.at == 0) return false;
      if (s.tag == tag_of(h) && equal(s.at - 1)) return true;
    }
  }
  // Files position `at` under h; the caller has found no match.
  void add(uint64_t h, uint32_t at) {
    size_t i = h & mask_;
    while (slots_[i].at != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{tag_of(h), at + 1};
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t at = 0;
  };
  static uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// The numbers kept so far, by place.
class NumberIndex {
 public:
  explicit NumberIndex(size_t most) : places_(most) { kept_.reserve(most); }

  // Whether x (a number) equals none kept so far; if so it is kept.
  bool add(const VMValue& x, const NumberPlace& p) {
    if (x.is_float() && x.f() != x.f()) return true;  // NaN
    if (found(x, p)) return false;
    const auto at = static_cast<uint32_t>(kept_.size());
    kept_.push_back(x);
    places_.add(place_key(p), at);
    if (p.apart != 0) note_apart_view(p.view);
    return true;
  }

 private:
  bool found(const VMValue& x, const NumberPlace& p) const {
    auto equal = [&](uint32_t at) { return same_number(kept_[at], x); };
    if (places_.contains(place_key(p), equal)) return true;
    const NumberPlace whole{p.view, 0};
    // A number of its own exact value equals the Float of its view, filed
    // under apart 0.
    if (p.apart != 0) return places_.contains(place_key(whole), equal);
    // A Float equals the numbers of its view with a nonzero apart.
    if (x.is_float() && apart_views_) {
      return apart_views_->contains(place_key(whole), [&](uint32_t at) { return views_[at] == p.view; });
    }
    return false;
  }
  void note_apart_view(uint64_t view) {
    const uint64_t h = place_key(NumberPlace{view, 0});
    if (!apart_views_) apart_views_.emplace(kept_.capacity());
    if (apart_views_->contains(h, [&](uint32_t at) { return views_[at] == view; })) return;
    apart_views_->add(h, static_cast<uint32_t>(views_.size()));
    views_.push_back(view);
  }

  std::vector<VMValue> kept_;
  FlatIndex places_;
  std::optional<FlatIndex> apart_views_;  // made for the first such view
  std::vector<uint64_t> views_;           // those views, by position
};

// Whether x (no number) equals no element kept in `others`; if so it is
// kept there, canonical as a set's element is.
bool add_other(VM& vm, VSet& others, const VMValue& x) {
  if (set_has(vm, others, x)) return false;
  const VMValue canon = vm.canonicalize_key(x);
  others.insert_inplace(canon, !canon.is_heap());
  return true;
}

}  // namespace

NativeResult native_distinct_vector(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  const SeqData* seq = vm.seq_of(args[0]);
  if (!seq) return type_error("__distinct requires a vector");
  const VVec items = seq->data;
  // Positions are 32-bit: a longer vector (beyond any memory of the
  // target) is not one to take in.
  if (items.size() >= std::numeric_limits<uint32_t>::max() / 2) return fail(collection_too_large());
  Heap::NoGc hold(vm.heap);  // canonical elements and the result live in locals
  size_t numbers = 0;
  for (const VMValue& x : items) numbers += x.is_int() || x.is_float() || x.is_ratio();
  NumberIndex index(numbers);
  VSet others = vm.heap.empty_set();
  VVec out;
  for (const VMValue& x : items) {
    if (auto r = vm.host_point(); !r) [[unlikely]]
      return abandon_build(vm, std::move(out), r.error());
    const std::optional<NumberPlace> p = number_place(x);
    if (p ? index.add(x, *p) : add_other(vm, others, x)) out.push_back_inplace(x);
  }
  return vm.make_seq(std::move(out), SeqKind::Vector);
}

}  // namespace qv
