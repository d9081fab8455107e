// quorvel.Engine: construction, release and the methods. Every method binds
// its arguments first, then checks the thread and takes the borrow flag,
// then converts its arguments, runs the facade and converts the result.
#include "python/engine.hpp"

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "embed/engine.hpp"
#include "python/args.hpp"
#include "python/borrow.hpp"
#include "python/convert.hpp"
#include "python/entry.hpp"
#include "python/engine_refs.hpp"
#include "python/errors.hpp"
#include "python/final_type.hpp"
#include "python/handlers.hpp"
#include "python/journal.hpp"
#include "python/py_ref.hpp"
#include "python/recursion.hpp"
#include "python/thread_tie.hpp"
#include "python/vm_to_py.hpp"

namespace qv::py {
namespace {

constexpr const char* kEngineRecordName = "quorvel_embed::python::PyEngine";

struct EngineCell {
  explicit EngineCell(embed::Engine e) : engine(std::move(e)) {
    engine.set_poll(python_signal_check(refs));
  }
  // The Python objects the engine holds; made before the engine, whose
  // callbacks share it, and released after it.
  std::shared_ptr<EngineRefs> refs = std::make_shared<EngineRefs>();
  embed::Engine engine;
  BorrowFlag borrow;
  ThreadTie tie;
};

struct PyEngine {
  PyObject_HEAD
  std::unique_ptr<EngineCell> cell;  // constructed in place by wrap()
};

PyEngine* as_engine(PyObject* o) { return reinterpret_cast<PyEngine*>(o); }

PyObject* wrap(PyTypeObject* type, embed::Engine engine) {
  auto cell = std::make_unique<EngineCell>(std::move(engine));
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  new (&as_engine(obj)->cell) std::unique_ptr<EngineCell>(std::move(cell));
  return obj;
}

PyObject* wrap_full(PyTypeObject* type) {
  auto engine = embed::Engine::with_default_handlers();
  if (!engine) return to_py_err(engine.error());
  return wrap(type, std::move(*engine));
}

// The checks before a method's work: self is an Engine, used on its own
// thread and not in use in a way that excludes this call.
class EngineCall {
 public:
  enum class Use { Exclusive, Shared };
  static std::optional<EngineCall> begin(PyObject* self, Use use) {
    PyTypeObject* type = engine_type();
    if (!type) return std::nullopt;
    if (!PyObject_TypeCheck(self, type)) {
      PyErr_SetString(PyExc_TypeError, "expected a quorvel.Engine");
      return std::nullopt;
    }
    EngineCell* cell = as_engine(self)->cell.get();
    if (!cell->tie.on_owner_thread()) {
      raise_wrong_thread(kEngineRecordName);
      return std::nullopt;
    }
    auto borrow = use == Use::Exclusive ? Borrow::exclusive(cell->borrow) : Borrow::shared(cell->borrow);
    if (!borrow) return std::nullopt;
    return EngineCall(cell, std::move(*borrow));
  }
  embed::Engine& engine() { return cell_->engine; }
  const std::shared_ptr<EngineRefs>& refs() { return cell_->refs; }

  // An evaluation's outcome as the call's result: a failure, or a stop that
  // a callable or a signal handler raised, as the Python exception it is.
  template <class T, class Convert>
  PyObject* finish(Result<T, embed::Error>& outcome, Convert&& convert) {
    if (!outcome) return cell_->refs->raise_failure(outcome.error());
    return cell_->refs->finish(convert(*outcome));
  }

 private:
  EngineCall(EngineCell* cell, Borrow borrow) : cell_(cell), borrow_(std::move(borrow)) {}
  EngineCell* cell_;
  Borrow borrow_;
};

// A journal argument, checked like self and held exclusively for the call.
class JournalUse {
 public:
  static std::optional<JournalUse> begin(PyObject* obj) {
    JournalCell* cell = journal_cell(obj);
    if (!cell) {
      if (!PyErr_Occurred()) raise_arg_type("journal", "AgentJournal", obj);
      return std::nullopt;
    }
    if (!cell->tie.on_owner_thread()) {
      raise_wrong_thread(kJournalRecordName);
      return std::nullopt;
    }
    auto borrow = Borrow::exclusive(cell->borrow);
    if (!borrow) return std::nullopt;
    return JournalUse(cell, std::move(*borrow));
  }
  embed::AgentJournal& journal() { return cell_->journal; }

 private:
  JournalUse(JournalCell* cell, Borrow borrow) : cell_(cell), borrow_(std::move(borrow)) {}
  JournalCell* cell_;
  Borrow borrow_;
};

template <size_t N>
using Names = const char* const[N];

PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// --- Construction and release ---

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    if (!bind_tuple_args("Engine", {}, args, kwargs, {})) return nullptr;
    return wrap_full(type);
  });
}

