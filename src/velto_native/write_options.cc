// Conversion of the write options; whether they fit together is the writer's to decide.
#include "src/velto_native/write_options.h"

#include <exception>
#include <string>
#include <utility>

#include "src/velto_native/constants.h"
#include "src/velto_native/conversions.h"

namespace velto_native {
namespace {

// 1 when obj == text, 0 when not, -1 when the comparison or its truth test raises.
int equals(PyObject* obj, PyObject* text) {
  PyObject* result = PyObject_RichCompare(obj, text, Py_EQ);
  if (result == nullptr) return -1;
  int truth = PyObject_IsTrue(result);
  Py_DECREF(result);
  return truth;
}

// Each candidate is tested by equality rather than identity, so any object that compares equal to
// the module's codec text is accepted. The codec is stored as its position in the list: none 0,
// zstd 1, lz4 2. For example, "lz4" fails the first two tests and stores 2. A comparison that
// raises ends the search with that exception.
int convert_codec(PyObject* codec, uint8_t* out) {
  const Constants& c = constants();
  PyObject* names[] = {c.none_codec, c.zstd_codec, c.lz4_codec};
  for (uint8_t i = 0; i < 3; ++i) {
    int match = equals(codec, names[i]);
    if (match < 0) return -1;
    if (match) {
      *out = i;
      return 0;
    }
  }
  // The message uses the object's repr, so 3 is shown as 3 and a string keeps its quotes. If repr
  // itself raises, that exception is what the caller sees.
  PyObject* repr = PyObject_Repr(codec);
  if (repr == nullptr) return -1;
  PyErr_Format(PyExc_ValueError, "unknown section codec %U%s", repr,
               " — expected 'none', 'zstd' or 'lz4'");
  Py_DECREF(repr);
  return -1;
}

// Runs `add` on every element of `iterable`, in iteration order.
template <class Add>
int for_each_item(PyObject* iterable, Add add) {
  PyObject* iterator = PyObject_GetIter(iterable);
  if (iterator == nullptr) return -1;
  PyObject* item = nullptr;
  while ((item = PyIter_Next(iterator)) != nullptr) {
    int rc = add(item);
    Py_DECREF(item);
    if (rc < 0) {
      Py_DECREF(iterator);
      return -1;
    }
  }
  Py_DECREF(iterator);
  // PyIter_Next returns null both at the end of the iteration and on error, so the
  // pending-exception check tells the two apart.
  return PyErr_Occurred() ? -1 : 0;
}

template <class T, class V>
int push(std::vector<T>* items, V&& value) {
  // push_back can throw bad_alloc or length_error. Both become MemoryError here, so no C++
  // exception reaches the interpreter.
  try {
    items->push_back(std::forward<V>(value));
  } catch (const std::exception&) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

}  // namespace

const char* const kWriteOptionNames[8] = {
    "read_acceleration",         "codec",     "zstd_level",         "bloom_columns",
    "bloom_false_positive_rate", "field_ids", "created_at_unix_us", "writer_tag",
};

WriteOptionObjects default_write_options() {
  const Constants& c = constants();
  return WriteOptionObjects{Py_False,       c.none_codec, c.zero, Py_None,
                            c.rate_default, Py_None,      c.zero, c.empty_text};
}

int _fill_write_options(velto::WriteOptions* options, PyObject* read_acceleration, PyObject* codec,
                        PyObject* zstd_level, PyObject* bloom_columns,
                        PyObject* bloom_false_positive_rate, PyObject* field_ids,
                        PyObject* created_at_unix_us, PyObject* writer_tag) {
  // A failure partway leaves the fields converted so far filled in. The record must be discarded
  // on -1, as write_morsel does with its local options.
  if (convert_codec(codec, &options->codec) < 0) return -1;
  int accelerate = PyObject_IsTrue(read_acceleration);
  if (accelerate < 0) return -1;
  options->read_acceleration = accelerate != 0;
  if (to_int32(zstd_level, &options->zstd_level) < 0) return -1;
  if (to_double(bloom_false_positive_rate, &options->bloom_false_positive_rate) < 0) return -1;
  if (to_uint64(created_at_unix_us, &options->created_at_unix_us) < 0) return -1;
  if (encode_utf8(writer_tag, &options->writer_tag) < 0) return -1;
  // None leaves the list empty. Any other value must be iterable, otherwise PyObject_GetIter
  // raises TypeError. Names are appended in iteration order, duplicates included.
  if (bloom_columns != Py_None && for_each_item(bloom_columns, [options](PyObject* item) {
                                    std::string name;
                                    if (encode_utf8(item, &name) < 0) return -1;
                                    return push(&options->bloom_columns, std::move(name));
                                  }) < 0) {
    return -1;
  }
  // Each id goes through to_uint32, so a negative or too-large value fails there with that
  // function's exception, and nothing after it is read.
  if (field_ids != Py_None && for_each_item(field_ids, [options](PyObject* item) {
                                uint32_t id = 0;
                                if (to_uint32(item, &id) < 0) return -1;
                                return push(&options->field_ids, id);
                              }) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace velto_native
