// quorvel.Engine: construction, release and the methods. Every method binds
// its arguments first, then checks the thread and takes the borrow flag,
// then converts its arguments, runs the facade and converts the result.
#include "python/engine.hpp"

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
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
#include "python/live_records.hpp"
#include "python/py_ref.hpp"
#include "python/recursion.hpp"
#include "python/signals.hpp"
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
  LiveRecord live{RecordKind::Engine};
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
    // Released on a thread that does not own it (a collector running on
    // another thread, a cycle broken there): reported, then freed here all
    // the same. Nothing in the record is tied to its thread:
    // - the record, and what it shares with other records (text buffers
    //   that a journal shares with the machines it served, counted without
    //   atomics), is touched only under the interpreter lock, which the
    //   module never gives up: this comes after every use on the owning
    //   thread, and nothing of the module runs alongside it;
    // - the per-thread state the machine uses, the native stack's bounds and
    //   the random handler's generator, is looked up at each use, never kept
    //   in the record, and freeing the machine touches neither;
    // - the machine's heap owns its node pool and node space; only the
    //   scratch heaps of its own compiled forms hand nodes over to it, and a
    //   journal keeps its values by content, apart from any heap, so no pool
    //   or space is shared with another engine;
    // - the Python objects the engine holds are given back under the lock
    //   this thread holds.
    if (cell && !cell->tie.on_owner_thread()) report_dropped_on_other_thread(kEngineRecordName);
    std::destroy_at(&cell);
    return 0;
  });
  type->tp_free(self);
  Py_DECREF(type);
}

// --- Methods ---

// How a method was called (the vector call convention).
struct VectorCall {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

enum class Evaluates : bool { No, Yes };

// A method's arguments, bound, and the text of its leading str ones.
template <size_t N, size_t Texts>
struct MethodArgs {
  std::array<PyObject*, N> objs{};
  std::array<std::string_view, Texts> texts{};
};

// The opening every method shares, then its own work: binds the arguments,
// takes a recursion step if the method evaluates, claims the engine (see
// EngineCall), and reads the first `Texts` arguments as str. A failing step
// returns with its Python exception raised, and nothing after it runs.
template <size_t Texts, size_t N, class Work>
PyObject* run_method(PyObject* self, VectorCall in, const char* fname, const char* const (&names)[N],
                     EngineCall::Use use, Evaluates evaluates, Work&& work) {
  static_assert(Texts <= N);
  return entry([&]() -> PyObject* {
    MethodArgs<N, Texts> m;
    if (!bind_vector_args(fname, names, in.args, in.nargs, in.kwnames, m.objs)) return nullptr;
    std::optional<RecursionStep> step;
    if (evaluates == Evaluates::Yes && !step.emplace(" while evaluating").ok()) return nullptr;
    auto call = EngineCall::begin(self, use);
    if (!call) return nullptr;
    for (size_t i = 0; i < Texts; ++i) {
      auto text = str_arg(names[i], m.objs[i]);
      if (!text) return nullptr;
      m.texts[i] = *text;
    }
    return work(*call, m);
  });
}

PyObject* engine_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static Names<1> names = {"src"};
  return run_method<1>(self, {args, nargs, kwnames}, "eval", names, EngineCall::Use::Exclusive, Evaluates::Yes,
                       [](EngineCall& call, auto& m) -> PyObject* {
                         call.refs()->begin();
                         auto v = call.engine().eval_then(m.texts[0], std::nullopt, runtime_to_py);
                         return call.finish(v, [](PyObject* o) { return o; });
                       });
}

PyObject* engine_eval_with_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static Names<2> names = {"src", "source_name"};
  return run_method<2>(self, {args, nargs, kwnames}, "eval_with_source", names, EngineCall::Use::Exclusive,
                       Evaluates::Yes, [](EngineCall& call, auto& m) -> PyObject* {
                         call.refs()->begin();
                         auto v = call.engine().eval_then(m.texts[0], m.texts[1], runtime_to_py);
                         return call.finish(v, [](PyObject* o) { return o; });
                       });
}

