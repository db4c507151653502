// lookup_kernel, register_kernel and free_context: argument conversion around one registry call.
#include "ops/kernels/_opdex/kernel_functions.h"

#include "ops/kernels/_opdex/arguments.h"
#include "ops/kernels/_opdex/kernel_registry.h"

namespace opdex {
namespace {

// The shared (None, None) tuple. make_not_found_pair builds it once, during the module's exec
// step, and it is never released. Every failed lookup returns a new reference to this same object.
PyObject* g_not_found = nullptr;

// Binding fills bound.values in the order of these names, so values[0] is kernel_name here and
// values[1] is fn_ptr for register_kernel.
const char* const kLookupNames[] = {"kernel_name"};
const Parameters kLookupParameters{"lookup_kernel", kLookupNames, 1, 1};

const char* const kRegisterNames[] = {"name", "fn_ptr"};
const Parameters kRegisterParameters{"register_kernel", kRegisterNames, 2, 2};

const char* const kFreeNames[] = {"ctx_ptr"};
const Parameters kFreeParameters{"free_context", kFreeNames, 1, 1};

}  // namespace

const char kLookupKernelDoc[] =
    "lookup_kernel($module, /, kernel_name)\n--\n\n"
    "Look a kernel up by name and return its function pointer.\n\n"
    "kernel_name: the upper-case kernel name, for example \"ABS\", \"LENGTH\" or \"ADD\".\n\n"
    "Returns (kernel_fn, ctx_ptr): kernel_fn is an opaque integer (the kernel function's\n"
    "address) and ctx_ptr an opaque integer (a context struct's address) or None.\n"
    "Returns (None, None) when no such kernel exists.\n\n"
    "\"ABS\" is a single-argument function with no context; \"ADD\" is a binary operator\n"
    "that may come with a context for its op_code.";

const char kRegisterKernelDoc[] =
    "register_kernel($module, /, name, fn_ptr)\n--\n\n"
    "Register an externally compiled func_fn_t kernel (for example the bespoke DFA runner)\n"
    "under name, so that bind-time resolution finds it like any built-in kernel.\n\n"
    "Called once, when the owning module is imported; fn_ptr must stay valid for the life\n"
    "of the process, since it lives in that module's loaded shared library.";

const char kFreeContextDoc[] =
    "free_context($module, /, ctx_ptr)\n--\n\n"
    "Free a context struct.\n\n"
    "ctx_ptr: the opaque integer pointer returned by one of the alloc_*_ctx functions.\n"
    "0 is ignored.";

// Safe to call again: once the tuple exists it is kept. A false result leaves the exception from
// PyTuple_Pack set.
bool make_not_found_pair() {
  if (g_not_found == nullptr) g_not_found = PyTuple_Pack(2, Py_None, Py_None);
  return g_not_found != nullptr;
}

// The name is encoded to a bytes object, whose buffer must stay alive until opdex_lookup returns;
// that is why it is released only afterwards. For example, "ABS" has no context, so it yields (fn
// address as int, None).
PyObject* lookup_kernel(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<1> bound;
  if (!bind_arguments(kLookupParameters, args, kwargs, bound)) return nullptr;
  PyObject* c_name = encode_text(bound.values[0], "kernel_name");
  if (c_name == nullptr) return nullptr;
  void* fn = nullptr;
  void* ctx = nullptr;
  bool found = opdex_lookup(PyBytes_AS_STRING(c_name), &fn, &ctx);
  Py_DECREF(c_name);
  if (!found) return Py_NewRef(g_not_found);

  PyObject* fn_int = address_to_int(fn);
  if (fn_int == nullptr) return nullptr;
  // A null context is reported as None rather than 0, so callers can tell "no context" apart from
  // an address.
  PyObject* ctx_obj = ctx != nullptr ? address_to_int(ctx) : Py_NewRef(Py_None);
  if (ctx_obj == nullptr) {
    Py_DECREF(fn_int);
    return nullptr;
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) {
    Py_DECREF(fn_int);
    Py_DECREF(ctx_obj);
    return nullptr;
  }
  // PyTuple_SET_ITEM steals both references. Only the failure paths above must drop them by hand.
  PyTuple_SET_ITEM(pair, 0, fn_int);
  PyTuple_SET_ITEM(pair, 1, ctx_obj);
  return pair;
}

PyObject* register_kernel(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<2> bound;
  if (!bind_arguments(kRegisterParameters, args, kwargs, bound)) return nullptr;
  uint64_t fn_ptr = 0;
  // fn_ptr is converted before the name is encoded, so a failure here has no bytes object to
  // release.
  if (!to_uint64(bound.values[1], &fn_ptr)) return nullptr;
  PyObject* c_name = encode_text(bound.values[0], "name");
  if (c_name == nullptr) return nullptr;
  // A refusal by the registry is not reported: registration happens at import of the owner.
  opdex_register(PyBytes_AS_STRING(c_name), reinterpret_cast<void*>(fn_ptr));
  Py_DECREF(c_name);
  Py_RETURN_NONE;
}

PyObject* free_context(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<1> bound;
  if (!bind_arguments(kFreeParameters, args, kwargs, bound)) return nullptr;
  uint64_t ctx_ptr = 0;
  if (!to_uint64(bound.values[0], &ctx_ptr)) return nullptr;
  // An address of 0 is skipped, so free_context(0) does nothing. Any other value is handed to the
  // registry as a context address.
  if (ctx_ptr != 0) kernel_free_context(reinterpret_cast<void*>(ctx_ptr));
  Py_RETURN_NONE;
}

}  // namespace opdex
