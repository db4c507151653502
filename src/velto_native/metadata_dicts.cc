// Conversion of metadata records to dictionaries. Every value is set through one helper that
// takes over the new reference, so a chain of keys reads as one line per key.
#include "src/velto_native/metadata_dicts.h"

#include <cstdint>

#include "src/velto_native/constants.h"

namespace velto_native {
namespace {

// Sets dict[key] = value and drops the reference to value; -1 when value is null or the
// insertion fails.
int put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return -1;
  int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc;
}

PyObject* u64(uint64_t v) {
  return PyLong_FromUnsignedLongLong(v);
}

PyObject* i64(int64_t v) {
  return PyLong_FromLongLong(v);
}

PyObject* strict_text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

PyObject* logical_to_dict(const LogicalType& l) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  if (put(d, "kind", u64(l.kind)) < 0 || put(d, "unit", u64(l.unit)) < 0 ||
      put(d, "offset_minutes", i64(l.offset_minutes)) < 0 ||
      put(d, "precision", u64(l.precision)) < 0 || put(d, "scale", u64(l.scale)) < 0 ||
      put(d, "dimension", u64(l.dimension)) < 0) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// (hi << 64) + (lo as unsigned), in unbounded integers: the signed 128-bit sum.
PyObject* sum_to_int(int64_t hi, uint64_t lo) {
  PyObject* high = PyLong_FromLongLong(hi);
  PyObject* shifted = high ? PyNumber_Lshift(high, constants().sixty_four) : nullptr;
  PyObject* low = shifted ? PyLong_FromUnsignedLongLong(lo) : nullptr;
  PyObject* sum = low ? PyNumber_Add(shifted, low) : nullptr;
  Py_XDECREF(high);
  Py_XDECREF(shifted);
  Py_XDECREF(low);
  return sum;
}

// Appends a new reference to list, dropping it; -1 when item is null or the append fails.
int append(PyObject* list, PyObject* item) {
  if (item == nullptr) return -1;
  int rc = PyList_Append(list, item);
  Py_DECREF(item);
  return rc;
}

}  // namespace

PyObject* _statistics_to_dict(const velto::ColumnStatistics& s) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  if (put(d, "flags", u64(s.flags)) < 0 || put(d, "min_ordinal", i64(s.min_ordinal)) < 0 ||
      put(d, "max_ordinal", i64(s.max_ordinal)) < 0 ||
      put(d, "null_count", u64(s.null_count)) < 0 ||
      put(d, "sum", sum_to_int(s.sum_hi, s.sum_lo)) < 0) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* _schema_to_dict(const velto::SchemaEntry& e) {
  PyObject* d = PyDict_New();
  PyObject* children = nullptr;
  if (d == nullptr) return nullptr;
  if (put(d, "name", strict_text(e.name)) < 0 || put(d, "field_id", u64(e.field_id)) < 0 ||
      put(d, "type", u64(e.type)) < 0 || put(d, "logical", Py_NewRef(Py_None)) < 0) {
    goto error;
  }
  children = PyList_New(0);
  if (children == nullptr || PyDict_SetItemString(d, "children", children) < 0) goto error;
  if (e.has_logical && put(d, "logical", logical_to_dict(e.logical)) < 0) goto error;
  for (const velto::SchemaEntry& child : e.children) {
    if (append(children, _schema_to_dict(child)) < 0) goto error;
  }
  Py_DECREF(children);
  return d;
error:
  Py_XDECREF(children);
  Py_DECREF(d);
  return nullptr;
}

