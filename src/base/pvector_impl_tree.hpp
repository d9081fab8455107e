// The tree under PVector: a B-tree rope in which every leaf is at the same
// depth and inner nodes carry cumulative element counts.
//
// Indexing has two modes. In radix mode every leaf is full and the elements
// sit at [origin, origin + size) of a complete tree of the same height: a
// node's children are exactly the complete tree's children that hold
// elements. The path to element i is then read off the digits of
// i + origin, one load a level; nodes on the left edge lack the slots before
// the origin's, which is computed, not loaded. Pushing full leaves at either
// end, take and drop keep radix mode. Concatenation (and a partial leaf)
// turns it off, and indexing then guesses the child from the digits and
// corrects the guess by a short forward scan over the counts.
//
// Shape rule: every inner node off the tree's leftmost and rightmost paths has
// at least kMinFill children, and the root is never a lone chain. Pushes add
// new nodes only on an edge and leave full nodes behind; splits cut along a
// path, which becomes an edge; concatenation repacks the nodes along the seam.
// The height is therefore logarithmic in the element count, which bounds every
// recursion below.
#pragma once
#include "base/pvector_impl_nodes.hpp"

namespace qv::pvec_detail {

// Radix mode is given up above this height, so 5 * (height + 1) stays below 64.
inline constexpr uint32_t kMaxRadixHeight = 11;

template <class T>
struct Tree {
  NodeRef<T> root;      // null when empty
  size_t size = 0;
  size_t origin = 0;    // radix mode: index of element 0 in the complete tree
  uint32_t height = 0;  // 0: the root is a leaf
  bool radix = true;    // radix mode (see above)

