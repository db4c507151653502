// The module's constant objects, made by the exec step and dropped again when it fails.
#include "src/velto_native/constants.h"

#include <initializer_list>

namespace velto_native {
namespace {

Constants g_constants;

// Sets *dict to the attribute dictionary of an object of a new class, `keys` set to None in their
// order; false with an exception set when one of the steps fails. A copy of such a dictionary
// shares the class's key table and holds only its own values: for five keys a third less memory
// than a dictionary with a table of its own, which a copy must duplicate, and less work to copy and
// to free. The class's table keeps room for keys its objects might yet be given, less with each new
// object, down to one; so the dictionary comes from the last of more objects than that room can
// start at (30 keys), and its copies have room for the keys and one more. Anything done to a copy
// (a key set, added or deleted) stays in that copy, as in any dictionary.
bool make_template(PyObject** dict, std::initializer_list<PyObject*> keys) {
  constexpr int kObjects = 32;
  PyObject* cls = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                        "MetadataTemplate", PyDict_New());
  if (cls == nullptr) return false;
  PyObject* object = nullptr;
  for (int i = 0; i < kObjects; ++i) {
    Py_XSETREF(object, PyObject_CallNoArgs(cls));
    if (object == nullptr) break;
    for (PyObject* key : keys) {
      if (PyObject_SetAttr(object, key, Py_None) < 0) {
        Py_CLEAR(object);
        break;
      }
    }
    if (object == nullptr) break;
  }
  *dict = object != nullptr ? PyObject_GenericGetDict(object, nullptr) : nullptr;
  Py_XDECREF(object);
  Py_DECREF(cls);
  return *dict != nullptr;
}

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
  for (PyObject* o : {c.empty_buffer, c.already_finished, c.columns_default, c.empty_text, c.encode,
                      c.utf8, c.none_codec, c.zstd_codec, c.lz4_codec, c.rate_default, c.zero,
                      c.minus_one, c.one, c.sixty_four}) {
    if (o == nullptr) {
      clear_constants();
      return -1;
    }
  }
  // Made last: each step runs Python code, which must not start with an exception set.
  const MetadataKeys& k = c.keys;
  MetadataTemplates& t = c.templates;
  if (!make_template(&t.file, {k.version, k.row_count, k.file_uuid, k.created_at_unix_us,
                               k.writer_tag, k.columns, k.row_groups}) ||
      !make_template(&t.schema, {k.name, k.field_id, k.type, k.logical, k.children}) ||
      !make_template(&t.logical,
                     {k.kind, k.unit, k.offset_minutes, k.precision, k.scale, k.dimension}) ||
      !make_template(&t.row_group, {k.row_count, k.first_row, k.byte_offset, k.byte_bytes,
                                    k.footer_offset, k.footer_bytes, k.column_statistics}) ||
      !make_template(&t.statistics, {k.flags, k.min_ordinal, k.max_ordinal, k.null_count, k.sum}) ||
      !make_template(&t.row_group_metadata, {k.row_count, k.columns}) ||
      !make_template(&t.column,
                     {k.name, k.field_id, k.type, k.logical, k.length, k.data_length,
                      k.vector_flags, k.selection_kind, k.value_order, k.byte_offset, k.byte_bytes,
                      k.statistics, k.zone_map, k.has_bloom, k.children}) ||
      !make_template(&t.zone_map, {k.chunk_rows, k.chunks})) {
    clear_constants();
    return -1;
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
#define VELTO_CLEAR_TEMPLATE(kind) Py_CLEAR(c.templates.kind);
  VELTO_METADATA_TEMPLATES(VELTO_CLEAR_TEMPLATE)
#undef VELTO_CLEAR_TEMPLATE
}

}  // namespace velto_native
