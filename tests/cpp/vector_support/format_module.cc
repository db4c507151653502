// A module of its own that carries the format library (and with it the vector model), as
// velto_native does: it reads a constant column of a hand-assembled image.
#include "format/read/reader.h"
#include "tests/cpp/format_image.h"
#include "vector/export.h"

// Reads a one-column image of a CONSTANT int32 column of `rows` rows; the status code, and
// the vector's selection in *selection.
extern "C" HALVEK_EXPORT int format_module_read_constant(uint32_t rows,
                                                         const uint32_t** selection) {
  velto_test::TestNode n = velto_test::dense_node<int32_t>("c", 3, {42});
  n.entry = velto_test::column_entry(3, 0, rows, 1);
  velto_test::TestFile f;
  f.row_groups.emplace_back();
  f.row_groups[0].columns.push_back(std::move(n));
  const velto_test::Bytes image = f.build();
  CxxMorsel m;
  const velto::Status s =
      velto::read_morsel(image.data(), image.size(), 0, velto::ReadOptions{}, &m);
  if (s.ok() && m.columns.size() == 1) *selection = m.columns[0].vector.selection;
  return s.code;
}
