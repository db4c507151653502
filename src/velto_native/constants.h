// The constant objects that the exec step builds once and the functions share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velto_native {

struct Constants {
  PyObject* empty_buffer = nullptr;      // ("Truncated", "empty buffer")
  PyObject* already_finished = nullptr;  // ("Malformed", "this VeltoWriter is already finished")
  PyObject* columns_default = nullptr;   // (None,)
  PyObject* empty_text = nullptr;        // ""
  PyObject* encode = nullptr;            // "encode"
  PyObject* utf8 = nullptr;              // "utf-8"
  PyObject* none_codec = nullptr;        // "none"
  PyObject* zstd_codec = nullptr;        // "zstd"
  PyObject* lz4_codec = nullptr;         // "lz4"
  PyObject* rate_default = nullptr;      // 0.05
  PyObject* zero = nullptr;              // 0
  PyObject* minus_one = nullptr;         // -1
  PyObject* one = nullptr;               // 1
  PyObject* sixty_four = nullptr;        // 64
};

const Constants& constants();
int make_constants();
void clear_constants();

}  // namespace velto_native
