// Entry point of halvek.ops.kernels._opdex: multi-phase start-up that binds the sixteen kernel
// registry functions; the module keeps no state besides its cached not-found pair.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "ops/kernels/_opdex/context_allocators.h"
#include "ops/kernels/_opdex/kernel_functions.h"

namespace {

// Used only in the text of the version-mismatch warning; the module's real name comes from the
// import spec.
constexpr const char kQualifiedName[] = "halvek.ops.kernels._opdex";

// The registry behind the module is process-wide, so the module lives in one interpreter only.
int64_t g_interpreter_id = -1;
// The module object whose start-up completed; later creations hand it out again.
PyObject* g_module = nullptr;

const char kModuleDoc[] =
    "Native kernel registry lookup for the bytecode builder and executor.\n"
    "\n"
    "Wraps the native kernel registry's lookup and gives the bytecode builder and executor\n"
    "access to kernel function pointers and to context struct allocation. Used during\n"
    "bind-time kernel resolution (\"Phase 9b\").\n"
    "\n"
    "Public interface:\n"
    "    lookup_kernel(name: str) -> (kernel_fn, ctx_ptr) or (None, None)\n"
    "        Look a kernel up by its upper-case name; returns the function pointer as an\n"
    "        opaque int and the context pointer or None.\n"
    "\n"
    "    Context allocation for parameterised kernels:\n"
    "        alloc_cast_timestamp_ctx(unit: int) -> ctypes-opaque pointer\n"
    "        alloc_binary_op_ctx(op_code: int) -> ctypes-opaque pointer\n"
    "        alloc_extraction_ctx(sub_op_code: int) -> ctypes-opaque pointer\n"
    "        free_context(ctx) -> None\n";

// The cast through void (*)() converts between unrelated function-pointer types. The interpreter
// calls the function back with the (module, args, kwargs) signature it really has.
PyMethodDef function(const char* name, PyCFunctionWithKeywords fn, const char* doc) {
  // METH_KEYWORDS tells the interpreter the real signature behind the plain function type.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

// Bound in this order, which is also the order of the module's namespace.
PyMethodDef kFunctions[] = {
    function("lookup_kernel", opdex::lookup_kernel, opdex::kLookupKernelDoc),
    function("alloc_cast_timestamp_ctx", opdex::alloc_cast_timestamp_ctx,
             opdex::kAllocCastTimestampCtxDoc),
    function("alloc_cast_array_ctx", opdex::alloc_cast_array_ctx, opdex::kAllocCastArrayCtxDoc),
    function("alloc_binary_op_ctx", opdex::alloc_binary_op_ctx, opdex::kAllocBinaryOpCtxDoc),
    function("alloc_extraction_ctx", opdex::alloc_extraction_ctx, opdex::kAllocExtractionCtxDoc),
    function("alloc_in_list_ctx", opdex::alloc_in_list_ctx, opdex::kAllocInListCtxDoc),
    function("alloc_like_dfa_ctx", opdex::alloc_like_dfa_ctx, opdex::kAllocLikeDfaCtxDoc),
    function("alloc_like_any_ctx", opdex::alloc_like_any_ctx, opdex::kAllocLikeAnyCtxDoc),
    function("alloc_substring_ctx", opdex::alloc_substring_ctx, opdex::kAllocSubstringCtxDoc),
    function("alloc_time_bucket_ctx", opdex::alloc_time_bucket_ctx, opdex::kAllocTimeBucketCtxDoc),
    function("alloc_format_ctx", opdex::alloc_format_ctx, opdex::kAllocFormatCtxDoc),
    function("alloc_vector_dim_ctx", opdex::alloc_vector_dim_ctx, opdex::kAllocVectorDimCtxDoc),
    function("alloc_cosine_text_ctx", opdex::alloc_cosine_text_ctx, opdex::kAllocCosineTextCtxDoc),
    function("alloc_match_ctx", opdex::alloc_match_ctx, opdex::kAllocMatchCtxDoc),
    function("register_kernel", opdex::register_kernel, opdex::kRegisterKernelDoc),
    function("free_context", opdex::free_context, opdex::kFreeContextDoc),
    {nullptr, nullptr, 0, nullptr},
};

// Copies one attribute of the import spec into the module; a missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                        bool allow_none) {
  // Only an AttributeError counts as "missing" and is cleared. Any other failure is passed on as
  // -1.
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  int result = 0;
  // With allow_none false, a None value is not copied. A spec whose submodule_search_locations is
  // None, which is the case for a non-package, therefore gets no __path__ at all.
  if (allow_none || value != Py_None) result = PyDict_SetItemString(dict, to, value);
  Py_DECREF(value);
  return result;
}

// After a successful start-up, a later creation in the same interpreter returns the module already
// made, for example after it was removed from sys.modules. opdex_exec then sees that same object
// and does nothing.
PyObject* opdex_create(PyObject* spec, PyModuleDef*) {
  // PyInterpreterState_GetID returns -1 with an exception set when it fails.
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  // The first creation records the interpreter's id. Any creation from an interpreter with a
  // different id is refused with ImportError.
  if (g_interpreter_id == -1) {
    g_interpreter_id = id;
  } else if (g_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);

  // The module takes the name the importer put in the spec, not the name stored in kModule.
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  PyObject* dict = PyModule_GetDict(module);
  // These are the attributes the import system itself takes from a spec. If one copy fails, the
  // half-built module is dropped.
  if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

int opdex_exec(PyObject* module) {
  // The first branch covers the reused object from opdex_create. The second covers any other
  // module object, which is refused.
  if (g_module != nullptr) {
    if (g_module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module '_opdex' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  // Py_Version keeps the major version in its top byte and the minor in the next. For example,
  // 3.12.1 final is 0x030C01F0, giving major 3 and minor 12.
  const int major = static_cast<int>((Py_Version >> 24) & 0xff);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
    // Warning filters can turn this warning into an exception; start-up then fails with -1.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compile time Python version %d.%d of module '%.100s' %s runtime "
                         "version %d.%d",
                         PY_MAJOR_VERSION, PY_MINOR_VERSION, kQualifiedName, "does not match",
                         major, minor) < 0) {
      return -1;
    }
  }
  // The not-found pair is made before the functions are added, so lookup_kernel never meets a null
  // g_not_found.
  if (!opdex::make_not_found_pair()) return -1;
  if (PyModule_AddFunctions(module, kFunctions) < 0) return -1;
  // The module gets an empty __test__ dictionary.
  PyObject* test = PyDict_New();
  if (test == nullptr) return -1;
  int added = PyModule_AddObjectRef(module, "__test__", test);
  Py_DECREF(test);
  if (added < 0) return -1;
  // Recorded only once start-up succeeded, so a failed import can be retried on a new object.
  g_module = Py_NewRef(module);
  return 0;
}

// The create slot runs first and the exec slot second, on the object that create returned.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(opdex_create)},
    {Py_mod_exec, reinterpret_cast<void*>(opdex_exec)},
    {0, nullptr},
};

// An m_size of 0 gives the module no per-module state. The interpreter id and the module pointer
// above are globals shared by the whole process.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_opdex", kModuleDoc, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__opdex() {
  // PyModuleDef_Init only returns the definition for multi-phase start-up. The import system then
  // calls opdex_create and opdex_exec itself.
  return PyModuleDef_Init(&kModule);
}
