// Splitting, concatenating and building PVector trees, and their structural
// check (see pvector_impl_tree.hpp for the shape rule these keep).
#pragma once
#include <vector>

#include "base/pvector_impl_tree.hpp"

namespace qv::pvec_detail {

// The first p elements of node n (height h >= 1); 0 < p < n.size() and p
// falls on a leaf boundary.
template <class T>
NodeRef<T> keep_prefix(const NodeRef<T>& n, uint32_t h, size_t p) {
  const Inner<T>* in = n.inner();
  size_t last = p - 1;
  uint32_t c = child_index(in, h, last);
  NodeRef<T> out = new_inner<T>(n.pool(), c + 1);
  for (uint32_t j = 0; j < c; ++j) out.inner()->push_back(in->child_at(j));
  const NodeRef<T>& cut = in->child_at(c);
  out.inner()->push_back(last + 1 == cut.size() ? cut : keep_prefix(cut, h - 1, last + 1));
  return out;
}

// Node n (height h >= 1) without its first p elements; 0 < p < n.size() and
// p falls on a leaf boundary.
template <class T>
NodeRef<T> drop_prefix(const NodeRef<T>& n, uint32_t h, size_t p) {
  const Inner<T>* in = n.inner();
  uint32_t c = child_index(in, h, p);
  NodeRef<T> out = new_inner<T>(n.pool(), in->count - c);
  const NodeRef<T>& cut = in->child_at(c);
  out.inner()->push_back(p == 0 ? cut : drop_prefix(cut, h - 1, p));
  for (uint32_t j = c + 1; j < in->count; ++j) out.inner()->push_back(in->child_at(j));
  return out;
}

// The first p elements of t; p falls on a leaf boundary (or is 0 or t.size).
template <class T>
Tree<T> slice_before(const Tree<T>& t, size_t p) {
  if (p == 0) return {};
  if (p >= t.size) return t;
  Tree<T> r(keep_prefix(t.root, t.height, p), t.height, p, t.radix, t.origin);
  trim_root(r);
  return r;
}

// t without its first p elements; p falls on a leaf boundary (or is 0 or t.size).
template <class T>
Tree<T> slice_from(const Tree<T>& t, size_t p) {
  if (p >= t.size) return {};
  if (p == 0) return t;
  Tree<T> r(drop_prefix(t.root, t.height, p), t.height, t.size - p, t.radix, t.origin + p);
  trim_root(r);
  return r;
}

// One or two nodes of equal height, the result of joining two subtrees.
template <class T>
struct NodePair {
  NodeRef<T> n[2];
  uint32_t k = 0;
};

// A run of up to 2 * kWidth sibling nodes being repacked.
template <class T>
struct Siblings {
  NodeRef<T> n[2 * kWidth];
  uint32_t k = 0;
  void push(NodeRef<T> x) { n[k++] = std::move(x); }
};

template <class T>
NodeRef<T> inner_of(Siblings<T>& s, uint32_t from, uint32_t to) {
  NodeRef<T> r = new_inner<T>(s.n[from].pool(), to - from);
  for (uint32_t j = from; j < to; ++j) r.inner()->push_back(std::move(s.n[j]));
  return r;
}

// Packs s.k (1 to 2 * kWidth) nodes into one parent, or into two parents of
// at least kMinFill children each.
template <class T>
NodePair<T> pack(Siblings<T>& s) {
  NodePair<T> out;
  uint32_t first = s.k <= kWidth ? s.k : s.k - std::max(kMinFill, s.k - kWidth);
  out.n[out.k++] = inner_of(s, 0, first);
  if (first < s.k) out.n[out.k++] = inner_of(s, first, s.k);
  return out;
}

// Two leaves side by side: one leaf when their elements fit in one.
template <class T>
NodePair<T> join_leaves(const NodeRef<T>& l, const NodeRef<T>& r) {
  NodePair<T> out;
  if (l.count() + r.count() > kWidth) {
    out.n[0] = l;
    out.n[1] = r;
    out.k = 2;
    return out;
  }
  out.n[0] = new_leaf<T>(l.pool(), l.count() + r.count(), 0);
  Leaf<T>* dst = out.n[0].leaf();
  for (const T& x : *l.leaf()) dst->push_back(x);
  for (const T& x : *r.leaf()) dst->push_back(x);
  out.k = 1;
  return out;
}

// s.n[at] (an inner node) came out of the seam below; if it is short of
// kMinFill children and has a neighbour, the two are repacked together.
template <class T>
void fill_seam_node(Siblings<T>& s, uint32_t at) {
  if (s.k < 2 || s.n[at].count() >= kMinFill) return;
  uint32_t a = at > 0 ? at - 1 : at;
  Siblings<T> kids;
  for (uint32_t j = a; j <= a + 1; ++j) {
    const Inner<T>* in = s.n[j].inner();
    for (uint32_t c = 0; c < in->count; ++c) kids.push(in->child_at(c));
  }
  NodePair<T> m = pack(kids);
  s.n[a] = std::move(m.n[0]);
  if (m.k == 2) {
    s.n[a + 1] = std::move(m.n[1]);
    return;
  }
  for (uint32_t j = a + 1; j + 1 < s.k; ++j) s.n[j] = std::move(s.n[j + 1]);
  s.n[--s.k] = NodeRef<T>();
}

// Joins l (height hl) and r (height hr), both at most k with one equal to k,
// into one or two nodes of height k, repacking the nodes along the seam.
template <class T>
NodePair<T> join_at(const NodeRef<T>& l, uint32_t hl, const NodeRef<T>& r, uint32_t hr,
                    uint32_t k) {
  if (k == 0) return join_leaves(l, r);
  Siblings<T> s;
  const Inner<T>* li = hl == k ? l.inner() : nullptr;
  const Inner<T>* ri = hr == k ? r.inner() : nullptr;
  if (li)
    for (uint32_t j = 0; j + 1 < li->count; ++j) s.push(li->child_at(j));
  NodePair<T> mid =
      li ? (ri ? join_at(li->child_at(li->count - 1), k - 1, ri->child_at(0), k - 1, k - 1)
               : join_at(li->child_at(li->count - 1), k - 1, r, hr, k - 1))
         : join_at(l, hl, ri->child_at(0), k - 1, k - 1);
  uint32_t at = s.k;
  for (uint32_t j = 0; j < mid.k; ++j) s.push(std::move(mid.n[j]));
  if (ri)
    for (uint32_t j = 1; j < ri->count; ++j) s.push(ri->child_at(j));
  if (k > 1 && mid.k == 1) fill_seam_node(s, at);
  return pack(s);
}

// All elements of a, then all of b.
template <class T>
Tree<T> concat(const Tree<T>& a, const Tree<T>& b) {
  if (!a.root) return b;
  if (!b.root) return a;
  uint32_t k = std::max(a.height, b.height);
  NodePair<T> p = join_at(a.root, a.height, b.root, b.height, k);
  Tree<T> r;
  if (p.k == 1) {
    r = Tree<T>(std::move(p.n[0]), k, a.size + b.size, false, 0);
  } else {
    NodeRef<T> root = new_inner<T>(a.root.pool(), 2);
    root.inner()->push_back(std::move(p.n[0]));
    root.inner()->push_back(std::move(p.n[1]));
    r = Tree<T>(std::move(root), k + 1, a.size + b.size, false, 0);
  }
  trim_root(r);
  return r;
}

// A tree over full leaves (all but possibly the last), built level by level.
template <class T, class Vec>
Tree<T> build_tree(Vec level, size_t size) {
  Tree<T> t;
  if (level.empty()) return t;
  while (level.size() > 1) {
    Vec up;
    up.reserve((level.size() + kWidth - 1) / kWidth);
    for (size_t j = 0; j < level.size(); ++j) {
      if (j % kWidth == 0) {
        size_t kids = std::min<size_t>(kWidth, level.size() - j);
        up.push_back(new_inner<T>(level[j].pool(), static_cast<uint32_t>(kids)));
      }
      up.back().inner()->push_back(std::move(level[j]));
    }
    level = std::move(up);
    ++t.height;
  }
  t.root = std::move(level[0]);
  t.size = size;
  return t;
}

// A non-empty leaf whose elements lie within its buffer.
template <class T>
bool leaf_ok(const NodeRef<T>& n) {
  const NodeHeader* h = n.get();
  return h->is_leaf() && h->count > 0 && h->cap <= kWidth && h->start + h->count <= h->cap;
}

// Structural check for tests: counts, leaf depth, the shape rule and the
// height bound it implies (at least 16^(height - 2) leaves).
template <class T>
bool check_node(const NodeRef<T>& n, uint32_t h, bool left_edge, bool right_edge,
                size_t& leaves) {
  if (!n || n.is_leaf() != (h == 0) || n.count() == 0 || n.count() > n.get()->capacity() ||
      n.get()->capacity() > kWidth)
    return false;
  if (h == 0) {
    ++leaves;
    return leaf_ok(n);
  }
  const Inner<T>* in = n.inner();
  if (!left_edge && !right_edge && in->count < kMinFill) return false;
  size_t sum = 0;
  for (uint32_t j = 0; j < in->count; ++j) {
    bool last = j + 1 == in->count;
    if (!check_node(in->child_at(j), h - 1, left_edge && j == 0, right_edge && last, leaves))
      return false;
    sum += in->child_at(j).size();
    if (in->size_at(j) != sum) return false;
  }
  return true;
}

// Radix mode: full, leaf-aligned leaves, each found by the radix walk.
template <class T>
bool check_radix(const Tree<T>& t) {
  if (t.height > kMaxRadixHeight || t.origin % kWidth != 0 ||
      t.origin + t.size > size_t{1} << (kBits * (t.height + 1)))
    return false;
  for (size_t i = 0; i < t.size; i += kWidth) {
    const Leaf<T>* leaf = relaxed_find(t, i).leaf;
    if (leaf->count != kWidth || leaf->start != 0 || radix_leaf(t, i) != leaf) return false;
  }
  return true;
}

template <class T>
bool check_tree(const Tree<T>& t) {
  if (!t.root) return t.size == 0 && t.height == 0;
  size_t leaves = 0;
  if (!check_node(t.root, t.height, true, true, leaves) || t.root.size() != t.size) return false;
  if (t.radix && !check_radix(t)) return false;
  if (t.height > 0 && t.root.count() < 2) return false;
  size_t need = 1;
  for (uint32_t h = 2; h < t.height; ++h) need *= kMinFill;
  return leaves >= need;
}

}  // namespace qv::pvec_detail
