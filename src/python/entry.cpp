/*
 * Raises faults by setting one shared exception class with a decoded message; if making either
 * fails, that step's own error is left pending instead.
 */
#include "python/entry.hpp"

namespace qv::py {

PyObject* internal_fault_type() {
  // Made once and kept for the process's life.
  static PyObject* type = nullptr;
  if (!type)
    type = PyErr_NewExceptionWithDoc("quorvel.InternalError", "Raised when the module meets an internal fault.",
                                     PyExc_BaseException, nullptr);
  return type;
}

void raise_internal_fault(const std::string& message) {
  PyObject* type = internal_fault_type();
  if (!type) return;  // the failure to make the class is the error raised
  // With "replace", bytes that are not valid UTF-8 become replacement characters, so a malformed
  // message does not raise UnicodeDecodeError in place of the fault.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!text) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void raise_wrong_thread(const char* type_name) {
  raise_internal_fault(std::string(type_name) + " is unsendable, but sent to another thread");
}

void report_dropped_on_other_thread(const char* type_name) {
  PyObject *type, *value, *traceback;
  // Takes the pending error out first, since writing the unraisable one clears the indicator; the
  // restore hands the three references back.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", type_name);
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

}  // namespace qv::py
