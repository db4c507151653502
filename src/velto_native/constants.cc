// The module's constant objects, made by the exec step and dropped again when it fails.
#include "src/velto_native/constants.h"

#include <initializer_list>

namespace velto_native {
namespace {

Constants g_constants;

}  // namespace

const Constants& constants() {
  return g_constants;
}

int make_constants() {
  clear_constants();
  Constants& c = g_constants;
  c.empty_buffer = Py_BuildValue("(ss)", "Truncated", "empty buffer");
  c.already_finished = Py_BuildValue("(ss)", "Malformed", "this VeltoWriter is already finished");
  c.columns_default = PyTuple_Pack(1, Py_None);
  c.empty_text = PyUnicode_InternFromString("");
  c.encode = PyUnicode_InternFromString("encode");
  c.utf8 = PyUnicode_InternFromString("utf-8");
  c.none_codec = PyUnicode_InternFromString("none");
  c.zstd_codec = PyUnicode_InternFromString("zstd");
  c.lz4_codec = PyUnicode_InternFromString("lz4");
  c.rate_default = PyFloat_FromDouble(0.05);
  c.zero = PyLong_FromLong(0);
  c.minus_one = PyLong_FromLong(-1);
  c.one = PyLong_FromLong(1);
  c.sixty_four = PyLong_FromLong(64);
#define VELTO_MAKE_KEY(key)                      \
  c.keys.key = PyUnicode_InternFromString(#key); \
  if (c.keys.key == nullptr) {                   \
    clear_constants();                           \
    return -1;                                   \
  }
  VELTO_METADATA_KEYS(VELTO_MAKE_KEY)
#undef VELTO_MAKE_KEY
  c.statistics_template = PyDict_New();
  if (c.statistics_template == nullptr) {
    clear_constants();
    return -1;
  }
  for (PyObject* key :
       {c.keys.flags, c.keys.min_ordinal, c.keys.max_ordinal, c.keys.null_count, c.keys.sum}) {
    if (PyDict_SetItem(c.statistics_template, key, Py_None) < 0) {
      clear_constants();
      return -1;
    }
  }
  for (PyObject* o : {c.empty_buffer, c.already_finished, c.columns_default, c.empty_text, c.encode,
                      c.utf8, c.none_codec, c.zstd_codec, c.lz4_codec, c.rate_default, c.zero,
                      c.minus_one, c.one, c.sixty_four}) {
    if (o == nullptr) {
      clear_constants();
      return -1;
    }
  }
  return 0;
}

void clear_constants() {
  Constants& c = g_constants;
  for (PyObject** o : {&c.empty_buffer, &c.already_finished, &c.columns_default, &c.empty_text,
                       &c.encode, &c.utf8, &c.none_codec, &c.zstd_codec, &c.lz4_codec,
                       &c.rate_default, &c.zero, &c.minus_one, &c.one, &c.sixty_four}) {
    Py_CLEAR(*o);
  }
#define VELTO_CLEAR_KEY(key) Py_CLEAR(c.keys.key);
  VELTO_METADATA_KEYS(VELTO_CLEAR_KEY)
#undef VELTO_CLEAR_KEY
  Py_CLEAR(c.statistics_template);
}

}  // namespace velto_native
