// Conversion of metadata records to dictionaries. Every value is set through one helper that
// takes over the new reference, so a chain of keys reads as one line per key. A file of many
// row groups makes tens of thousands of these dictionaries, so the keys are the module's interned
// strings and each dictionary starts as a copy of its kind's template (constants.h), which has
// every key in its place and shares its key table with the copy; each value then replaces the
// None at its key.
#include "src/velto_native/metadata_dicts.h"

#include <cstdint>

#include "src/velto_native/constants.h"

namespace velto_native {
namespace {

const MetadataKeys& keys() {
  return constants().keys;
}

const MetadataTemplates& templates() {
  return constants().templates;
}

// Sets dict[key] = value and drops the reference to value; -1 when value is null or the
// insertion fails.
int put(PyObject* dict, PyObject* key, PyObject* value) {
  if (value == nullptr) return -1;
  int rc = PyDict_SetItem(dict, key, value);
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
  const MetadataKeys& k = keys();
  PyObject* d = PyDict_Copy(templates().logical);
  if (d == nullptr) return nullptr;
  if (put(d, k.kind, u64(l.kind)) < 0 || put(d, k.unit, u64(l.unit)) < 0 ||
      put(d, k.offset_minutes, i64(l.offset_minutes)) < 0 ||
      put(d, k.precision, u64(l.precision)) < 0 || put(d, k.scale, u64(l.scale)) < 0 ||
      put(d, k.dimension, u64(l.dimension)) < 0) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// (hi << 64) + (lo as unsigned), in unbounded integers: the signed 128-bit sum. Sums that fit
// 64 bits, the usual case, are made directly.
PyObject* sum_to_int(int64_t hi, uint64_t lo) {
  if (hi == 0) return PyLong_FromUnsignedLongLong(lo);
  if (hi == -1 && lo >= (uint64_t{1} << 63)) {
    return PyLong_FromLongLong(static_cast<int64_t>(lo));  // lo - 2^64
  }
  PyObject* high = PyLong_FromLongLong(hi);
  PyObject* shifted = high ? PyNumber_Lshift(high, constants().sixty_four) : nullptr;
  PyObject* low = shifted ? PyLong_FromUnsignedLongLong(lo) : nullptr;
  PyObject* sum = low ? PyNumber_Add(shifted, low) : nullptr;
  Py_XDECREF(high);
  Py_XDECREF(shifted);
  Py_XDECREF(low);
  return sum;
}

// A new reference to the dictionary of the logical type, or to None without one.
PyObject* logical_or_none(bool has_logical, const LogicalType& logical) {
  return has_logical ? logical_to_dict(logical) : Py_NewRef(Py_None);
}

// A new list of convert(item) for every item, or null when one of them fails.
template <typename Items, typename Convert>
PyObject* list_of(const Items& items, Convert convert) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* o = convert(item);
    if (o == nullptr) {
      Py_DECREF(list);  // its unset places are null, which the list's release skips
      return nullptr;
    }
    PyList_SET_ITEM(list, i++, o);
  }
  return list;
}

PyObject* zone_map_to_dict(const velto::ColumnMetadata& c) {
  PyObject* chunks = list_of(c.chunks, [](const auto& chunk) -> PyObject* {
    PyObject* low = PyLong_FromLongLong(chunk.min_ordinal);
    PyObject* high = low ? PyLong_FromLongLong(chunk.max_ordinal) : nullptr;
    PyObject* pair = high ? PyTuple_Pack(2, low, high) : nullptr;
    Py_XDECREF(low);
    Py_XDECREF(high);
    return pair;
  });
  if (chunks == nullptr) return nullptr;
  PyObject* d = PyDict_Copy(templates().zone_map);
  if (d == nullptr || put(d, keys().chunk_rows, u64(c.chunk_rows)) < 0 ||
      PyDict_SetItem(d, keys().chunks, chunks) < 0) {
    Py_XDECREF(d);
    Py_DECREF(chunks);
    return nullptr;
  }
  Py_DECREF(chunks);
  return d;
}

}  // namespace

PyObject* _statistics_to_dict(const velto::ColumnStatistics& s,
                              LastDict<velto::ColumnStatistics>* last) {
  const MetadataKeys& k = keys();
  // A copy takes over the source's values in one piece, cheaper than five insertions into an
  // empty dictionary; without an earlier dictionary the source is the template, and every value
  // is set.
  const velto::ColumnStatistics* p = last != nullptr ? last->record() : nullptr;
  PyObject* d = PyDict_Copy(p != nullptr ? last->dict() : templates().statistics);
  if (d == nullptr) return nullptr;
  auto changed = [&]<class T>(T velto::ColumnStatistics::*field) {
    return p == nullptr || s.*field != p->*field;
  };
  using S = velto::ColumnStatistics;
  if ((changed(&S::flags) && put(d, k.flags, u64(s.flags)) < 0) ||
      (changed(&S::min_ordinal) && put(d, k.min_ordinal, i64(s.min_ordinal)) < 0) ||
      (changed(&S::max_ordinal) && put(d, k.max_ordinal, i64(s.max_ordinal)) < 0) ||
      (changed(&S::null_count) && put(d, k.null_count, u64(s.null_count)) < 0) ||
      ((changed(&S::sum_hi) || changed(&S::sum_lo)) &&
       put(d, k.sum, sum_to_int(s.sum_hi, s.sum_lo)) < 0)) {
    Py_DECREF(d);
    return nullptr;
  }
  if (last != nullptr) last->remember(d, s);
  return d;
}

