/*
 * Gives Python an immutable name object, built as a C heap type under CPython and reached through
 * pypy_side under PyPy, behind the same set of functions. Under CPython, construction from Python
 * and from C++ meets in make(), which stores the name and its hash once; the slots afterwards only
 * read them. Recognising an object goes through keyword_ref, for outside callers and for equality
 * alike. The one field that can change later is number_hint, through the pointer keyword_ref hands
 * out.
 */
#include "python/keyword.hpp"

#include <memory>
#include <new>
#include <string>

#include "embed/host_hash.hpp"
#include "python/args.hpp"
#include "python/entry.hpp"
#include "python/final_type.hpp"
#include "python/pypy_side.hpp"

namespace qv::py {
#ifndef PYPY_VERSION
namespace {

struct PyKeyword {
  PyObject_HEAD
  std::string name;  // constructed in place by make(), destroyed by dealloc()
  Py_hash_t hash;    // of the name, set by make(): a keyword is hashed at every dict insert
  // The number an engine last gave the name (see keyword_ref): a hint that
  // only a check against the engine's own texts makes an answer.
  uint32_t number_hint;
};

PyKeyword* as_keyword(PyObject* o) { return reinterpret_cast<PyKeyword*>(o); }

PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* make(PyTypeObject* type, std::string_view name) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  // tp_alloc gives zeroed memory and runs no C++ constructor, so the string is built in place
  // before the object can reach keyword_dealloc, which destroys it unconditionally.
  new (&as_keyword(obj)->name) std::string(name);
  as_keyword(obj)->hash = keyword_hash(name);
  as_keyword(obj)->number_hint = 0;
  return obj;
}

PyObject* keyword_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    static constexpr const char* kNames[] = {"name"};
    PyObject* bound[1];
    if (!bind_tuple_args("Keyword", kNames, args, kwargs, bound)) return nullptr;
    auto name = str_arg("name", bound[0]);
    if (!name) return nullptr;
    return make(type, *name);
  });
}

void keyword_dealloc(PyObject* self) {
  // The type is read first because tp_free ends the object's memory. An instance of a heap type
  // owns a reference to its type, given back last.
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&as_keyword(self)->name);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* keyword_str(PyObject* self) {
  return entry([&] { return text(as_keyword(self)->name); });
}

PyObject* keyword_repr(PyObject* self) {
  return entry([&] { return text("Keyword(\"" + as_keyword(self)->name + "\")"); });
}

PyObject* keyword_richcompare(PyObject* self, PyObject* other, int op) {
  return entry([&]() -> PyObject* {
    // A non-Keyword operand, or an ordering such as <, gets NotImplemented: Python then tries the
    // other operand and in the end falls back to identity for == and to TypeError for <.
    auto other_ref = keyword_ref(other);
    if (!other_ref || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
    bool equal = as_keyword(self)->name == other_ref->name;
    // For equal names, == gives true == true, so True, and != gives false == true, so False.
    return PyBool_FromLong((op == Py_EQ) == equal);
  });
}

Py_hash_t keyword_hash(PyObject* self) {
  return as_keyword(self)->hash;
}

PyObject* keyword_get_name(PyObject* self, void*) {
  return entry([&] { return text(as_keyword(self)->name); });
}

PyGetSetDef keyword_getset[] = {
    {"name", keyword_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef keyword_methods[] = {refuse_subclass_method(), {nullptr, nullptr, 0, nullptr}};

PyType_Slot keyword_slots[] = {
    {Py_tp_doc, const_cast<char*>("Keyword(name)\n--\n\n"
                                  "A keyword of the language, :name, as Python sees it. name (a str) is\n"
                                  "its text without the leading colon, kept as given (the attribute name).\n"
                                  "Keywords of the same name are equal and hash alike, so they serve as dict\n"
                                  "keys; a Keyword never equals a str. Raises TypeError when name is not a\n"
                                  "str.")},
    {Py_tp_new, reinterpret_cast<void*>(keyword_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(keyword_dealloc)},
    {Py_tp_setattro, reinterpret_cast<void*>(refuse_setattr)},
    {Py_tp_methods, keyword_methods},
    {Py_tp_str, reinterpret_cast<void*>(keyword_str)},
    {Py_tp_repr, reinterpret_cast<void*>(keyword_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(keyword_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(keyword_hash)},
    {Py_tp_getset, keyword_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python refuses subclasses. There is no GC flag either: the fields
// hold no Python object that could close a cycle.
PyType_Spec keyword_spec = {"quorvel.Keyword", sizeof(PyKeyword), 0, Py_TPFLAGS_DEFAULT, keyword_slots};

}  // namespace
#endif

Py_hash_t keyword_hash(std::string_view name) {
  return embed::truncate_hash<Py_hash_t>(embed::keyword_hash64(name));
}

#ifdef PYPY_VERSION

PyTypeObject* keyword_type() { return reinterpret_cast<PyTypeObject*>(pypy_side::keyword_class()); }

PyObject* make_keyword(std::string_view name) { return pypy_side::make_keyword(name); }

std::optional<KeywordRef> keyword_ref(PyObject* obj) {
  // The name may view text that hold owns, so hold moves into the result with it. The hint is null
  // here and must be tested before use.
  PyRef hold;
  auto name = pypy_side::keyword_name(obj, hold);
  if (!name) return std::nullopt;
  return KeywordRef{*name, nullptr, std::move(hold)};
}

#else

PyTypeObject* keyword_type() {
  // Made once, under the interpreter lock, and kept for the process's life.
  static PyTypeObject* type = nullptr;
  // A failed attempt leaves type null, so the next call tries again.
  if (!type) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&keyword_spec));
  return type;
}

PyObject* make_keyword(std::string_view name) {
  PyTypeObject* type = keyword_type();
  if (!type) return nullptr;
  return make(type, name);
}

std::optional<KeywordRef> keyword_ref(PyObject* obj) {
  PyTypeObject* type = keyword_type();
  if (!type || !PyObject_TypeCheck(obj, type)) return std::nullopt;
  // The name and the hint point into obj and hold stays empty, so the caller's own reference to
  // obj keeps them valid.
  return KeywordRef{as_keyword(obj)->name, &as_keyword(obj)->number_hint, {}};
}

#endif

}  // namespace qv::py
