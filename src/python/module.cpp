// The module quorvel: PyInit_quorvel, the module's contents and the module
// function parse_edn. The module object is made once per process; a second
// initialisation (an import after removal from sys.modules) gives it again.
#include "python/py.hpp"

#include <utility>
#include <vector>

#include "embed/edn.hpp"
#include "python/args.hpp"
#include "python/engine.hpp"
#include "python/entry.hpp"
#include "python/errors.hpp"
#include "python/journal.hpp"
#include "python/keyword.hpp"
#include "python/live_records.hpp"
#include "python/py_ref.hpp"
#include "python/release_later.hpp"
#include "python/signals.hpp"
#include "python/source_to_py.hpp"
#include "reader/teardown.hpp"

namespace qv::py {
namespace {

PyObject* parse_edn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    static const char* const names[] = {"src"};
    PyObject* a[1];
    if (!bind_vector_args("parse_edn", names, args, nargs, kwnames, a)) return nullptr;
    auto src = str_arg("src", a[0]);
    if (!src) return nullptr;
    // One budget for the whole parse: the reading, the building and the
    // freeing pay it, and it stops them all once a signal handler raises;
    // the exception pending is then answered at once.
    SignalBudget budget;
    // What an earlier parse left when a signal stopped it goes first.
    if (!release_pending(budget)) return nullptr;
    // A stopped read's error stands for the exception pending: what was
    // read is freed at the next parse.
    std::vector<qv::Value> left;
    auto forms = embed::edn::read_forms(*src, &budget, left);
    if (!forms) {
      if (!budget.stopped()) return to_py_err(forms.error());
      release_later(std::move(left));
      return nullptr;
    }
    if (forms->empty()) Py_RETURN_NONE;
    PyObject* out = source_to_py(forms->back(), budget);
    // A build that a signal handler stopped is answered at once too.
    if (!out) {
      release_later(std::move(*forms));
      return nullptr;
    }
    // So is a signal that comes while what was read is freed: the rest of
    // it, and the value built, are freed at the next parse.
    if (!free_in_steps(*forms, budget)) {
      release_later(std::move(*forms));
      release_later(PyRef::steal(out));
      return nullptr;
    }
    return out;
  });
}

constexpr const char* kModuleDoc =
    "quorvel: a small Lisp on EDN-style data, with pattern matching, defdata,\n"
    "macros, algebraic effects with one-shot continuations and optics.\n\n"
    "Engine() makes a runtime (Engine.bare() one without the stdlib and the\n"
    "default handlers); Engine.eval(text) evaluates text and returns the last\n"
    "value converted to Python. parse_edn(text) reads data without an engine.\n"
    "Keyword is a keyword of the language, AgentJournal the journal of agent-mode\n"
    "evaluations (Engine.eval_agent, Engine.eval_text). Failures raise\n"
    "QuorvelError's subclasses EvalError, CompileError, HandlerError and\n"
    "EffectNotFoundError, which carry the error's message only.\n\n"
    "The language is described in docs/language.md of the source tree.";

constexpr const char* kParseEdnDoc =
    "parse_edn(src)\n--\n\n"
    "Read the EDN text src (a str) without evaluating anything and return its\n"
    "last value converted to Python, or None for a text without values: nil is\n"
    "None, numbers are int, float or fractions.Fraction, a string is a str, a\n"
    "symbol its name as a str, a keyword a quorvel.Keyword of its name alone\n"
    "(:a/b gives Keyword('b')), a list or vector a list, a map a dict, a set a\n"
    "frozenset, a regular expression a compiled re pattern. Raises CompileError\n"
    "('invalid EDN: ...') when the text does not read, TypeError when src is not\n"
    "a str, and RecursionError for data nested too deeply.";

PyMethodDef module_functions[] = {
    {"parse_edn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_edn)),
     METH_FASTCALL | METH_KEYWORDS, kParseEdnDoc},
    // Private, for the module's tests: counts of live engine and journal records.
    {"_live_records", live_records, METH_NOARGS, nullptr},
    {"_heap_objects", heap_objects, METH_O, nullptr},
    {"_prototypes", live_prototypes, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quorvel", kModuleDoc, 0, module_functions, nullptr, nullptr, nullptr, nullptr,
};

// Sets the attribute and appends its name to __all__ (made on first use).
bool add(PyObject* module, const char* name, PyObject* obj) {
  if (!obj) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  PyRef all_ref = PyRef::steal(all);
  PyRef n = PyRef::steal(PyUnicode_FromString(name));
  if (!n || PyList_Append(all, n.get()) != 0) return false;
  return PyObject_SetAttrString(module, name, obj) == 0;
}

PyObject* as_object(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

PyObject* make_module() {
  PyRef module = PyRef::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  PyObject* m = module.get();
  // The documentation string, set also where the definition's is not (PyPy).
  PyRef doc = PyRef::steal(PyUnicode_FromString(kModuleDoc));
  if (!doc || PyObject_SetAttrString(m, "__doc__", doc.get()) != 0) return nullptr;
  // parse_edn is set by the module definition; it still takes its place in
  // __all__ after the three classes.
  PyRef parse = PyRef::steal(PyObject_GetAttrString(m, "parse_edn"));
  bool ok = add(m, "Engine", as_object(engine_type())) && add(m, "Keyword", as_object(keyword_type())) &&
            add(m, "AgentJournal", as_object(journal_type())) && add(m, "parse_edn", parse.get()) &&
            add(m, "QuorvelError", exception_class(ExceptionClass::Quorvel)) &&
            add(m, "EvalError", exception_class(ExceptionClass::Eval)) &&
            add(m, "CompileError", exception_class(ExceptionClass::Compile)) &&
            add(m, "HandlerError", exception_class(ExceptionClass::Handler)) &&
            add(m, "EffectNotFoundError", exception_class(ExceptionClass::EffectNotFound));
  if (!ok || !source_to_py_init()) return nullptr;
  return module.release();
}

PyObject* init() {
  // The module of this process, kept for later initialisations.
  static PyObject* module = nullptr;
  if (!module) module = make_module();
  Py_XINCREF(module);
  return module;
}

}  // namespace
}  // namespace qv::py

PyMODINIT_FUNC PyInit_quorvel(void) {
  return qv::py::entry([] { return qv::py::init(); });
}
