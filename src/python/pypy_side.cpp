#include "python/pypy_side.hpp"

#ifdef PYPY_VERSION
#include "python/keyword.hpp"
#include "python/args.hpp"
#include "python/entry.hpp"

namespace qv::py::pypy_side {
namespace {

// quorvel.Keyword as a Python class, behaving as the C type does under
// CPython: the name given by position or keyword, no attribute may be set
// or deleted, no class may derive from it, and it cannot be pickled or
// copied. Keyword(str) computes the hash in Python (_keyword_hash, the
// SipHash-1-3 of keyword_hash over PyPy's machine-word int operations, on
// a 64-bit host): a call into C for it costs more than the whole Keyword.
// Any other call goes to the C helper _parts, which binds and checks the
// arguments with the C type's messages and gives the name as an exact str
// with its hash. An int made through the C API is a form of int that PyPy
// hashes again when __hash__ returns it, unlike the int an array gives:
// hashes from C pass through one (_small).
//
// _make is the converters' maker, the name and hash already known. _wire is
// the form the define path writes the Keyword in (see
// marshal_chunks_function), None until that path first meets it.
constexpr const char* kKeywordSource = R"PY(
import sys as _sys
from array import array as _array
from struct import unpack_from as _unpack_from

try:
    from __pypy__ import intop as _intop
except ImportError:
    _intop = None
if _sys.maxsize != 2 ** 63 - 1:
    _intop = None


class Keyword(object):
    __slots__ = ("_name", "_hash", "_wire")
    __doc__ = _doc

    def __new__(cls, *args, **kwargs):
        if len(args) == 1 and not kwargs and type(args[0]) is str and _intop is not None:
            name = args[0]
            return _make(name, _keyword_hash(name))
        name, h = _parts(args, kwargs)
        return _make(name, _small(h))

    @property
    def name(self):
        return self._name

    def __setattr__(self, attr, value):
        raise AttributeError("'quorvel.Keyword' object attribute '%s' is read-only" % (attr,))

    def __delattr__(self, attr):
        raise AttributeError("'quorvel.Keyword' object attribute '%s' is read-only" % (attr,))

    def __init_subclass__(cls, **kwargs):
        raise TypeError("type 'quorvel.Keyword' is not an acceptable base type")

    def __reduce_ex__(self, protocol):
        raise TypeError("cannot pickle 'quorvel.Keyword' object")

    def __eq__(self, other):
        if type(other) is Keyword:
            return self._name == other._name
        return NotImplemented

    def __ne__(self, other):
        if type(other) is Keyword:
            return self._name != other._name
        return NotImplemented

    def __hash__(self):
        return self._hash

    def __str__(self):
        return self._name

