// Entry point of velto.velto_native: multi-phase start-up in a fixed order. The module lives
// in one interpreter only, since the vector library's shared state is process-wide; a failed
// start-up leaves nothing behind but the recorded interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "src/velto_native/constants.h"
#include "src/velto_native/errors.h"
#include "src/velto_native/framing_functions.h"
#include "src/velto_native/read_functions.h"
#include "src/velto_native/vector_library.h"
#include "src/velto_native/velto_writer.h"
#include "src/velto_native/write_functions.h"

namespace velto_native {
namespace {

constexpr const char kQualifiedName[] = "velto.velto_native";

int64_t g_interpreter_id = -1;
// The module object whose start-up completed; later creations hand it out again.
PyObject* g_module = nullptr;

// Copies one attribute of the import spec into the module; a missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                        bool allow_none) {
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  int result = 0;
  if (allow_none || value != Py_None) result = PyDict_SetItemString(dict, to, value);
  Py_DECREF(value);
  return result;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (g_interpreter_id == -1) {
    g_interpreter_id = id;
  } else if (g_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);

  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  PyObject* dict = PyModule_GetDict(module);
  if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

// Binds a new function object made from `def` as module.<def->ml_name>.
int add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  PyObject* function = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  if (function == nullptr) return -1;
  int rc = PyModule_AddObjectRef(module, def->ml_name, function);
  Py_DECREF(function);
  return rc;
}

// Takes over the reference to `value`.
int add_object(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  int rc = PyModule_AddObjectRef(module, name, value);
  Py_DECREF(value);
  return rc;
}

int warn_on_other_version() {
  const int major = static_cast<int>((Py_Version >> 24) & 0xff);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if (major == 3 && minor == 11) return 0;
  char text[200];
  PyOS_snprintf(text, sizeof(text),
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", 3,
                11, kQualifiedName, "does not match", major, minor);
  return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1);
}

// The module's sys.modules key, made once and kept for the life of the process, so that
// forgetting a failed start-up needs no allocation. Null with MemoryError when it cannot be made.
PyObject* qualified_name_key() {
  static PyObject* key = nullptr;
  if (key == nullptr) key = PyUnicode_InternFromString(kQualifiedName);
  return key;
}

// Enters the module in sys.modules unless an entry of its name is there; *added tells which.
int register_in_sys_modules(PyObject* module, bool* added) {
  PyObject* key = qualified_name_key();
  if (key == nullptr) return -1;
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* present = PyDict_GetItemWithError(modules, key);
  if (present != nullptr) return 0;
  if (PyErr_Occurred()) return -1;
  if (PyDict_SetItem(modules, key, module) < 0) return -1;
  *added = true;
  return 0;
}

// Removes the entry that register_in_sys_modules made, when it is still this module. Called
// with the start-up's own failure put aside, which is what the caller reports.
void forget_in_sys_modules(PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* key = qualified_name_key();  // made when the entry was
  if (PyDict_GetItemWithError(modules, key) == module) PyDict_DelItem(modules, key);
  PyErr_Clear();
}

int module_exec_steps(PyObject* module, bool* registered) {
  if (PyModule_AddObjectRef(module, "__builtins__", PyEval_GetBuiltins()) < 0) return -1;
  if (warn_on_other_version() < 0) return -1;
  if (make_constants() < 0) return -1;
  if (register_in_sys_modules(module, registered) < 0) return -1;
  if (add_object(module, "VeltoWriter", make_writer_type(module)) < 0) return -1;
  if (import_vector_library() < 0) return -1;
  if (add_object(module, "VeltoError", make_velto_error_class()) < 0) return -1;
  if (add_object(module, "_CODE_NAMES", make_code_names()) < 0) return -1;
  if (add_function(module, &kProbeVersionDef) < 0 || add_function(module, &kFooterExtentDef) < 0 ||
      add_function(module, &kReadMetadataDef) < 0 ||
      add_function(module, &kReadRowGroupMetadataDef) < 0 ||
      add_function(module, &kReadMorselDef) < 0 || add_function(module, &kWriteMorselDef) < 0) {
    return -1;
  }
  if (add_object(module, "__test__", PyDict_New()) < 0) return -1;
  return 0;
}

int module_exec(PyObject* module) {
  if (g_module != nullptr) {
    if (g_module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'velto_native' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  set_error_module(module);
  bool registered = false;
  if (module_exec_steps(module, &registered) == 0) {
    // Recorded only once start-up succeeded, so a failed import can start again.
    g_module = Py_NewRef(module);
    return 0;
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init velto.velto_native");
  add_traceback("init velto.velto_native", __FILE__, __LINE__);
  // Forget the half-made module: its sys.modules entry and what start-up bound.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (registered) forget_in_sys_modules(module);
  clear_vector_library();
  clear_constants();
  set_error_module(nullptr);
  PyErr_Restore(type, value, traceback);
  return -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "velto_native", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velto_native

PyMODINIT_FUNC PyInit_velto_native() {
  return PyModuleDef_Init(&velto_native::kModule);
}
