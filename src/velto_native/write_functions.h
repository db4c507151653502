// write_morsel: one morsel to the bytes of a complete image of one row group; and the one copy
// of a finished image into the bytes object handed out.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "format/common/image_bytes.h"

namespace velto_native {

extern PyMethodDef kWriteMorselDef;

// A new bytes object holding a copy of `image`; null with MemoryError set. The image is read
// never again once it is copied: its pages may have been handed back to the system, so that
// the bytes object's fresh pages are served by them.
PyObject* image_bytes(velto::ImageBytes& image);

}  // namespace velto_native
