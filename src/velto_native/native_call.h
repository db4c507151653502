// Calls into the format library. No C++ exception may cross into the interpreter: the library
// reports its own failures by Status, and only its standard containers can throw, so running
// out of memory becomes MemoryError and anything else SystemError with its text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

#include "format/common/status.h"
#include "src/velto_native/errors.h"

namespace velto_native {

// What a native call threw, kept in a fixed buffer so that recording it cannot throw.
struct NativeFault {
  enum Kind { kNone, kNoMemory, kOther } kind = kNone;
  char what[256] = {};
};

// Records the exception being handled; call only inside a catch block.
void record_fault(NativeFault* fault) noexcept;
// Sets MemoryError or SystemError for a recorded fault; returns -1, or 0 when there was none.
int raise_fault(const NativeFault& fault);

// Runs `fn` (returning a Status) with the interpreter lock held, then _check.
template <class Fn>
int call_locked(Fn&& fn) {
  velto::Status st;
  NativeFault fault;
  try {
    st = std::forward<Fn>(fn)();
  } catch (...) {
    record_fault(&fault);
  }
  if (fault.kind != NativeFault::kNone) return raise_fault(fault);
  return _check(st);
}

// Runs `fn` (returning a Status) without the interpreter lock, then _check under it.
template <class Fn>
int call_unlocked(Fn&& fn) {
  velto::Status st;
  NativeFault fault;
  Py_BEGIN_ALLOW_THREADS;
  try {
    st = std::forward<Fn>(fn)();
  } catch (...) {
    record_fault(&fault);
  }
  Py_END_ALLOW_THREADS;
  if (fault.kind != NativeFault::kNone) return raise_fault(fault);
  return _check(st);
}

}  // namespace velto_native
