// The constant objects that the exec step builds once and the functions share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velto_native {

// The keys of the metadata dictionaries. Built once as interned strings so that each insertion
// reuses the key and its cached hash instead of decoding a C string again.
#define VELTO_METADATA_KEYS(X) \
  X(byte_bytes)                \
  X(byte_offset)               \
  X(children)                  \
  X(chunk_rows)                \
  X(chunks)                    \
  X(column_statistics)         \
  X(columns)                   \
  X(created_at_unix_us)        \
  X(data_length)               \
  X(dimension)                 \
  X(field_id)                  \
  X(file_uuid)                 \
  X(first_row)                 \
  X(flags)                     \
  X(footer_bytes)              \
  X(footer_offset)             \
  X(has_bloom)                 \
  X(kind)                      \
  X(length)                    \
  X(logical)                   \
  X(max_ordinal)               \
  X(min_ordinal)               \
  X(name)                      \
  X(null_count)                \
  X(offset_minutes)            \
  X(precision)                 \
  X(row_count)                 \
  X(row_groups)                \
  X(scale)                     \
  X(selection_kind)            \
  X(statistics)                \
  X(sum)                       \
  X(type)                      \
  X(unit)                      \
  X(value_order)               \
  X(vector_flags)              \
  X(version)                   \
  X(writer_tag)                \
  X(zone_map)

struct MetadataKeys {
#define VELTO_KEY_FIELD(key) PyObject* key = nullptr;
  VELTO_METADATA_KEYS(VELTO_KEY_FIELD)
#undef VELTO_KEY_FIELD
};

// One dictionary of each kind of metadata dictionary, with its keys in their order and every
// value None; each dictionary of that kind starts as a copy of one. Each is the attribute
// dictionary of an object of a class of its own, so that its copies share the class's key table
// and hold only their own values.
#define VELTO_METADATA_TEMPLATES(X) \
  X(file)                           \
  X(schema)                         \
  X(logical)                        \
  X(row_group)                      \
  X(statistics)                     \
  X(row_group_metadata)             \
  X(column)                         \
  X(zone_map)

struct MetadataTemplates {
#define VELTO_TEMPLATE_FIELD(kind) PyObject* kind = nullptr;
  VELTO_METADATA_TEMPLATES(VELTO_TEMPLATE_FIELD)
#undef VELTO_TEMPLATE_FIELD
};

struct Constants {
  PyObject* empty_buffer = nullptr;      // ("Truncated", "empty buffer")
  PyObject* already_finished = nullptr;  // ("Malformed", "this VeltoWriter is already finished")
  PyObject* columns_default = nullptr;   // (None,)
  PyObject* empty_text = nullptr;        // ""
  PyObject* encode = nullptr;            // "encode"
  PyObject* utf8 = nullptr;              // "utf-8"
  PyObject* none_codec = nullptr;        // "none"
  PyObject* zstd_codec = nullptr;        // "zstd"
  PyObject* lz4_codec = nullptr;         // "lz4"
  PyObject* rate_default = nullptr;      // 0.05
  PyObject* zero = nullptr;              // 0
  PyObject* minus_one = nullptr;         // -1
  PyObject* one = nullptr;               // 1
  PyObject* sixty_four = nullptr;        // 64
  MetadataKeys keys;
  MetadataTemplates templates;
};

const Constants& constants();
int make_constants();
void clear_constants();

}  // namespace velto_native
