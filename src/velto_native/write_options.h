// The eight keyword options shared by write_morsel and VeltoWriter, read in one place so that
// both accept the same values and raise the same errors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "format/write/writer.h"

namespace velto_native {

// The options as received, borrowed; the defaults of those not given already in place.
struct WriteOptionObjects {
  PyObject* read_acceleration;
  PyObject* codec;
  PyObject* zstd_level;
  PyObject* bloom_columns;
  PyObject* bloom_false_positive_rate;
  PyObject* field_ids;
  PyObject* created_at_unix_us;
  PyObject* writer_tag;
};

// The defaults, borrowed from the module's constants.
WriteOptionObjects default_write_options();

// The keyword names in signature order, followed by nullptr (for argument binding after
// `leading` further names).
extern const char* const kWriteOptionNames[8];

// Fills a default-constructed record; 0, or -1 with an exception set. The options are read in
// a fixed order (not the signature's), so the earliest bad one in that order is reported.
int _fill_write_options(velto::WriteOptions* options, PyObject* read_acceleration, PyObject* codec,
                        PyObject* zstd_level, PyObject* bloom_columns,
                        PyObject* bloom_false_positive_rate, PyObject* field_ids,
                        PyObject* created_at_unix_us, PyObject* writer_tag);

inline int fill_write_options(velto::WriteOptions* options, const WriteOptionObjects& o) {
  return _fill_write_options(options, o.read_acceleration, o.codec, o.zstd_level, o.bloom_columns,
                             o.bloom_false_positive_rate, o.field_ids, o.created_at_unix_us,
                             o.writer_tag);
}

}  // namespace velto_native
