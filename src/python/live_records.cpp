/*
 * Keeps one process-wide atomic count per record kind and reports them to Python as a pair,
 * engines first.
 */
#include "python/live_records.hpp"

#include "python/entry.hpp"

namespace qv::py {

std::atomic<size_t>& LiveRecord::slot(RecordKind kind) {
  // Indexed by the enum's value, so the length must cover every RecordKind.
  static std::atomic<size_t> counts[2] = {};
  return counts[static_cast<size_t>(kind)];
}

PyObject* live_records(PyObject*, PyObject*) {
  return entry([] {
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(LiveRecord::count(RecordKind::Engine)),
                         static_cast<Py_ssize_t>(LiveRecord::count(RecordKind::Journal)));
  });
}

}  // namespace qv::py
