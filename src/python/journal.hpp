// quorvel.AgentJournal: owns one agent journal, tied to its creating thread
// and guarded by a borrow flag while an agent evaluation uses it.
#pragma once
#include "python/py.hpp"

#include "embed/agent.hpp"
#include "python/borrow.hpp"
#include "python/live_records.hpp"
#include "python/thread_tie.hpp"

namespace qv::py {

struct JournalCell {
  embed::AgentJournal journal;
  BorrowFlag borrow;
  ThreadTie tie;
  LiveRecord live{RecordKind::Journal};
};

// The type object, made on first use; nullptr with the Python error set if
// making it fails.
PyTypeObject* journal_type();
// The cell of an AgentJournal instance; nullptr for any other object.
JournalCell* journal_cell(PyObject* obj);

// The type name that thread errors show.
inline constexpr const char* kJournalRecordName = "quorvel_embed::python::PyAgentJournal";

}  // namespace qv::py