PyObject* engine_define(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static Names<2> names = {"name", "val"};
  return run_method<1>(self, {args, nargs, kwnames}, "define", names, EngineCall::Use::Exclusive, Evaluates::No,
                       [](EngineCall& call, auto& m) -> PyObject* {
                         // Straight into the machine; a signal handler that
                         // raises stops it (and the hashing of what it made).
                         SignalBudget budget;
                         bool bound = call.engine().define_with(m.texts[0], &budget, [&](VM& vm) {
                           return py_to_vm(m.objs[1], vm, &budget);
                         });
                         if (!bound) return nullptr;
                         Py_RETURN_NONE;
                       });
}

PyObject* engine_define_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static Names<2> names = {"name", "func"};
  return run_method<1>(self, {args, nargs, kwnames}, "define_fn", names, EngineCall::Use::Exclusive,
                       Evaluates::No, [](EngineCall& call, auto& m) -> PyObject* {
                         auto r = call.engine().define_fn(m.texts[0], python_native(call.refs(), m.objs[1]));
                         if (!r) return to_py_err(r.error());
                         Py_RETURN_NONE;
                       });
}

PyObject* engine_register_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static Names<2> names = {"effect", "handler"};
  return run_method<1>(self, {args, nargs, kwnames}, "register_handler", names, EngineCall::Use::Exclusive,
                       Evaluates::No, [](EngineCall& call, auto& m) -> PyObject* {
                         auto r = call.engine().register_handler(m.texts[0],
                                                                 python_handler(call.refs(), m.objs[1]));
                         if (!r) return to_py_err(r.error());
                         Py_RETURN_NONE;
                       });
}

PyObject* engine_effect_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static Names<1> names = {"name"};
  return run_method<1>(self, {args, nargs, kwnames}, "effect_id", names, EngineCall::Use::Shared, Evaluates::No,
                       [](EngineCall& call, auto& m) -> PyObject* {
                         auto id = call.engine().effect_id(m.texts[0]);
                         if (!id) Py_RETURN_NONE;
                         return PyLong_FromUnsignedLongLong(*id);
                       });
}

// One dict per result: "value" and "lineage_message", in that order. The
// values go straight from the machine into Python, as eval converts them.
PyObject* agent_results(const VM& vm, const std::vector<embed::AgentFormResult>& results) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const embed::AgentFormResult& r : results) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    PyRef v = PyRef::steal(runtime_to_py(vm, r.value));
    if (!v || PyDict_SetItemString(d.get(), "value", v.get()) != 0) return nullptr;
    PyRef m = r.lineage_message ? PyRef::steal(text(*r.lineage_message)) : PyRef::borrow(Py_None);
    if (!m || PyDict_SetItemString(d.get(), "lineage_message", m.get()) != 0) return nullptr;
    if (PyList_Append(list.get(), d.get()) != 0) return nullptr;
  }
  return list.release();
}

// eval_agent and eval_text: the source run as an agent's program against
// the journal (held exclusively for the call), and the outcome converted.
template <class Run, class Convert>
PyObject* agent_method(PyObject* self, VectorCall in, const char* fname, Run run, Convert convert) {
  static Names<2> names = {"src", "journal"};
  return run_method<1>(self, in, fname, names, EngineCall::Use::Exclusive, Evaluates::Yes,
                       [&](EngineCall& call, auto& m) -> PyObject* {
                         auto journal = JournalUse::begin(m.objs[1]);
                         if (!journal) return nullptr;
                         call.refs()->begin();
                         auto out = run(call.engine(), m.texts[0], journal->journal());
                         return call.finish(out, convert);
                       });
}

PyObject* engine_eval_agent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return agent_method(
      self, {args, nargs, kwnames}, "eval_agent",
      [](embed::Engine& e, std::string_view src, embed::AgentJournal& j) {
        return e.eval_agent_then(src, j, [](const VM& vm, std::vector<embed::AgentFormResult>& results) {
          return agent_results(vm, results);
        });
      },
      [](PyObject* o) { return o; });
}

PyObject* engine_eval_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return agent_method(
      self, {args, nargs, kwnames}, "eval_text",
      [](embed::Engine& e, std::string_view src, embed::AgentJournal& j) { return e.eval_agent_text(src, j); },
      [](const std::string& t) { return text(t); });
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The documentation strings: the text signature, "--", then what the method
// takes, returns and raises. The guide, docs/language.md, shows them in use.
constexpr const char* kBareDoc =
    "bare()\n--\n\n"
    "Return a new Engine without the stdlib and without the default handlers:\n"
    "only the natives, and no console or random effect served.";
