// The metadata records of the format library as plain dictionaries whose keys always come in
// one fixed order, with None at the place of an absent value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "format/common/metadata.h"

namespace velto_native {

// The dictionary made last of one kind in the result being built, with the native record it
// was made from (which outlives the build). Neighbouring row groups and columns mostly repeat
// some values (flags, null counts, row counts and sizes, often whole statistics records), so the
// next dictionary starts as a copy of this one, which shares its values, and only the values
// that differ are set again.
template <class Record>
class LastDict {
 public:
  LastDict() = default;
  LastDict(const LastDict&) = delete;
  LastDict& operator=(const LastDict&) = delete;
  ~LastDict() { Py_XDECREF(dict_); }

  PyObject* dict() const { return dict_; }
  // Null before the first dictionary.
  const Record* record() const { return record_; }
  // Takes a new reference to `dict`, made from `record`.
  void remember(PyObject* dict, const Record& record) {
    Py_XSETREF(dict_, Py_NewRef(dict));
    record_ = &record;
  }

 private:
  PyObject* dict_ = nullptr;
  const Record* record_ = nullptr;
};

struct LastDicts {
  LastDict<velto::RowGroupInfo> row_group;
  LastDict<velto::ColumnStatistics> statistics;
};

// Each returns a new dictionary, or null with an exception set.
PyObject* _schema_to_dict(const velto::SchemaEntry& entry);
PyObject* _row_group_to_dict(const velto::RowGroupInfo& info, LastDicts* last = nullptr);
PyObject* _statistics_to_dict(const velto::ColumnStatistics& statistics,
                              LastDict<velto::ColumnStatistics>* last = nullptr);
PyObject* _column_to_dict(const velto::ColumnMetadata& column);
PyObject* file_to_dict(const velto::FileMetadata& metadata);
PyObject* row_group_metadata_to_dict(const velto::RowGroupMetadata& metadata);

}  // namespace velto_native
