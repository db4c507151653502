// The probes hold the interpreter lock throughout: they look at no more than 24 bytes.
#include "src/velto_native/framing_functions.h"

#include <cstdint>

#include "format/read/framing.h"
#include "src/velto_native/buffers.h"
#include "src/velto_native/conversions.h"
#include "src/velto_native/native_call.h"

namespace velto_native {
namespace {

PyObject* probe_version(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"head", nullptr};
  PyObject* head = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:probe_version", const_cast<char**>(keywords),
                                   &head)) {
    return nullptr;
  }
  if (head == Py_None) return refuse_none("head"), nullptr;
  ByteBuffer buffer;
  if (buffer.acquire(head) < 0) return nullptr;
  if (buffer.size() == 0) return refuse_empty_buffer(), nullptr;
  uint16_t version = 0;
  if (call_locked([&] { return velto::probe_version(buffer.data(), buffer.size(), &version); }) <
      0) {
    return nullptr;
  }
  return PyLong_FromUnsignedLong(version);
}

PyObject* footer_extent(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"tail", "file_bytes", nullptr};
  PyObject* tail = nullptr;
  PyObject* file_bytes_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:footer_extent", const_cast<char**>(keywords),
                                   &tail, &file_bytes_obj)) {
    return nullptr;
  }
  ByteBuffer buffer;
  if (tail != Py_None && buffer.acquire(tail) < 0) return nullptr;
  uint64_t file_bytes = 0;
  if (to_uint64(file_bytes_obj, &file_bytes) < 0) return nullptr;
  if (tail == Py_None) return refuse_none("tail"), nullptr;
  if (buffer.size() == 0) return refuse_empty_buffer(), nullptr;
  uint64_t offset = 0;
  uint64_t length = 0;
  if (call_locked([&] {
        return velto::footer_extent(buffer.data(), buffer.size(), file_bytes, &offset, &length);
      }) < 0) {
    return nullptr;
  }
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(length));
}

}  // namespace

PyMethodDef kProbeVersionDef = {
    "probe_version",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_version)),
    METH_VARARGS | METH_KEYWORDS,
    "probe_version(head)\n--\n\n"
    "Format/version probe on the first bytes of a file (needs >= 8 bytes).\n"
    "\n"
    "    Succeeds for versions this build cannot read — dispatch on the result.\n"
    "    Raises VeltoError(NotVelto) when the bytes are not a velto file.\n"
    "    ",
};

PyMethodDef kFooterExtentDef = {
    "footer_extent",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(footer_extent)),
    METH_VARARGS | METH_KEYWORDS,
    "footer_extent(tail, file_bytes)\n--\n\n"
    "Given the last kFileTailBytes of an object and its total size, return\n"
    "    (offset, nbytes) of the footer — the tail-then-footer remote read path.",
};

}  // namespace velto_native
