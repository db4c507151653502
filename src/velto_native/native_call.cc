// The translation of exceptions thrown by native calls.
#include "src/velto_native/native_call.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace velto_native {

void record_fault(NativeFault* fault) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    fault->kind = NativeFault::kNoMemory;
  } catch (const std::length_error&) {
    fault->kind = NativeFault::kNoMemory;
  } catch (const std::exception& e) {
    fault->kind = NativeFault::kOther;
    std::snprintf(fault->what, sizeof(fault->what), "%s", e.what());
  } catch (...) {
    fault->kind = NativeFault::kOther;
    std::snprintf(fault->what, sizeof(fault->what), "unknown C++ exception");
  }
}

int raise_fault(const NativeFault& fault) {
  switch (fault.kind) {
    case NativeFault::kNone:
      return 0;
    case NativeFault::kNoMemory:
      PyErr_NoMemory();
      return -1;
    case NativeFault::kOther:
      break;
  }
  PyObject* text =
      PyUnicode_DecodeUTF8(fault.what, static_cast<Py_ssize_t>(std::strlen(fault.what)), "replace");
  if (text == nullptr) return -1;
  PyErr_SetObject(PyExc_SystemError, text);
  Py_DECREF(text);
  return -1;
}

}  // namespace velto_native