PyObject* engine_bare(PyObject*, PyObject*) {
  return entry([&]() -> PyObject* {
    PyTypeObject* type = engine_type();
    if (!type) return nullptr;
    return wrap(type, embed::Engine::bare());
  });
}

PyObject* engine_with_defaults(PyObject*, PyObject*) {
  return entry([&]() -> PyObject* {
    PyTypeObject* type = engine_type();
    if (!type) return nullptr;
    return wrap_full(type);
  });
}

// The collector's view: the engine's type and every Python object the engine
// holds (its callables, the exception of an evaluation). Clearing releases
// them; the engine stays usable, its released callables failing when called,
// and the machine goes with the engine when the last reference to it does.
int engine_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  EngineCell* cell = as_engine(self)->cell.get();
  return cell ? cell->refs->traverse(visit, arg) : 0;
}

int engine_clear(PyObject* self) {
  if (EngineCell* cell = as_engine(self)->cell.get()) cell->refs->clear();
  return 0;
}

void engine_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  guarded<int>(0, [&] {
    std::unique_ptr<EngineCell>& cell = as_engine(self)->cell;
    if (cell && !cell->tie.on_owner_thread()) {
      // Released on a thread that does not own it: the engine is left in
      // memory rather than destroyed here.
      (void)cell.release();
      report_dropped_on_other_thread(kEngineRecordName);
    }
    std::destroy_at(&cell);
    return 0;
  });
  type->tp_free(self);
  Py_DECREF(type);
}

// --- Methods ---

PyObject* engine_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    static Names<1> names = {"src"};
    PyObject* a[1];
    if (!bind_vector_args("eval", names, args, nargs, kwnames, a)) return nullptr;
    RecursionStep step(" while evaluating");
    if (!step.ok()) return nullptr;
    auto call = EngineCall::begin(self, EngineCall::Use::Exclusive);
    if (!call) return nullptr;
    auto src = str_arg("src", a[0]);
    if (!src) return nullptr;
    call->refs()->begin();
    auto v = call->engine().eval_then(*src, std::nullopt, runtime_to_py);
    return call->finish(v, [](PyObject* o) { return o; });
  });
}

PyObject* engine_eval_with_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    static Names<2> names = {"src", "source_name"};
    PyObject* a[2];
    if (!bind_vector_args("eval_with_source", names, args, nargs, kwnames, a)) return nullptr;
    RecursionStep step(" while evaluating");
    if (!step.ok()) return nullptr;
    auto call = EngineCall::begin(self, EngineCall::Use::Exclusive);
    if (!call) return nullptr;
    auto src = str_arg("src", a[0]);
    if (!src) return nullptr;
    auto source_name = str_arg("source_name", a[1]);
    if (!source_name) return nullptr;
    call->refs()->begin();
    auto v = call->engine().eval_then(*src, *source_name, runtime_to_py);
    return call->finish(v, [](PyObject* o) { return o; });
  });
}

PyObject* engine_define(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    static Names<2> names = {"name", "val"};
    PyObject* a[2];
    if (!bind_vector_args("define", names, args, nargs, kwnames, a)) return nullptr;
    auto call = EngineCall::begin(self, EngineCall::Use::Exclusive);
    if (!call) return nullptr;
    auto name = str_arg("name", a[0]);
    if (!name) return nullptr;
    auto v = py_to_value(a[1]);
    if (!v) return nullptr;
    call->engine().define(*name, *v);
    Py_RETURN_NONE;
  });
}

PyObject* engine_define_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    static Names<2> names = {"name", "func"};
    PyObject* a[2];
    if (!bind_vector_args("define_fn", names, args, nargs, kwnames, a)) return nullptr;
    auto call = EngineCall::begin(self, EngineCall::Use::Exclusive);
    if (!call) return nullptr;
    auto name = str_arg("name", a[0]);
    if (!name) return nullptr;
    auto r = call->engine().define_fn(*name, python_native(call->refs(), a[1]));
    if (!r) return to_py_err(r.error());
    Py_RETURN_NONE;
  });
}

PyObject* engine_register_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    static Names<2> names = {"effect", "handler"};
    PyObject* a[2];
    if (!bind_vector_args("register_handler", names, args, nargs, kwnames, a)) return nullptr;
    auto call = EngineCall::begin(self, EngineCall::Use::Exclusive);
    if (!call) return nullptr;
    auto effect = str_arg("effect", a[0]);
    if (!effect) return nullptr;
    auto r = call->engine().register_handler(*effect, python_handler(call->refs(), a[1]));
    if (!r) return to_py_err(r.error());
    Py_RETURN_NONE;
  });
}

