// read_metadata, read_row_group_metadata and read_morsel: the readers of whole file images.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velto_native {

extern PyMethodDef kReadMetadataDef;
extern PyMethodDef kReadRowGroupMetadataDef;
extern PyMethodDef kReadMorselDef;

}  // namespace velto_native
