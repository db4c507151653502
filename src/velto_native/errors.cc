// VeltoError and _check. Both names are looked up in the module at call time, so rebinding
// either in the module changes what later failures raise.
#include "src/velto_native/errors.h"

#include <cstdint>

namespace velto_native {
namespace {

PyObject* g_error_module = nullptr;  // borrowed: the module keeps itself alive

constexpr const char kVeltoErrorDoc[] =
    "A velto read or write failed. `code` is the Status code name.";

// A module-level name as the module's own code sees it: its namespace, then the builtins.
PyObject* lookup_global(const char* name) {
  PyObject* key = PyUnicode_InternFromString(name);
  if (key == nullptr) return nullptr;
  PyObject* value = nullptr;
  if (g_error_module != nullptr) {
    value = PyDict_GetItemWithError(PyModule_GetDict(g_error_module), key);
  }
  if (value == nullptr && !PyErr_Occurred()) {
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
  }
  if (value == nullptr && !PyErr_Occurred()) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
  }
  Py_DECREF(key);
  Py_XINCREF(value);
  return value;
}

// `raise exc`: an instance is raised as it is, a class is called first.
void raise_object(PyObject* exc) {
  if (PyExceptionInstance_Check(exc)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  } else if (PyExceptionClass_Check(exc)) {
    PyErr_SetNone(exc);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
}

// VeltoError.__init__(self, code, message); m_self is the class, for the super() call.
PyObject* velto_error_init(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"self", "code", "message", nullptr};
  PyObject* self = nullptr;
  PyObject* code = nullptr;
  PyObject* message = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__init__", const_cast<char**>(keywords),
                                   &self, &code, &message)) {
    return nullptr;
  }
  PyObject* empty = nullptr;
  PyObject* code_text = nullptr;
  PyObject* message_text = nullptr;
  PyObject* text = nullptr;
  PyObject* base = nullptr;
  PyObject* result = nullptr;
  if (PyObject_SetAttrString(self, "code", code) < 0) goto error;
  empty = PyUnicode_FromStringAndSize("", 0);
  if (empty == nullptr) goto error;
  code_text = PyObject_Format(code, empty);
  if (code_text == nullptr) goto error;
  message_text = PyObject_Format(message, empty);
  if (message_text == nullptr) goto error;
  text = PyUnicode_FromFormat("%U: %U", code_text, message_text);
  if (text == nullptr) goto error;
  base =
      PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self, nullptr);
  if (base == nullptr) goto error;
  result = PyObject_CallMethod(base, "__init__", "O", text);
  if (result == nullptr) goto error;
  Py_DECREF(result);
  result = Py_NewRef(Py_None);
error:
  Py_XDECREF(empty);
  Py_XDECREF(code_text);
  Py_XDECREF(message_text);
  Py_XDECREF(text);
  Py_XDECREF(base);
  return result;
}

PyMethodDef kInitDef = {
    "__init__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(velto_error_init)),
    METH_VARARGS | METH_KEYWORDS,
    "__init__(self, code, message)\n--\n\n",
};

}  // namespace

void set_error_module(PyObject* module) {
  g_error_module = module;
}

PyObject* make_velto_error_class() {
  PyObject* dict = nullptr;
  PyObject* cls = nullptr;
  PyObject* init = nullptr;
  PyObject* method = nullptr;
  dict = Py_BuildValue("{s:s,s:s,s:s}", "__module__", "velto.velto_native", "__qualname__",
                       "VeltoError", "__doc__", kVeltoErrorDoc);
  if (dict == nullptr) goto error;
  cls = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "VeltoError",
                              PyExc_Exception, dict);
  if (cls == nullptr) goto error;
  init = PyCFunction_NewEx(&kInitDef, cls, nullptr);
  if (init == nullptr) goto error;
  // A plain native function does not bind to instances; this wrapper makes it a method.
  method = PyInstanceMethod_New(init);
  if (method == nullptr) goto error;
  if (PyObject_SetAttrString(cls, "__init__", method) < 0) goto error;
  Py_DECREF(dict);
  Py_DECREF(init);
  Py_DECREF(method);
  return cls;
error:
  Py_XDECREF(dict);
  Py_XDECREF(cls);
  Py_XDECREF(init);
  Py_XDECREF(method);
  return nullptr;
}

PyObject* make_code_names() {
  PyObject* names = PyDict_New();
  if (names == nullptr) return nullptr;
  for (int32_t code = velto::kNotVelto; code <= velto::kOutOfMemory; ++code) {
    PyObject* key = PyLong_FromLong(code);
    PyObject* value = key ? PyUnicode_FromString(velto::status_code_name(code)) : nullptr;
    int rc = value ? PyDict_SetItem(names, key, value) : -1;
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (rc < 0) {
      Py_DECREF(names);
      return nullptr;
    }
  }
  return names;
}

void add_traceback(const char* function, const char* file, int line) {
  _PyTraceback_Add(function, file, line);
}

int raise_velto_error(PyObject* args) {
  PyObject* cls = lookup_global("VeltoError");
  if (cls == nullptr) return -1;
  PyObject* exc = PyObject_Call(cls, args, nullptr);
  Py_DECREF(cls);
  if (exc == nullptr) return -1;
  raise_object(exc);
  Py_DECREF(exc);
  return -1;
}

int _check(const velto::Status& st) {
  if (st.code == 0) return 0;
  PyObject* code_names = nullptr;
  PyObject* code = nullptr;
  PyObject* fallback = nullptr;
  PyObject* name = nullptr;
  PyObject* text = nullptr;
  PyObject* args = nullptr;
  code_names = lookup_global("_CODE_NAMES");
  if (code_names == nullptr) goto error;
  code = PyLong_FromLong(st.code);
  if (code == nullptr) goto error;
  fallback = PyObject_Str(code);
  if (fallback == nullptr) goto error;
  name = PyObject_CallMethod(code_names, "get", "OO", code, fallback);
  if (name == nullptr) goto error;
  // The full message, NUL bytes included; a character cut at the buffer's end is replaced.
  text = PyUnicode_DecodeUTF8(st.message.data(), static_cast<Py_ssize_t>(st.message.size()),
                              "replace");
  if (text == nullptr) goto error;
  args = PyTuple_Pack(2, name, text);
  if (args == nullptr) goto error;
  raise_velto_error(args);
error:
  Py_XDECREF(code_names);
  Py_XDECREF(code);
  Py_XDECREF(fallback);
  Py_XDECREF(name);
  Py_XDECREF(text);
  Py_XDECREF(args);
  add_traceback("_check", __FILE__, __LINE__);
  return -1;
}

}  // namespace velto_native
