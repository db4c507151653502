// The image is built once in a local vector, without the interpreter lock, and copied once
// into the bytes object returned, handing its pages on to the bytes as they are copied.
#include "src/velto_native/write_functions.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "format/write/writer.h"
#include "src/velto_native/native_call.h"
#include "src/velto_native/vector_library.h"
#include "src/velto_native/write_options.h"
#include "vector/page_advice.h"

namespace velto_native {

PyObject* image_bytes(velto::ImageBytes& image) {
  const auto n = static_cast<Py_ssize_t>(image.size());
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, n);
  if (bytes == nullptr) return nullptr;
  // The object's block is fresh and about to be written whole: advised before the copy, it
  // takes its pages a huge page at a time rather than a fault per 4 KiB; and where its pages
  // are not yet resident, the image's pages, once copied, are handed back to serve them.
  char* to = PyBytes_AS_STRING(bytes);
  advise_block_pages(to, image.size(), 0);
  copy_handing_back(to, image.data(), image.size());
  return bytes;
}

namespace {

PyObject* write_morsel(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"morsel",     "read_acceleration",  "codec",
                                   "zstd_level", "bloom_columns",      "bloom_false_positive_rate",
                                   "field_ids",  "created_at_unix_us", "writer_tag",
                                   nullptr};
  PyObject* morsel = nullptr;
  WriteOptionObjects o = default_write_options();
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "O|$OOOOOOOO:write_morsel", const_cast<char**>(keywords), &morsel,
          &o.read_acceleration, &o.codec, &o.zstd_level, &o.bloom_columns,
          &o.bloom_false_positive_rate, &o.field_ids, &o.created_at_unix_us, &o.writer_tag)) {
    return nullptr;
  }
  if (check_morsel(morsel, "morsel") < 0) return nullptr;
  velto::WriteOptions options;
  if (fill_write_options(&options, o) < 0) return nullptr;
  std::shared_ptr<CxxMorsel> record;
  if (morsel_record(morsel, &record) < 0) return nullptr;
  velto::ImageBytes image;
  const CxxMorsel& input = *record;
  if (call_unlocked([&] { return velto::write_morsel(input, options, &image); }) < 0) {
    return nullptr;
  }
  return image_bytes(image);
}

}  // namespace

PyMethodDef kWriteMorselDef = {
    "write_morsel",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_morsel)),
    METH_VARARGS | METH_KEYWORDS,
    "write_morsel(morsel, *, read_acceleration=False, codec='none', zstd_level=0, "
    "bloom_columns=None, bloom_false_positive_rate=0.05, field_ids=None, created_at_unix_us=0, "
    "writer_tag='')\n--\n\n"
    "Serialize a halvek Morsel to .velto bytes.\n"
    "\n"
    "    `read_acceleration=True` enables value ordering, statistics and zone maps\n"
    "    (the writer's for_storage posture); the default is the spill posture.\n"
    "    `codec` selects the per-section general-purpose compressor: \"none\" (the\n"
    "    default), \"zstd\" (ratio-first, and the only one to which `zstd_level`\n"
    "    applies) or \"lz4\" (read-first). A `zstd_level` given without\n"
    "    `codec=\"zstd\"` is an error rather than an ignored argument.\n"
    "    ",
};

}  // namespace velto_native