PyObject* engine_effect_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    static Names<1> names = {"name"};
    PyObject* a[1];
    if (!bind_vector_args("effect_id", names, args, nargs, kwnames, a)) return nullptr;
    auto call = EngineCall::begin(self, EngineCall::Use::Shared);
    if (!call) return nullptr;
    auto name = str_arg("name", a[0]);
    if (!name) return nullptr;
    auto id = call->engine().effect_id(*name);
    if (!id) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*id);
  });
}

// One dict per result: "value" and "lineage_message", in that order.
PyObject* agent_results(const std::vector<embed::AgentResult>& results) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const embed::AgentResult& r : results) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    PyRef v = PyRef::steal(value_to_py(r.value));
    if (!v || PyDict_SetItemString(d.get(), "value", v.get()) != 0) return nullptr;
    PyRef m = r.lineage_message ? PyRef::steal(text(*r.lineage_message)) : PyRef::borrow(Py_None);
    if (!m || PyDict_SetItemString(d.get(), "lineage_message", m.get()) != 0) return nullptr;
    if (PyList_Append(list.get(), d.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* engine_eval_agent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    static Names<2> names = {"src", "journal"};
    PyObject* a[2];
    if (!bind_vector_args("eval_agent", names, args, nargs, kwnames, a)) return nullptr;
    RecursionStep step(" while evaluating");
    if (!step.ok()) return nullptr;
    auto call = EngineCall::begin(self, EngineCall::Use::Exclusive);
    if (!call) return nullptr;
    auto src = str_arg("src", a[0]);
    if (!src) return nullptr;
    auto journal = JournalUse::begin(a[1]);
    if (!journal) return nullptr;
    call->refs()->begin();
    auto results = call->engine().eval_agent(*src, journal->journal());
    return call->finish(results, agent_results);
  });
}

PyObject* engine_eval_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    static Names<2> names = {"src", "journal"};
    PyObject* a[2];
    if (!bind_vector_args("eval_text", names, args, nargs, kwnames, a)) return nullptr;
    RecursionStep step(" while evaluating");
    if (!step.ok()) return nullptr;
    auto call = EngineCall::begin(self, EngineCall::Use::Exclusive);
    if (!call) return nullptr;
    auto src = str_arg("src", a[0]);
    if (!src) return nullptr;
    auto journal = JournalUse::begin(a[1]);
    if (!journal) return nullptr;
    call->refs()->begin();
    auto out = call->engine().eval_agent_text(*src, journal->journal());
    return call->finish(out, [](const std::string& t) { return text(t); });
  });
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef engine_methods[] = {
    {"bare", engine_bare, METH_NOARGS | METH_STATIC, "bare()\n--\n\n"},
    {"with_defaults", engine_with_defaults, METH_NOARGS | METH_STATIC, "with_defaults()\n--\n\n"},
    {"eval", fastcall(engine_eval), METH_FASTCALL | METH_KEYWORDS, "eval($self, src)\n--\n\n"},
    {"eval_with_source", fastcall(engine_eval_with_source), METH_FASTCALL | METH_KEYWORDS,
     "eval_with_source($self, src, source_name)\n--\n\n"},
    {"define", fastcall(engine_define), METH_FASTCALL | METH_KEYWORDS, "define($self, name, val)\n--\n\n"},
    {"define_fn", fastcall(engine_define_fn), METH_FASTCALL | METH_KEYWORDS, "define_fn($self, name, func)\n--\n\n"},
    {"register_handler", fastcall(engine_register_handler), METH_FASTCALL | METH_KEYWORDS,
     "register_handler($self, effect, handler)\n--\n\n"},
    {"effect_id", fastcall(engine_effect_id), METH_FASTCALL | METH_KEYWORDS, "effect_id($self, name)\n--\n\n"},
    {"eval_agent", fastcall(engine_eval_agent), METH_FASTCALL | METH_KEYWORDS,
     "eval_agent($self, src, journal)\n--\n\n"},
    {"eval_text", fastcall(engine_eval_text), METH_FASTCALL | METH_KEYWORDS,
     "eval_text($self, src, journal)\n--\n\nPorcelain agent eval: text in, text out.\n"
     "Returns formatted output matching the CLI REPL experience."},
    refuse_subclass_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>("Engine()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(engine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(engine_clear)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_setattro, reinterpret_cast<void*>(refuse_setattr)},
    {Py_tp_methods, engine_methods},
    {0, nullptr},
};

PyType_Spec engine_spec = {"quorvel.Engine", sizeof(PyEngine), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                           engine_slots};

}  // namespace

PyTypeObject* engine_type() {
  // Made once, under the interpreter lock, and kept for the process's life.
  static PyTypeObject* type = nullptr;
  if (!type) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&engine_spec));
  return type;
}

}  // namespace qv::py