constexpr const char* kWithDefaultsDoc =
    "with_defaults()\n--\n\n"
    "Return a new Engine with the stdlib and the default console and random\n"
    "handlers, the same as Engine().";
constexpr const char* kEvalDoc =
    "eval($self, src)\n--\n\n"
    "Evaluate the forms of the text src (a str) in order and return the value of\n"
    "the last one converted to Python (None for an empty text): nil is None,\n"
    "numbers are int, float or fractions.Fraction, a keyword is quorvel.Keyword,\n"
    "a symbol is its name as a str, a vector or list is a list, a map a dict, a\n"
    "set a frozenset, a regular expression a compiled re pattern, and a function\n"
    "or another machine value a str naming its kind ('closure', 'atom').\n"
    "Definitions stay in the engine for later calls.\n\n"
    "Raises CompileError when the text does not read (then nothing of it runs)\n"
    "or a form does not compile (the forms before it have run), EvalError when\n"
    "the evaluation fails (with the message only; an exception raised by a\n"
    "Python callable is its __cause__), TypeError when src is not a str,\n"
    "RuntimeError ('Already borrowed') when the engine is already in use (a\n"
    "callable it runs calls it again), and RecursionError when evaluations nest\n"
    "too deeply through callables. A call from another thread than the one that\n"
    "made the engine is refused before anything runs: it raises\n"
    "quorvel.InternalError, the exception for internal faults, which derives from\n"
    "BaseException and not from Exception ('... is unsendable, but sent to\n"
    "another thread'); the engine stays usable from its own thread. An exception\n"
    "that is not an Exception (KeyboardInterrupt from Ctrl-C) ends the\n"
    "evaluation and propagates as it is.";
constexpr const char* kEvalWithSourceDoc =
    "eval_with_source($self, src, source_name)\n--\n\n"
    "Evaluate src like eval, with source_name (a str, such as a file name) as\n"
    "the name of the text in the locations the engine records for its forms.\n"
    "Returns as eval. Raises as eval, and TypeError when source_name is not a\n"
    "str.";
constexpr const char* kDefineDoc =
    "define($self, name, val)\n--\n\n"
    "Bind the global name (a str) to the Python value val converted to a value\n"
    "of the language: None is nil; bool, int (64-bit), float, fractions.Fraction,\n"
    "str and quorvel.Keyword are themselves; a list or tuple is a vector, a dict\n"
    "a map, a set or frozenset a set; any other object is its str(). Returns\n"
    "None. Raises TypeError when name is not a str, OverflowError for an int\n"
    "beyond 64 bits, RecursionError for data nested too deeply, and\n"
    "RuntimeError and InternalError as eval.";
constexpr const char* kDefineFnDoc =
    "define_fn($self, name, func)\n--\n\n"
    "Bind the global name (a str) to a native function of the language that\n"
    "calls the Python callable func with its arguments converted as eval\n"
    "converts values, and converts func's return value back as define does.\n"
    "An exception func raises becomes a language error that exn handlers can\n"
    "catch. Returns None. Raises TypeError when name is not a str, RuntimeError\n"
    "and InternalError as eval, and QuorvelError when the engine has no room for\n"
    "another native.";
constexpr const char* kRegisterHandlerDoc =
    "register_handler($self, effect, handler)\n--\n\n"
    "Serve the effect named effect (a str, the name of the global that holds\n"
    "it) with the Python callable handler wherever no handler of the language\n"
    "catches it. handler is called with the operation's name (a str) and a list\n"
    "of its arguments, and answers (\"resume\", value) or (\"abort\", value): both\n"
    "give the operation that value and the program goes on. An exception it\n"
    "raises, or another answer, becomes a language error that exn handlers can\n"
    "catch. A handler registered again for the same effect replaces the earlier\n"
    "one. Returns None. Raises EffectNotFoundError when no effect has that name,\n"
    "TypeError when effect is not a str, and RuntimeError and InternalError as\n"
    "eval.";
constexpr const char* kEffectIdDoc =
    "effect_id($self, name)\n--\n\n"
    "Return the number (an int) of the effect bound to the global name (a str),\n"
    "or None when that global holds no effect. Raises TypeError when name is\n"
    "not a str, RuntimeError ('Already mutably borrowed') when called while the\n"
    "engine runs an evaluation, and InternalError as eval when called from\n"
    "another thread than the engine's own.";
