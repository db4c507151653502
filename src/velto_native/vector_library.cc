// Binding the vector library at start-up, with the checks that keep a mismatched build of it
// from being used: type sizes, the vtable capsule, and the functions' exact signature texts.
#include "src/velto_native/vector_library.h"

#include <utility>

#include "src/velto_native/conversions.h"

namespace velto_native {
namespace {

VectorLibrary g_library;

constexpr const char kToCxxSignature[] =
    "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6halvek_7morsels_6morsel_Morsel *)";
constexpr const char kFromCxxSignature[] =
    "struct __pyx_obj_6halvek_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )";

// The type `name` of `module`, at least `size` bytes per instance, with a vtable capsule.
PyTypeObject* import_type(PyObject* module, const char* module_name, const char* name,
                          Py_ssize_t size) {
  PyObject* obj = PyObject_GetAttrString(module, name);
  if (obj == nullptr) return nullptr;
  if (!PyType_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, name);
    Py_DECREF(obj);
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(obj);
  Py_ssize_t actual = type->tp_basicsize;
  if (actual < size) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                 "from C header, got %zd from PyObject",
                 module_name, name, size, actual);
    Py_DECREF(obj);
    return nullptr;
  }
  if (actual > size &&
      PyErr_WarnFormat(nullptr, 0,
                       "%.200s.%.200s size changed, may indicate binary incompatibility. "
                       "Expected %zd from C header, got %zd from PyObject",
                       module_name, name, size, actual) < 0) {
    Py_DECREF(obj);
    return nullptr;
  }
  PyObject* key = PyUnicode_FromString("__pyx_vtable__");
  PyObject* vtable = key != nullptr ? PyObject_GetItem(type->tp_dict, key) : nullptr;
  Py_XDECREF(key);
  if (vtable == nullptr) {
    Py_DECREF(obj);
    return nullptr;
  }
  void* table = PyCapsule_GetPointer(vtable, nullptr);
  Py_DECREF(vtable);
  if (table == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
    }
    Py_DECREF(obj);
    return nullptr;
  }
  return type;
}

// The function `name` of the published table, whose capsule must carry `signature`.
void* import_function(PyObject* capi, const char* name, const char* signature) {
  PyObject* capsule = nullptr;
  if (PyDict_Check(capi)) {
    // A lookup that fails (out of memory) is reported as itself, not as a missing function.
    PyObject* key = PyUnicode_FromString(name);
    if (key == nullptr) return nullptr;
    capsule = PyDict_GetItemWithError(capi, key);
    Py_DECREF(key);
    if (capsule == nullptr && PyErr_Occurred()) return nullptr;
  }
  if (capsule == nullptr) {
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s",
                 "halvek.morsels.morsel", name);
    return nullptr;
  }
  if (!PyCapsule_IsValid(capsule, signature)) {
    const char* found = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                 "halvek.morsels.morsel", name, signature, found != nullptr ? found : "");
    return nullptr;
  }
  return PyCapsule_GetPointer(capsule, signature);
}

}  // namespace

const VectorLibrary& vector_library() {
  return g_library;
}

int import_vector_library() {
  clear_vector_library();
  VectorLibrary library;
  PyObject* vector_module = nullptr;
  PyObject* morsel_module = nullptr;
  PyObject* capi = nullptr;
  void* to_cxx = nullptr;
  void* from_cxx = nullptr;
  vector_module = PyImport_ImportModule("halvek.vectors.vector");
  if (vector_module == nullptr) goto error;
  library.vector_type = import_type(vector_module, "halvek.vectors.vector", "Vector", 40);
  if (library.vector_type == nullptr) goto error;
  morsel_module = PyImport_ImportModule("halvek.morsels.morsel");
  if (morsel_module == nullptr) goto error;
  library.morsel_type = import_type(morsel_module, "halvek.morsels.morsel", "Morsel", 80);
  if (library.morsel_type == nullptr) goto error;
  capi = PyObject_GetAttrString(morsel_module, "__pyx_capi__");
  if (capi == nullptr) goto error;
  to_cxx = import_function(capi, "morsel_to_cxx", kToCxxSignature);
  if (to_cxx == nullptr) goto error;
  from_cxx = import_function(capi, "cxx_to_morsel", kFromCxxSignature);
  if (from_cxx == nullptr) goto error;
  library.morsel_to_cxx = reinterpret_cast<decltype(library.morsel_to_cxx)>(to_cxx);
  library.cxx_to_morsel = reinterpret_cast<decltype(library.cxx_to_morsel)>(from_cxx);
  Py_DECREF(vector_module);
  Py_DECREF(morsel_module);
  Py_DECREF(capi);
  g_library = library;
  return 0;
error:
  Py_XDECREF(vector_module);
  Py_XDECREF(morsel_module);
  Py_XDECREF(capi);
  Py_XDECREF(library.vector_type);
  Py_XDECREF(library.morsel_type);
  return -1;
}

void clear_vector_library() {
  Py_XDECREF(g_library.vector_type);
  Py_XDECREF(g_library.morsel_type);
  g_library = VectorLibrary{};
}

int check_morsel(PyObject* obj, const char* name) {
  if (PyObject_TypeCheck(obj, g_library.morsel_type)) return 0;
  return refuse_type(name, g_library.morsel_type, obj);
}

int morsel_record(PyObject* obj, std::shared_ptr<CxxMorsel>* out) {
  std::shared_ptr<CxxMorsel> record = g_library.morsel_to_cxx(obj);
  if (PyErr_Occurred()) return -1;
  if (!record) {
    PyErr_SetString(PyExc_SystemError, "morsel_to_cxx returned no morsel record and no error");
    return -1;
  }
  *out = std::move(record);
  return 0;
}

}  // namespace velto_native