PyObject* _row_group_to_dict(const velto::RowGroupInfo& info) {
  PyObject* stats = PyList_New(static_cast<Py_ssize_t>(info.column_statistics.size()));
  if (stats == nullptr) return nullptr;
  for (size_t i = 0; i < info.column_statistics.size(); ++i) {
    const velto::StatisticsSlot& slot = info.column_statistics[i];
    PyObject* item = slot.present ? _statistics_to_dict(slot.statistics) : Py_NewRef(Py_None);
    if (item == nullptr) {
      Py_DECREF(stats);
      return nullptr;
    }
    PyList_SET_ITEM(stats, static_cast<Py_ssize_t>(i), item);
  }
  PyObject* d = PyDict_New();
  if (d == nullptr || put(d, "row_count", u64(info.row_count)) < 0 ||
      put(d, "first_row", u64(info.first_row)) < 0 ||
      put(d, "byte_offset", u64(info.byte_offset)) < 0 ||
      put(d, "byte_bytes", u64(info.byte_bytes)) < 0 ||
      put(d, "footer_offset", u64(info.footer_offset)) < 0 ||
      put(d, "footer_bytes", u64(info.footer_bytes)) < 0 ||
      put(d, "column_statistics", stats) < 0) {
    Py_XDECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* _column_to_dict(const velto::ColumnMetadata& c) {
  PyObject* d = _PyDict_NewPresized(15);
  PyObject* children = nullptr;
  if (d == nullptr) return nullptr;
  if (put(d, "name", strict_text(c.name)) < 0 || put(d, "field_id", u64(c.field_id)) < 0 ||
      put(d, "type", u64(c.type)) < 0 || put(d, "logical", Py_NewRef(Py_None)) < 0 ||
      put(d, "length", u64(c.length)) < 0 || put(d, "data_length", u64(c.data_length)) < 0 ||
      put(d, "vector_flags", u64(c.vector_flags)) < 0 ||
      put(d, "selection_kind", u64(c.selection_kind)) < 0 ||
      put(d, "value_order", u64(c.value_order)) < 0 ||
      put(d, "byte_offset", u64(c.byte_offset)) < 0 ||
      put(d, "byte_bytes", u64(c.byte_bytes)) < 0 || put(d, "statistics", Py_NewRef(Py_None)) < 0 ||
      put(d, "zone_map", Py_NewRef(Py_None)) < 0 ||
      put(d, "has_bloom", PyBool_FromLong(!c.bloom.empty())) < 0) {
    goto error;
  }
  children = PyList_New(0);
  if (children == nullptr || PyDict_SetItemString(d, "children", children) < 0) goto error;
  if (c.has_logical && put(d, "logical", logical_to_dict(c.logical)) < 0) goto error;
  if (c.has_statistics && put(d, "statistics", _statistics_to_dict(c.statistics)) < 0) goto error;
  if (c.chunk_rows != 0 && !c.chunks.empty()) {
    PyObject* chunks = PyList_New(static_cast<Py_ssize_t>(c.chunks.size()));
    if (chunks == nullptr) goto error;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      PyObject* pair = Py_BuildValue("(LL)", static_cast<long long>(c.chunks[i].min_ordinal),
                                     static_cast<long long>(c.chunks[i].max_ordinal));
      if (pair == nullptr) {
        Py_DECREF(chunks);
        goto error;
      }
      PyList_SET_ITEM(chunks, static_cast<Py_ssize_t>(i), pair);
    }
    PyObject* zone_map = PyDict_New();
    int rc = zone_map != nullptr ? put(zone_map, "chunk_rows", u64(c.chunk_rows)) : -1;
    if (rc == 0) rc = PyDict_SetItemString(zone_map, "chunks", chunks);
    Py_DECREF(chunks);
    if (rc < 0) {
      Py_XDECREF(zone_map);
      goto error;
    }
    if (put(d, "zone_map", zone_map) < 0) goto error;
  }
  for (const velto::ColumnMetadata& child : c.children) {
    if (append(children, _column_to_dict(child)) < 0) goto error;
  }
  Py_DECREF(children);
  return d;
error:
  Py_XDECREF(children);
  Py_DECREF(d);
  return nullptr;
}

PyObject* file_to_dict(const velto::FileMetadata& m) {
  PyObject* d = PyDict_New();
  PyObject* columns = nullptr;
  PyObject* row_groups = nullptr;
  if (d == nullptr) return nullptr;
  if (put(d, "version", u64(m.version)) < 0 || put(d, "row_count", u64(m.row_count)) < 0 ||
      put(d, "file_uuid",
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.file_uuid),
                                    sizeof(m.file_uuid))) < 0 ||
      put(d, "created_at_unix_us", u64(m.created_at_unix_us)) < 0 ||
      put(d, "writer_tag",
          PyUnicode_DecodeUTF8(m.writer_tag.data(), static_cast<Py_ssize_t>(m.writer_tag.size()),
                               "replace")) < 0) {
    goto error;
  }
  columns = PyList_New(0);
  if (columns == nullptr) goto error;
  for (const velto::SchemaEntry& entry : m.columns) {
    if (append(columns, _schema_to_dict(entry)) < 0) goto error;
  }
  if (PyDict_SetItemString(d, "columns", columns) < 0) goto error;
  row_groups = PyList_New(0);
  if (row_groups == nullptr) goto error;
  for (const velto::RowGroupInfo& info : m.row_groups) {
    if (append(row_groups, _row_group_to_dict(info)) < 0) goto error;
  }
  if (PyDict_SetItemString(d, "row_groups", row_groups) < 0) goto error;
  Py_DECREF(columns);
  Py_DECREF(row_groups);
  return d;
error:
  Py_XDECREF(columns);
  Py_XDECREF(row_groups);
  Py_DECREF(d);
  return nullptr;
}

PyObject* row_group_metadata_to_dict(const velto::RowGroupMetadata& m) {
  PyObject* d = PyDict_New();
  PyObject* columns = nullptr;
  if (d == nullptr) return nullptr;
  if (put(d, "row_count", u64(m.row_count)) < 0) goto error;
  columns = PyList_New(0);
  if (columns == nullptr) goto error;
  for (const velto::ColumnMetadata& column : m.columns) {
    if (append(columns, _column_to_dict(column)) < 0) goto error;
  }
  if (PyDict_SetItemString(d, "columns", columns) < 0) goto error;
  Py_DECREF(columns);
  return d;
error:
  Py_XDECREF(columns);
  Py_DECREF(d);
  return nullptr;
}

}  // namespace velto_native
