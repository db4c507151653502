// The metadata records of the format library as plain dictionaries whose keys always come in
// one fixed order, with None at the place of an absent value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "format/metadata.h"

namespace velto_native {

// Each returns a new dictionary, or null with an exception set.
PyObject* _schema_to_dict(const velto::SchemaEntry& entry);
PyObject* _row_group_to_dict(const velto::RowGroupInfo& info);
PyObject* _statistics_to_dict(const velto::ColumnStatistics& statistics);
PyObject* _column_to_dict(const velto::ColumnMetadata& column);
PyObject* file_to_dict(const velto::FileMetadata& metadata);
PyObject* row_group_metadata_to_dict(const velto::RowGroupMetadata& metadata);

}  // namespace velto_native
