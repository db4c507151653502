// The metadata records of the format library as plain dictionaries whose keys always come in
// one fixed order, with None at the place of an absent value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "format/metadata.h"

namespace velto_native {

// The statistics dictionary made last in the result being built, with the record it was made
// from. Neighbouring columns and row groups mostly repeat some of these values (flags, null
// counts, often whole records), so the next dictionary starts as a copy of this one, which
// shares its values, and only the values that differ are set again.
class LastStatistics {
 public:
  LastStatistics() = default;
  LastStatistics(const LastStatistics&) = delete;
  LastStatistics& operator=(const LastStatistics&) = delete;
  ~LastStatistics() { Py_XDECREF(dict_); }

  PyObject* dict() const { return dict_; }
  const velto::ColumnStatistics& record() const { return record_; }
  // Takes a new reference to `dict`, made from `record`.
  void remember(PyObject* dict, const velto::ColumnStatistics& record) {
    Py_XSETREF(dict_, Py_NewRef(dict));
    record_ = record;
  }

 private:
  PyObject* dict_ = nullptr;
  velto::ColumnStatistics record_{};
};

// Each returns a new dictionary, or null with an exception set.
PyObject* _schema_to_dict(const velto::SchemaEntry& entry);
PyObject* _row_group_to_dict(const velto::RowGroupInfo& info, LastStatistics* last = nullptr);
PyObject* _statistics_to_dict(const velto::ColumnStatistics& statistics,
                              LastStatistics* last = nullptr);
PyObject* _column_to_dict(const velto::ColumnMetadata& column);
PyObject* file_to_dict(const velto::FileMetadata& metadata);
PyObject* row_group_metadata_to_dict(const velto::RowGroupMetadata& metadata);

}  // namespace velto_native