PyObject* _schema_to_dict(const velto::SchemaEntry& e) {
  const MetadataKeys& k = keys();
  PyObject* d = PyDict_Copy(templates().schema);
  if (d == nullptr) return nullptr;
  if (put(d, k.name, strict_text(e.name)) < 0 || put(d, k.field_id, u64(e.field_id)) < 0 ||
      put(d, k.type, u64(e.type)) < 0 ||
      put(d, k.logical, logical_or_none(e.has_logical, e.logical)) < 0 ||
      put(d, k.children, list_of(e.children, _schema_to_dict)) < 0) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* _row_group_to_dict(const velto::RowGroupInfo& info, LastDicts* last) {
  const MetadataKeys& k = keys();
  // As for statistics: a copy of the dictionary before, or, for the first, of the template.
  // The statistics list is new in every one.
  const velto::RowGroupInfo* p = last != nullptr ? last->row_group.record() : nullptr;
  PyObject* d = PyDict_Copy(p != nullptr ? last->row_group.dict() : templates().row_group);
  if (d == nullptr) return nullptr;
  auto changed = [&]<class T>(T velto::RowGroupInfo::*field) {
    return p == nullptr || info.*field != p->*field;
  };
  using R = velto::RowGroupInfo;
  LastDict<velto::ColumnStatistics>* last_statistics =
      last != nullptr ? &last->statistics : nullptr;
  if ((changed(&R::row_count) && put(d, k.row_count, u64(info.row_count)) < 0) ||
      (changed(&R::first_row) && put(d, k.first_row, u64(info.first_row)) < 0) ||
      (changed(&R::byte_offset) && put(d, k.byte_offset, u64(info.byte_offset)) < 0) ||
      (changed(&R::byte_bytes) && put(d, k.byte_bytes, u64(info.byte_bytes)) < 0) ||
      (changed(&R::footer_offset) && put(d, k.footer_offset, u64(info.footer_offset)) < 0) ||
      (changed(&R::footer_bytes) && put(d, k.footer_bytes, u64(info.footer_bytes)) < 0) ||
      put(d, k.column_statistics,
          list_of(info.column_statistics, [last_statistics](const velto::StatisticsSlot& slot) {
            return slot.present ? _statistics_to_dict(slot.statistics, last_statistics)
                                : Py_NewRef(Py_None);
          })) < 0) {
    Py_DECREF(d);
    return nullptr;
  }
  if (last != nullptr) last->row_group.remember(d, info);
  return d;
}

PyObject* _column_to_dict(const velto::ColumnMetadata& c) {
  const MetadataKeys& k = keys();
  PyObject* d = PyDict_Copy(templates().column);
  if (d == nullptr) return nullptr;
  if (put(d, k.name, strict_text(c.name)) < 0 || put(d, k.field_id, u64(c.field_id)) < 0 ||
      put(d, k.type, u64(c.type)) < 0 ||
      put(d, k.logical, logical_or_none(c.has_logical, c.logical)) < 0 ||
      put(d, k.length, u64(c.length)) < 0 || put(d, k.data_length, u64(c.data_length)) < 0 ||
      put(d, k.vector_flags, u64(c.vector_flags)) < 0 ||
      put(d, k.selection_kind, u64(c.selection_kind)) < 0 ||
      put(d, k.value_order, u64(c.value_order)) < 0 ||
      put(d, k.byte_offset, u64(c.byte_offset)) < 0 ||
      put(d, k.byte_bytes, u64(c.byte_bytes)) < 0 ||
      put(d, k.statistics,
          c.has_statistics ? _statistics_to_dict(c.statistics) : Py_NewRef(Py_None)) < 0 ||
      put(d, k.zone_map,
          c.chunk_rows != 0 && !c.chunks.empty() ? zone_map_to_dict(c) : Py_NewRef(Py_None)) < 0 ||
      put(d, k.has_bloom, PyBool_FromLong(!c.bloom.empty())) < 0 ||
      put(d, k.children, list_of(c.children, _column_to_dict)) < 0) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* file_to_dict(const velto::FileMetadata& m) {
  const MetadataKeys& k = keys();
  LastDicts last;
  PyObject* d = PyDict_Copy(templates().file);
  if (d == nullptr) return nullptr;
  if (put(d, k.version, u64(m.version)) < 0 || put(d, k.row_count, u64(m.row_count)) < 0 ||
      put(d, k.file_uuid,
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.file_uuid),
                                    sizeof(m.file_uuid))) < 0 ||
      put(d, k.created_at_unix_us, u64(m.created_at_unix_us)) < 0 ||
      put(d, k.writer_tag,
          PyUnicode_DecodeUTF8(m.writer_tag.data(), static_cast<Py_ssize_t>(m.writer_tag.size()),
                               "replace")) < 0 ||
      put(d, k.columns, list_of(m.columns, _schema_to_dict)) < 0 ||
      put(d, k.row_groups, list_of(m.row_groups, [&last](const velto::RowGroupInfo& info) {
            return _row_group_to_dict(info, &last);
          })) < 0) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* row_group_metadata_to_dict(const velto::RowGroupMetadata& m) {
  const MetadataKeys& k = keys();
  PyObject* d = PyDict_Copy(templates().row_group_metadata);
  if (d == nullptr) return nullptr;
  if (put(d, k.row_count, u64(m.row_count)) < 0 ||
      put(d, k.columns, list_of(m.columns, _column_to_dict)) < 0) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

}  // namespace velto_native
