// A stable merge sort that stays sound for any "less than" predicate: every
// loop is bounded by the element counts and elements only move, so it ends and
// keeps every element even when the predicate is not a strict weak order (or
// answers at random). Elements that the predicate does not order keep their
// input order whenever it is a strict weak order.
#pragma once
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace qv {

namespace stable_sort_detail {

inline constexpr size_t kRun = 24;

// Binary insertion of each element of [lo, hi) into the sorted prefix before
// it, after every element it is not less than.
template <class T, class Less>
void insertion_sort(std::vector<T>& a, size_t lo, size_t hi, Less& less) {
  for (size_t i = lo + 1; i < hi; ++i) {
    size_t left = lo, right = i;
    while (left < right) {
      size_t mid = left + (right - left) / 2;
      if (less(a[i], a[mid])) {
        right = mid;
      } else {
        left = mid + 1;
      }
    }
    if (left < i) std::rotate(a.begin() + static_cast<std::ptrdiff_t>(left), a.begin() + static_cast<std::ptrdiff_t>(i),
                              a.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

// Elements a merge moves between two questions to go().
inline constexpr size_t kMergeChunk = 1024;
// Elements of the merge buffer made between two questions to go() (making
// a large buffer touches fresh memory, which takes a while).
inline constexpr size_t kBufferChunk = size_t{64} << 10;

// Merges src[lo, mid) and src[mid, hi) into dst[lo, hi); an element of the
// right half goes first only when it is less than the left one. Asks go()
// after every kMergeChunk elements; false when it answers false.
template <class T, class Less, class Go>
bool merge(const std::vector<T>& src, std::vector<T>& dst, size_t lo, size_t mid, size_t hi, Less& less, Go& go) {
  size_t i = lo, j = mid, k = lo;
  for (size_t chunk_end = lo + kMergeChunk; i < mid && j < hi; chunk_end = k + kMergeChunk) {
    while (i < mid && j < hi && k < chunk_end) dst[k++] = less(src[j], src[i]) ? src[j++] : src[i++];
    if (i < mid && j < hi && !go()) return false;
  }
  while (i < mid) dst[k++] = src[i++];
  while (j < hi) dst[k++] = src[j++];
  return true;
}

}  // namespace stable_sort_detail

// Sorts the elements in place with less(a, b) ("a goes before b"). O(n log n)
// calls of less; one buffer of n elements. T must be copyable. go() is asked
// before each short run is sorted, while the buffer is made, before each
// merge and within a merge after every kMergeChunk elements; when it answers
// false the sort stops there and answers false, leaving the items unspecified
// (a merge may have written over some of them).
template <class T, class Less, class Go>
bool stable_sort(std::vector<T>& items, Less less, Go go) {
  using namespace stable_sort_detail;
  const size_t n = items.size();
  for (size_t lo = 0; lo < n; lo += kRun) {
    if (!go()) return false;
    insertion_sort(items, lo, std::min(n, lo + kRun), less);
  }
  if (n <= kRun) return true;
  std::vector<T> buffer;
  buffer.reserve(n);
  while (buffer.size() < n) {
    if (!go()) return false;
    buffer.resize(std::min(n, buffer.size() + kBufferChunk));
  }
  std::vector<T>* src = &items;
  std::vector<T>* dst = &buffer;
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      if (!go()) return false;
      size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      if (!merge(*src, *dst, lo, mid, hi, less, go)) return false;
    }
    std::swap(src, dst);
  }
  if (src != &items) items.swap(buffer);
  return true;
}

template <class T, class Less>
void stable_sort(std::vector<T>& items, Less less) {
  stable_sort(items, less, [] { return true; });
}

}  // namespace qv
