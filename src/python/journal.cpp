#include "python/journal.hpp"

#include <memory>
#include <new>

#include "python/args.hpp"
#include "python/entry.hpp"
#include "python/final_type.hpp"

namespace qv::py {
namespace {

struct PyAgentJournal {
  PyObject_HEAD
  std::unique_ptr<JournalCell> cell;  // constructed in place by journal_new
};

PyAgentJournal* as_journal(PyObject* o) { return reinterpret_cast<PyAgentJournal*>(o); }

PyObject* journal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    if (!bind_tuple_args("AgentJournal", {}, args, kwargs, {})) return nullptr;
    auto cell = std::make_unique<JournalCell>();
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    new (&as_journal(obj)->cell) std::unique_ptr<JournalCell>(std::move(cell));
    return obj;
  });
}

void journal_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  guarded<int>(0, [&] {
    std::unique_ptr<JournalCell>& cell = as_journal(self)->cell;
    // Released on a thread that does not own it: reported, then freed here
    // all the same, as an engine is (see engine_dealloc). A journal holds
    // its values by content, its texts sharing buffers with the machines it
    // served under the interpreter lock, and those machines' identities
    // weakly; it refers to no heap and to nothing of its thread.
    if (cell && !cell->tie.on_owner_thread()) report_dropped_on_other_thread(kJournalRecordName);
    std::destroy_at(&cell);
    return 0;
  });
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef journal_methods[] = {refuse_subclass_method(), {nullptr, nullptr, 0, nullptr}};

PyType_Slot journal_slots[] = {
    {Py_tp_doc, const_cast<char*>("AgentJournal()\n--\n\n"
                                  "An empty journal of agent-mode evaluations: for each name, the revisions\n"
                                  "of its value, numbered from 1. Pass it to Engine.eval_agent or\n"
                                  "Engine.eval_text, which record into it; one journal may serve several\n"
                                  "engines in turn. It is used from the thread that made it: passed from\n"
                                  "another thread, it makes the call raise quorvel.InternalError (a\n"
                                  "BaseException, not an Exception).")},
    {Py_tp_new, reinterpret_cast<void*>(journal_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(journal_dealloc)},
    {Py_tp_setattro, reinterpret_cast<void*>(refuse_setattr)},
    {Py_tp_methods, journal_methods},
    {0, nullptr},
};

PyType_Spec journal_spec = {"quorvel.AgentJournal", sizeof(PyAgentJournal), 0, Py_TPFLAGS_DEFAULT, journal_slots};

}  // namespace

PyTypeObject* journal_type() {
  // Made once, under the interpreter lock, and kept for the process's life.
  static PyTypeObject* type = nullptr;
  if (!type) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&journal_spec));
  return type;
}

JournalCell* journal_cell(PyObject* obj) {
  PyTypeObject* type = journal_type();
  if (!type || !PyObject_TypeCheck(obj, type)) return nullptr;
  return as_journal(obj)->cell.get();
}

}  // namespace qv::py
