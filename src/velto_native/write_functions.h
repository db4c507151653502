// write_morsel: one morsel to the bytes of a complete image of one row group.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velto_native {

extern PyMethodDef kWriteMorselDef;

}  // namespace velto_native