constexpr const char* kEvalAgentDoc =
    "eval_agent($self, src, journal)\n--\n\n"
    "Evaluate src in agent mode against journal, a quorvel.AgentJournal: a\n"
    "definition, or an update (assoc, update, over, sett and others) of a named\n"
    "value, records the value as the name's next revision, bound also as the\n"
    "global name@n, and (revisions 'name) answers from the journal. Returns a\n"
    "list with one dict per form, {'value': the value converted as eval\n"
    "converts it, 'lineage_message': a str such as 'Recorded as x@2 (from\n"
    "x@1).', or None}; an empty text gives one result of None. Raises as eval,\n"
    "TypeError when journal is not an AgentJournal, RuntimeError when the\n"
    "journal is in use, and InternalError when it belongs to another thread. A\n"
    "failing form ends the call, and the revisions of the forms before it stay\n"
    "in the journal.";
constexpr const char* kEvalTextDoc =
    "eval_text($self, src, journal)\n--\n\n"
    "Evaluate src in agent mode against journal like eval_agent and return the\n"
    "results as one str: for each form the text of its value, then its lineage\n"
    "message when it has one, one per line, without a final newline ('' for an\n"
    "empty text). The text of a value is written like the language's readable\n"
    "form, with commas between map entries, a float with its decimal point\n"
    "(3.0) and a function as #<closure> or #<native-fn>. Raises as eval_agent.";

PyMethodDef engine_methods[] = {
    {"bare", engine_bare, METH_NOARGS | METH_STATIC, kBareDoc},
    {"with_defaults", engine_with_defaults, METH_NOARGS | METH_STATIC, kWithDefaultsDoc},
    {"eval", fastcall(engine_eval), METH_FASTCALL | METH_KEYWORDS, kEvalDoc},
    {"eval_with_source", fastcall(engine_eval_with_source), METH_FASTCALL | METH_KEYWORDS, kEvalWithSourceDoc},
    {"define", fastcall(engine_define), METH_FASTCALL | METH_KEYWORDS, kDefineDoc},
    {"define_fn", fastcall(engine_define_fn), METH_FASTCALL | METH_KEYWORDS, kDefineFnDoc},
    {"register_handler", fastcall(engine_register_handler), METH_FASTCALL | METH_KEYWORDS, kRegisterHandlerDoc},
    {"effect_id", fastcall(engine_effect_id), METH_FASTCALL | METH_KEYWORDS, kEffectIdDoc},
    {"eval_agent", fastcall(engine_eval_agent), METH_FASTCALL | METH_KEYWORDS, kEvalAgentDoc},
    {"eval_text", fastcall(engine_eval_text), METH_FASTCALL | METH_KEYWORDS, kEvalTextDoc},
    refuse_subclass_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Engine()\n--\n\n"
                    "A quorvel runtime: the stdlib loaded and the default handlers installed,\n"
                    "console (the process's standard output and input) and random. Engine.bare()\n"
                    "makes one without either. Its globals last from call to call. An engine is\n"
                    "used from the thread that made it, one call at a time (a Python callable\n"
                    "that it calls cannot use it again); it takes part in the cyclic garbage\n"
                    "collection. The guide, docs/language.md, describes the language.")},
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

PyObject* heap_objects(PyObject*, PyObject* engine) {
  return entry([&]() -> PyObject* {
    auto call = EngineCall::begin(engine, EngineCall::Use::Shared);
    if (!call) return nullptr;
    return PyLong_FromSize_t(call->engine().runtime().vm.heap.live_count());
  });
}

PyObject* live_prototypes(PyObject*, PyObject* engine) {
  return entry([&]() -> PyObject* {
    auto call = EngineCall::begin(engine, EngineCall::Use::Shared);
    if (!call) return nullptr;
    return PyLong_FromSize_t(call->engine().runtime().vm.live_prototypes());
  });
}

PyTypeObject* engine_type() {
  // Made once, under the interpreter lock, and kept for the process's life.
  static PyTypeObject* type = nullptr;
  if (!type) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&engine_spec));
  return type;
}

}  // namespace qv::py
