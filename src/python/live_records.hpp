// LiveRecord: counts the native records of engines and journals that exist,
// so that tests can see each one freed, whichever thread releases it. A
// record holds one LiveRecord of its kind for its whole life.
#pragma once
#include "python/py.hpp"

#include <atomic>
#include <cstddef>

namespace qv::py {

enum class RecordKind : unsigned char { Engine, Journal };

class LiveRecord {
 public:
  explicit LiveRecord(RecordKind kind) : kind_(kind) { slot(kind_).fetch_add(1, std::memory_order_relaxed); }
  ~LiveRecord() { slot(kind_).fetch_sub(1, std::memory_order_relaxed); }
  LiveRecord(const LiveRecord&) = delete;
  LiveRecord& operator=(const LiveRecord&) = delete;

  static size_t count(RecordKind kind) { return slot(kind).load(std::memory_order_relaxed); }

 private:
  static std::atomic<size_t>& slot(RecordKind kind);
  RecordKind kind_;
};

// The module's private _live_records(): a tuple of the counts of live
// engine records and live journal records.
PyObject* live_records(PyObject* module, PyObject* unused);

}  // namespace qv::py