    def __repr__(self):
        return 'Keyword("' + self._name + '")'


_new = object.__new__
_set_name = Keyword._name.__set__
_set_hash = Keyword._hash.__set__
_set_wire = Keyword._wire.__set__


def _make(name, h):
    k = _new(Keyword)
    _set_name(k, name)
    _set_hash(k, h)
    _set_wire(k, None)
    return k


def _small(h):
    return _array("q", (h,))[0]


def _make_c(name, h):
    return _make(name, _small(h))


if _intop is not None:
    _add = _intop.int_add
    _shl = _intop.int_lshift
    _shr = _intop.uint_rshift


def _sipround(v0, v1, v2, v3):
    v0 = _add(v0, v1)
    v1 = (_shl(v1, 13) | _shr(v1, 51)) ^ v0
    v0 = _shl(v0, 32) | _shr(v0, 32)
    v2 = _add(v2, v3)
    v3 = (_shl(v3, 16) | _shr(v3, 48)) ^ v2
    v0 = _add(v0, v3)
    v3 = (_shl(v3, 21) | _shr(v3, 43)) ^ v0
    v2 = _add(v2, v1)
    v1 = (_shl(v1, 17) | _shr(v1, 47)) ^ v2
    v2 = _shl(v2, 32) | _shr(v2, 32)
    return v0, v1, v2, v3


def _keyword_hash(name):
    data = name.encode() + b"\xff"
    n = len(data)
    end = n - (n & 7)
    v0 = 0x736F6D6570736575
    v1 = 0x646F72616E646F6D
    v2 = 0x6C7967656E657261
    v3 = 0x7465646279746573
    for i in range(0, end, 8):
        m = _unpack_from("<q", data, i)[0]
        v3 ^= m
        v0, v1, v2, v3 = _sipround(v0, v1, v2, v3)
        v0 ^= m
    m = _shl(n & 0xFF, 56)
    for j in range(n - end):
        m |= data[end + j] << (8 * j)
    v3 ^= m
    v0, v1, v2, v3 = _sipround(v0, v1, v2, v3)
    v0 ^= m
    v2 ^= 0xFF
    v0, v1, v2, v3 = _sipround(v0, v1, v2, v3)
    v0, v1, v2, v3 = _sipround(v0, v1, v2, v3)
    v0, v1, v2, v3 = _sipround(v0, v1, v2, v3)
    h = v0 ^ v1 ^ v2 ^ v3
    return -2 if h == -1 else h
)PY";

// The loader of a compact form (see CompactStream for its layout): tags
// is read one byte a value; t, i, f, s and w give the next tag, int, float,
// str and keyword index, k is the keyword table (None where no keyword was
// written) and T the templates of records. A set of over 4,096 elements is
// filled one by one, so that signal handlers run while it fills.
//
// The templates' source is compiled once per distinct text and kept (up to
// 64 texts): functions of the same code are what the JIT's traces of an
// earlier load were made for. Their only free names are _templates'
// arguments, so that they look up no globals.
constexpr const char* kLoaderSource = R"PY(
from array import array as _array


def _node(t, i, f, s, w, k, T):
    c = t()
    if c >= 16:
        return T[c - 16](i, f, s, w)
    if c == 6:
        return k[w()]
    if c == 3:
        return i()
    if c == 5:
        return s()
    if c == 8:
        d = {}
        for _ in range(i()):
            key = _node(t, i, f, s, w, k, T)
            d[key] = _node(t, i, f, s, w, k, T)
        return d
    if c == 7:
        return [_node(t, i, f, s, w, k, T) for _ in range(i())]
    if c == 0:
        return None
    if c == 1:
        return True
    if c == 2:
        return False
    if c == 4:
        return f()
    n = i()
    if n <= 4096:
        return frozenset([_node(t, i, f, s, w, k, T) for _ in range(n)])
    items = set()
    for _ in range(n):
        items.add(_node(t, i, f, s, w, k, T))
    return frozenset(items)


def _texts(blob, ends):
    text = blob.decode("utf-8")
    if not ends:
        out = text.split("\0")
        out.pop()
        return out
    e = _array("q")
    e.frombytes(ends)
    out = []
    start = 0
    for end in e:
        out.append(text[start:end - 1])
        start = end
    return out


_compiled = {}


def _templates(code, k):
    make = _compiled.get(code)
    if make is None:
        if len(_compiled) >= 64:
            _compiled.clear()
        ns = {}
        exec(code, ns)
        make = _compiled[code] = ns["_templates"]
    T = []
    T.extend(make(k, T, frozenset))
    return T


def _reader(code, data):
    a = _array(code)
    a.frombytes(data)
    return iter(a).__next__


def _load(tags, ints, floats, text, text_ends, names, name_ends, hashes, places, size, kws, code):
    fl = _array("d")
    fl.frombytes(floats)
    strs = _texts(text, text_ends)
    kw_names = _texts(names, name_ends)
    h = _array("q")
    h.frombytes(hashes)
    p = _array("q")
    p.frombytes(places)
    k = [None] * size
    for j in range(len(kw_names)):
        k[p[j]] = _make(kw_names[j], h[j])
    T = _templates(code, k) if code else None
    return _node(iter(tags).__next__, _reader("q", ints), iter(fl).__next__, iter(strs).__next__,
                 _reader("I", kws), k, T)
)PY";

