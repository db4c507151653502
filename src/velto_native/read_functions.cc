// The readers run without the interpreter lock; every Python object is made, and every status
// translated, with it held. The image is borrowed for the call and never copied.
#include "src/velto_native/read_functions.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "format/common/metadata.h"
#include "format/read/reader.h"
#include "src/velto_native/buffers.h"
#include "src/velto_native/constants.h"
#include "src/velto_native/conversions.h"
#include "src/velto_native/gc_pause.h"
#include "src/velto_native/metadata_dicts.h"
#include "src/velto_native/native_call.h"
#include "src/velto_native/vector_library.h"

namespace velto_native {
namespace {

// The first steps of the row-group readers, in their order: the buffer of `file` (unless
// None), the index, the refusal of None, the refusal of an empty buffer.
int take_file_and_row_group(PyObject* file, PyObject* row_group_obj, ByteBuffer* buffer,
                            uint32_t* row_group) {
  if (file != Py_None && buffer->acquire(file) < 0) return -1;
  if (to_uint32(row_group_obj, row_group) < 0) return -1;
  if (file == Py_None) return refuse_none("file");
  return 0;
}

// Appends one requested name; a str's encode gives its UTF-8 bytes.
int add_column_name(PyObject* item, velto::ReadOptions* options) {
  std::string name;
  if (encode_utf8(item, &name) < 0) return -1;
  try {
    options->columns.push_back(std::move(name));
  } catch (const std::exception&) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

// Exact lists and tuples by index (a list's length read again before each step), anything
// else through the iterator protocol.
int collect_columns(PyObject* columns, velto::ReadOptions* options) {
  if (PyList_CheckExact(columns) || PyTuple_CheckExact(columns)) {
    bool is_list = PyList_CheckExact(columns);
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(columns) : PyTuple_GET_SIZE(columns));
         ++i) {
      PyObject* item =
          Py_NewRef(is_list ? PyList_GET_ITEM(columns, i) : PyTuple_GET_ITEM(columns, i));
      int rc = add_column_name(item, options);
      Py_DECREF(item);
      if (rc < 0) return -1;
    }
    return 0;
  }
  PyObject* iterator = PyObject_GetIter(columns);
  if (iterator == nullptr) return -1;
  PyObject* item = nullptr;
  while ((item = PyIter_Next(iterator)) != nullptr) {
    int rc = add_column_name(item, options);
    Py_DECREF(item);
    if (rc < 0) {
      Py_DECREF(iterator);
      return -1;
    }
  }
  Py_DECREF(iterator);
  return PyErr_Occurred() ? -1 : 0;
}

PyObject* read_metadata(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"file", nullptr};
  PyObject* file = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:read_metadata", const_cast<char**>(keywords),
                                   &file)) {
    return nullptr;
  }
  if (file == Py_None) return refuse_none("file"), nullptr;
  ByteBuffer buffer;
  if (buffer.acquire(file) < 0) return nullptr;
  if (buffer.size() == 0) return refuse_empty_buffer(), nullptr;
  velto::FileMetadata metadata{};
  if (call_unlocked([&] { return velto::read_metadata(buffer.data(), buffer.size(), &metadata); }) <
      0) {
    return nullptr;
  }
  GcPause pause;
  return file_to_dict(metadata);
}

PyObject* read_row_group_metadata(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"file", "row_group", nullptr};
  PyObject* file = nullptr;
  PyObject* row_group_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:read_row_group_metadata",
                                   const_cast<char**>(keywords), &file, &row_group_obj)) {
    return nullptr;
  }
  ByteBuffer buffer;
  uint32_t row_group = 0;
  if (take_file_and_row_group(file, row_group_obj, &buffer, &row_group) < 0) return nullptr;
  if (buffer.size() == 0) return refuse_empty_buffer(), nullptr;
  velto::RowGroupMetadata metadata{};
  if (call_unlocked([&] {
        return velto::read_row_group_metadata(buffer.data(), buffer.size(), row_group, &metadata);
      }) < 0) {
    return nullptr;
  }
  GcPause pause;
  return row_group_metadata_to_dict(metadata);
}

PyObject* read_morsel(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"file", "row_group", "columns", nullptr};
  PyObject* file = nullptr;
  PyObject* row_group_obj = nullptr;
  PyObject* columns = PyTuple_GET_ITEM(constants().columns_default, 0);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:read_morsel", const_cast<char**>(keywords),
                                   &file, &row_group_obj, &columns)) {
    return nullptr;
  }
  ByteBuffer buffer;
  uint32_t row_group = 0;
  if (take_file_and_row_group(file, row_group_obj, &buffer, &row_group) < 0) return nullptr;
  std::shared_ptr<CxxMorsel> morsel;
  velto::ReadOptions options;
  try {
    morsel = std::make_shared<CxxMorsel>();
  } catch (const std::exception&) {
    return PyErr_NoMemory();
  }
  // Before the names are looked at: an empty buffer leaves a generator unconsumed.
  if (buffer.size() == 0) return refuse_empty_buffer(), nullptr;
  if (columns != Py_None && collect_columns(columns, &options) < 0) return nullptr;
  CxxMorsel* record = morsel.get();
  if (call_unlocked([&] {
        return velto::read_morsel(buffer.data(), buffer.size(), row_group, options, record);
      }) < 0) {
    return nullptr;
  }
  return vector_library().cxx_to_morsel(morsel);
}

}  // namespace

PyMethodDef kReadMetadataDef = {
    "read_metadata",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_metadata)),
    METH_VARARGS | METH_KEYWORDS,
    "read_metadata(file)\n--\n\n"
    "Parse the FILE footer only — cheap; touches no data region and no row\n"
    "    group footer.\n"
    "\n"
    "    Returns a dict: version, row_count (the file TOTAL), file_uuid,\n"
    "    created_at_unix_us, writer_tag, columns (the schema: identity and type),\n"
    "    and row_groups — each carrying its row count, its byte extents, and its\n"
    "    per-column statistics.\n"
    "\n"
    "    Those statistics are what makes this the pruning call: a reader decides\n"
    "    which row groups it wants from this one read, then pays for only their\n"
    "    directories via read_row_group_metadata().\n"
    "    ",
};

PyMethodDef kReadRowGroupMetadataDef = {
    "read_row_group_metadata",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_row_group_metadata)),
    METH_VARARGS | METH_KEYWORDS,
    "read_row_group_metadata(file, row_group)\n--\n\n"
    "Parse ONE row group's own footer: per-column lengths, encoding shape,\n"
    "    byte extents, zone maps and blooms.\n"
    "\n"
    "    Separate from read_metadata() because it is the expensive half — a row group\n"
    "    directory is tens of kilobytes on a wide schema, and a pruning reader should\n"
    "    never pay it for a row group it has already excluded.\n"
    "    ",
};

PyMethodDef kReadMorselDef = {
    "read_morsel",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_morsel)),
    METH_VARARGS | METH_KEYWORDS,
    "read_morsel(file, row_group, columns=None)\n--\n\n"
    "Reconstruct ONE row group as a Morsel. `columns` narrows to those\n"
    "    identities (a missing name is an error, not a silently absent column).\n"
    "\n"
    "    `row_group` is required and has no default: a default of 0 would silently\n"
    "    read one row group of a packed file and hand back a perfectly well-formed\n"
    "    morsel holding a fraction of the data.\n"
    "    ",
};

}  // namespace velto_native
