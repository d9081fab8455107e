// PrototypeLife: which of the machine's prototypes live, and the reuse of
// the numbers of those that died. A full collection finds the live ones (see
// PrototypeTracer): those of the machine's frames and handlers, those that
// the host pinned (a form's entry between its merge and its run), and those
// that the objects it marks name, with the prototypes whose closures their
// code makes. A dead prototype is emptied and its number goes back for reuse,
// so that a long-lived machine that evaluates form after form keeps only the
// prototypes something can still run: its table and the constants the table
// holds stay bounded.
//
// New prototypes take consecutive numbers (a unit numbers its own from a
// base): a run of free numbers when one is found among the first few, else
// the end of the table. Free numbers at the end of the table are given back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "heap/prototype_tracer.hpp"

namespace qv {

class VM;

class PrototypeLife final : public PrototypeTracer {
 public:
  explicit PrototypeLife(VM& vm) : vm_(vm) {}
  PrototypeLife(const PrototypeLife&) = delete;
  PrototypeLife& operator=(const PrototypeLife&) = delete;

  // Numbers for n new prototypes, base to base + n - 1, whose slots hold
  // empty prototypes until they are filled.
  uint32_t reserve(size_t n);
  // Gives back numbers that reserve gave and that were never filled.
  void release(uint32_t base, size_t n);
  void pin(uint32_t p) { pinned_.push_back(p); }
  void unpin(uint32_t p);
  // The prototypes that are not free.
  size_t live() const;
  // Pushes every prototype's constants: the roots of a minor marking.
  void push_all_constants(std::vector<HeapKey>& work) const;

  void begin_marking(bool full, std::vector<HeapKey>& work) override;
  void reach(uint32_t p, std::vector<HeapKey>& work) override;
  void end_full_marking() override;

 private:
  // How many runs of free numbers reserve looks at before taking the end.
  static constexpr size_t kRunsTried = 64;

  bool is_free(uint32_t p) const { return p < free_.size() && free_[p]; }
  void mark(uint32_t p, std::vector<HeapKey>& work);
  void rebuild_runs();

  VM& vm_;
  std::vector<bool> free_;       // by number; as long as the table
  std::map<uint32_t, uint32_t> runs_;  // first free number -> run length
  size_t free_count_ = 0;
  std::vector<bool> reached_;    // in the full marking under way
  std::vector<uint32_t> pending_;  // reached, code not yet read
  std::vector<uint32_t> pinned_;
};

}  // namespace qv