// _parts(args, kwargs): Keyword's arguments bound and checked; the name as
// an exact str and its hash.
PyObject* parts(PyObject*, PyObject* pair) {
  return entry([&]() -> PyObject* {
    PyObject* args = PyTuple_GET_ITEM(pair, 0);
    PyObject* kwargs = PyTuple_GET_ITEM(pair, 1);
    static constexpr const char* kNames[] = {"name"};
    PyObject* bound[1];
    if (!bind_tuple_args("Keyword", kNames, args, PyDict_GET_SIZE(kwargs) ? kwargs : nullptr, bound))
      return nullptr;
    auto name = str_arg("name", bound[0]);
    if (!name) return nullptr;
    PyRef text = PyUnicode_CheckExact(bound[0]) ? PyRef::borrow(bound[0])
                                                : PyRef::steal(PyUnicode_FromStringAndSize(
                                                      name->data(), static_cast<Py_ssize_t>(name->size())));
    PyRef hash = PyRef::steal(PyLong_FromLong(keyword_hash(*name)));
    if (!text || !hash) return nullptr;
    return PyTuple_Pack(2, text.get(), hash.get());
  });
}

PyMethodDef parts_def = {"_parts", parts, METH_VARARGS, nullptr};

constexpr const char* kKeywordDoc =
    "A keyword of the language, :name, as Python sees it. name (a str) is\n"
    "its text without the leading colon, kept as given (the attribute name).\n"
    "Keywords of the same name are equal and hash alike, so they serve as dict\n"
    "keys; a Keyword never equals a str. Raises TypeError when name is not a\n"
    "str.";

bool run(PyObject* ns, const char* source) {
  PyRef code = PyRef::steal(Py_CompileString(source, "<quorvel>", Py_file_input));
  if (!code) return false;
  PyRef done = PyRef::steal(PyEval_EvalCode(code.get(), ns, ns));
  return static_cast<bool>(done);
}

// The namespace is a module's: PyPy's JIT treats the globals of a module
// as near constants, and looks up those of a plain dict at every use.
PyRef make_module() {
  PyRef module = PyRef::steal(PyModule_New("quorvel"));
  PyObject* ns = module ? PyModule_GetDict(module.get()) : nullptr;  // borrowed, held by the module
  PyRef doc = PyRef::steal(PyUnicode_FromString(kKeywordDoc));
  PyRef helper = PyRef::steal(PyCFunction_New(&parts_def, nullptr));
  if (!ns || !doc || !helper) return {};
  if (PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) != 0 ||
      PyDict_SetItemString(ns, "_doc", doc.get()) != 0 ||
      PyDict_SetItemString(ns, "_parts", helper.get()) != 0)
    return {};
  if (!run(ns, kKeywordSource) || !run(ns, kLoaderSource)) return {};
  return module;
}

// The namespace, made once under the interpreter lock and kept for the
// process's life; nullptr with the error set if making it failed.
PyObject* ns_item(const char* key) {
  static PyObject* module = nullptr;
  if (!module) module = make_module().release();
  if (!module) return nullptr;
  PyObject* item = PyDict_GetItemString(PyModule_GetDict(module), key);  // borrowed, held by the module
  if (!item) PyErr_Format(PyExc_SystemError, "quorvel: %s missing", key);
  return item;
}

}  // namespace

PyObject* keyword_class() { return ns_item("Keyword"); }

PyObject* compact_loader() { return ns_item("_load"); }

PyObject* make_keyword(std::string_view name) {
  PyObject* make = ns_item("_make_c");
  if (!make) return nullptr;
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  PyRef hash = PyRef::steal(PyLong_FromLong(keyword_hash(name)));
  if (!text || !hash) return nullptr;
  return PyObject_CallFunctionObjArgs(make, text.get(), hash.get(), nullptr);
}

std::optional<std::string_view> keyword_name(PyObject* obj, PyRef& hold) {
  PyObject* cls = keyword_class();
  if (!cls) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls))) return std::nullopt;
  hold = PyRef::steal(PyObject_GetAttrString(obj, "_name"));
  if (!hold) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(hold.get(), &n);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(s, static_cast<size_t>(n));
}

}  // namespace qv::py::pypy_side
#endif