  Tree() = default;
  Tree(NodeRef<T> r, uint32_t h, size_t n, bool rad, size_t orig)
      : root(std::move(r)), size(n), origin(orig), height(h), radix(rad) {}
  Tree(const Tree&) = default;
  Tree(Tree&& o) noexcept { swap(o); }
  Tree& operator=(Tree o) noexcept {
    swap(o);
    return *this;
  }
  void swap(Tree& o) noexcept {
    std::swap(root, o.root);
    std::swap(height, o.height);
    std::swap(size, o.size);
    std::swap(radix, o.radix);
    std::swap(origin, o.origin);
  }
};

// Digit h of a complete-tree index: the slot of the child, in the height-h
// node holding v, that holds v.
inline size_t digit(size_t v, uint32_t h) { return (v >> (kBits * h)) & (kWidth - 1); }

// Radix mode: the index among its node's children of the height-h node's
// child holding complete-tree index v, given the origin o. The node lacks the
// slots before o's when it also holds o (it is on the left edge).
inline size_t radix_child(size_t v, size_t o, uint32_t h) {
  uint32_t up = kBits * (h + 1);
  return digit(v, h) - ((v >> up) == (o >> up) ? digit(o, h) : 0);
}

// Relaxed mode: the index of the child of `in` (height h >= 1) holding
// element i; i becomes the index within that child.
template <class T>
inline uint32_t child_index(const Inner<T>* in, uint32_t h, size_t& i) {
  uint32_t shift = kBits * h;
  // No child holds more than 2^shift elements, so the guess never overshoots.
  uint32_t c = shift < 64 ? static_cast<uint32_t>(i >> shift) : 0;
  while (in->size_at(c) <= i) ++c;
  if (c) i -= in->size_at(c - 1);
  return c;
}

template <class T>
struct LeafPos {
  const Leaf<T>* leaf;
  size_t offset;  // index within the leaf
};

// Radix mode: the leaf at the end of the path whose child index at height h
// is pick(h).
template <class T, class Pick>
inline const Leaf<T>* radix_walk(const Tree<T>& t, Pick pick) {
  const NodeHeader* n = t.root.get();
  auto down = [&](uint32_t h) { n = static_cast<const Inner<T>*>(n)->child_at(pick(h)).get(); };
  uint32_t h = t.height;
  for (; h > 4; --h) down(h);
  switch (h) {  // the common heights unrolled
    case 4: down(4); [[fallthrough]];
    case 3: down(3); [[fallthrough]];
    case 2: down(2); [[fallthrough]];
    case 1: down(1); [[fallthrough]];
    default: break;
  }
  return static_cast<const Leaf<T>*>(n);
}

template <class T>
[[gnu::noinline]] const Leaf<T>* radix_leaf_offset(const Tree<T>& t, size_t i) {
  const size_t v = i + t.origin, o = t.origin;
  const NodeHeader* n = t.root.get();
  uint32_t h = t.height;
  // Along the left edge while the path is the origin's, whose nodes lack
  // the slots before the origin's; below it, plain digits.
  while (h > 0) {
    size_t c = digit(v, h) - digit(o, h);
    n = static_cast<const Inner<T>*>(n)->child_at(c).get();
    --h;
    if (c != 0) break;
  }
  for (; h > 0; --h) n = static_cast<const Inner<T>*>(n)->child_at(digit(v, h)).get();
  return static_cast<const Leaf<T>*>(n);
}

// Radix mode: the leaf holding element i (i < t.size). Trees built at the
// back have origin 0 and take the shorter path.
template <class T>
inline const Leaf<T>* radix_leaf(const Tree<T>& t, size_t i) {
  if (t.origin != 0) return radix_leaf_offset(t, i);
  return radix_walk(t, [i](uint32_t h) { return digit(i, h); });
}

template <class T>
[[gnu::noinline]] LeafPos<T> relaxed_find(const Tree<T>& t, size_t i) {
  const NodeHeader* n = t.root.get();
  for (uint32_t h = t.height; h > 0; --h) {
    auto* in = static_cast<const Inner<T>*>(n);
    n = in->child_at(child_index(in, h, i)).get();
  }
  return {static_cast<const Leaf<T>*>(n), i};
}

// Precondition: i < t.size.
template <class T>
inline LeafPos<T> find_leaf(const Tree<T>& t, size_t i) {
  if (t.radix) return {radix_leaf(t, i), (i + t.origin) & (kWidth - 1)};
  return relaxed_find(t, i);
}

// Precondition: i < t.size.
template <class T>
inline const T& element(const Tree<T>& t, size_t i) {
  // Radix-mode leaves are full, so their elements start at the buffer's start.
  if (t.radix) return radix_leaf(t, i)->data()[(i + t.origin) & (kWidth - 1)];
  LeafPos<T> p = relaxed_find(t, i);
  return p.leaf->begin()[p.offset];
}

// The element at i, after making every node on its path private.
template <class T>
T& mutable_at(NodePool* pool, Tree<T>& t, size_t i) {
  const size_t v = i + t.origin;
  NodeRef<T>* slot = &t.root;
  for (uint32_t h = t.height; h > 0; --h) {
    make_unique(pool, *slot);
    Inner<T>* in = slot->inner();
    slot = &in->child_at(t.radix ? radix_child(v, t.origin, h) : child_index(in, h, i));
  }
  make_unique(pool, *slot);
  return slot->leaf()->begin()[t.radix ? v & (kWidth - 1) : i];
}

// node under `levels` new single-child inner nodes.
template <class T>
NodeRef<T> chain(NodePool* pool, NodeRef<T> node, uint32_t levels) {
  for (; levels > 0; --levels) {
    NodeRef<T> p = new_inner<T>(pool, 1);
    p.inner()->push_back(std::move(node));
    node = std::move(p);
  }
  return node;
}

// Height of the lowest node on the left (front) or right edge that can take
// another child on that side; 0 when none can. In radix mode the child must
// also have a free slot in the complete tree on that side.
template <class T>
uint32_t edge_room(const Tree<T>& t, bool front) {
  uint32_t room = 0;
  const size_t last = t.origin + t.size - 1;
  const NodeHeader* n = t.root.get();
  for (uint32_t h = t.height; h > 0; --h) {
    auto* in = static_cast<const Inner<T>*>(n);
    bool free = !t.radix           ? in->count < kWidth
                : front            ? digit(t.origin, h) > 0
                                   : digit(last, h) < kWidth - 1;
    if (free) room = h;
    n = in->child_at(front ? 0 : in->count - 1).get();
  }
  return room;
}

// A tree of one leaf.
template <class T>
void plant(Tree<T>& t, NodeRef<T> leaf) {
  size_t n = leaf.count();
  t = Tree<T>(std::move(leaf), 0, n, n == kWidth, 0);
}

// A new root over the old one and a chain down to leaf, on the given side.
template <class T>
void grow_root(NodePool* pool, Tree<T>& t, NodeRef<T> leaf, bool front) {
  NodeRef<T> up = chain(pool, std::move(leaf), t.height);
  NodeRef<T> r = new_inner<T>(pool, 2);
  r.inner()->push_back(front ? std::move(up) : std::move(t.root));
  r.inner()->push_back(front ? std::move(t.root) : std::move(up));
  t.root = std::move(r);
  // Radix mode, growing at the front: no node on the left edge had a free
  // slot, so the origin was 0. The old root takes the new root's last slot,
  // leaving the others for later pushes, and the new leaf ends the slot before.
  if (front) t.origin = (size_t{kWidth - 1} << (kBits * (t.height + 1))) - kWidth;
  if (++t.height > kMaxRadixHeight) t.radix = false;
}

// Appends a leaf after the last element.
template <class T>
void push_leaf_back(NodePool* pool, Tree<T>& t, NodeRef<T> leaf) {
  if (!t.root) return plant(t, std::move(leaf));
  size_t n = leaf.count();
  t.radix = t.radix && n == kWidth;
  uint32_t room = edge_room(t, false);
  if (room == 0) {
    grow_root(pool, t, std::move(leaf), false);
  } else {
    NodeRef<T>* slot = &t.root;
    for (uint32_t h = t.height;; --h) {
      if (h == room) {
        make_inner_room(pool, *slot);
        slot->inner()->push_back(chain(pool, std::move(leaf), h - 1));
        break;
      }
      make_unique(pool, *slot);
      Inner<T>* in = slot->inner();
      in->size_at(in->count - 1) += n;
      slot = &in->child_at(in->count - 1);
    }
  }
  t.size += n;
}

// Inserts a leaf before the first element.
template <class T>
void push_leaf_front(NodePool* pool, Tree<T>& t, NodeRef<T> leaf) {
  if (!t.root) return plant(t, std::move(leaf));
  size_t n = leaf.count();
  t.radix = t.radix && n == kWidth;
  uint32_t room = edge_room(t, true);
  if (room == 0) {
    grow_root(pool, t, std::move(leaf), true);
  } else {
    NodeRef<T>* slot = &t.root;
    for (uint32_t h = t.height;; --h) {
      if (h == room) {
        make_inner_room(pool, *slot);
        slot->inner()->push_front(chain(pool, std::move(leaf), h - 1));
        break;
      }
      make_unique(pool, *slot);
      Inner<T>* in = slot->inner();
      for (uint32_t j = 0; j < in->count; ++j) in->size_at(j) += n;
      slot = &in->child_at(0);
    }
    t.origin -= kWidth;  // radix mode: the free slot just before the origin
  }
  t.size += n;
}

// Restores the shape rule at the root after a split or concatenation: drops
// single-child roots, and merges a root whose two children are both single
// children into one level.
template <class T>
void trim_root(Tree<T>& t) {
  while (t.height > 0) {
    const Inner<T>* r = t.root.inner();
    if (r->count == 1) {
      t.root = NodeRef<T>(r->child_at(0));
      --t.height;
      t.origin &= (size_t{1} << (kBits * (t.height + 1))) - 1;
      continue;
    }
    if (r->count != 2 || t.height < 2) break;
    const Inner<T>* a = r->child_at(0).inner();
    const Inner<T>* b = r->child_at(1).inner();
    if (a->count != 1 || b->count != 1) break;
    NodeRef<T> merged = new_inner<T>(t.root.pool(), 2);
    merged.inner()->push_back(a->child_at(0));
    merged.inner()->push_back(b->child_at(0));
    t.root = std::move(merged);
    --t.height;
    t.radix = false;  // the two children are not neighbours in a complete tree
  }
}

}  // namespace qv::pvec_detail
