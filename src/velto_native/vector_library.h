// The vector library's Python modules: the Morsel type, and the two native functions through
// which morsel records cross between Python and the format library.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "vector/owner.h"

namespace velto_native {

struct VectorLibrary {
  PyTypeObject* vector_type = nullptr;
  PyTypeObject* morsel_type = nullptr;
  // Failure of either is a pending exception.
  std::shared_ptr<CxxMorsel> (*morsel_to_cxx)(PyObject* morsel) = nullptr;
  PyObject* (*cxx_to_morsel)(std::shared_ptr<CxxMorsel> record) = nullptr;
};

const VectorLibrary& vector_library();

// Imports halvek.vectors.vector and halvek.morsels.morsel and binds the two functions.
int import_vector_library();
void clear_vector_library();

// 0 when obj is a Morsel (or of a subclass); TypeError naming `name` otherwise.
int check_morsel(PyObject* obj, const char* name);

// morsel_to_cxx(obj) for a checked Morsel; -1 with an exception set when it fails, also when
// it breaks its promise and returns no record without saying why.
int morsel_record(PyObject* obj, std::shared_ptr<CxxMorsel>* out);

}  // namespace velto_native
