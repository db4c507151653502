// Acquisition of byte buffers, with the checks of a typed one-dimensional view of
// 'const unsigned char' in their fixed order.
#include "src/velto_native/buffers.h"

#include <cstring>

#include "src/velto_native/constants.h"
#include "src/velto_native/errors.h"

namespace velto_native {
namespace {

// The C type that a one-letter struct format stands for, as the dtype message names it.
const char* describe_format(char letter) {
  // An unknown letter gives null, so that check_format quotes the raw format string instead.
  switch (letter) {
    case 'b':
      return "'signed char'";
    case 'B':
      return "'unsigned char'";
    case 'c':
      return "'char'";
    case '?':
      return "'bool'";
    case 'h':
      return "'short'";
    case 'H':
      return "'unsigned short'";
    case 'i':
      return "'int'";
    case 'I':
      return "'unsigned int'";
    case 'l':
      return "'long'";
    case 'L':
      return "'unsigned long'";
    case 'q':
      return "'long long'";
    case 'Q':
      return "'unsigned long long'";
    case 'n':
      return "'Py_ssize_t'";
    case 'N':
      return "'size_t'";
    case 'e':
      return "'half'";
    case 'f':
      return "'float'";
    case 'd':
      return "'double'";
    case 'g':
      return "'long double'";
    case 'O':
      return "'Python object'";
    case 'P':
      return "'void *'";
    default:
      return nullptr;
  }
}

// 0 when `format` describes one unsigned byte; -1 with ValueError otherwise.
int check_format(const char* format) {
  // Under the buffer protocol, a null format means plain unsigned bytes ('B').
  if (format == nullptr) return 0;  // no format means unsigned bytes
  const char* f = format;
  // A big-endian prefix is refused before the letter is looked at, so even ">B" fails.
  if (*f == '>' || *f == '!') {
    PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
    return -1;
  }
  // A native or little-endian prefix is skipped, so "<B" and "=B" are accepted like "B".
  if (*f == '@' || *f == '=' || *f == '<') ++f;
  // 'B', '?' and 'c' are all one byte wide and are accepted as bytes.
  if ((f[0] == 'B' || f[0] == '?' || f[0] == 'c') && f[1] == '\0') return 0;
  // Only a single known letter is named in the message. "i" gives "got 'int'", while a longer
  // format such as "2B" is quoted as written.
  const char* found = (f[0] != '\0' && f[1] == '\0') ? describe_format(f[0]) : nullptr;
  if (found != nullptr) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s",
                 "'const unsigned char'", "", "", found);
  } else {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got '%s'",
                 "'const unsigned char'", "", "", format);
  }
  return -1;
}

}  // namespace

int ByteBuffer::acquire(PyObject* obj) {
  // The flags ask for a read-only, C-contiguous view that carries its format, shape and strides,
  // which the checks below need.
  if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO | PyBUF_C_CONTIGUOUS) < 0) return -1;
  // held_ is set before the checks so that every error path releases the view it acquired.
  held_ = true;
  if (view_.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1,
                 view_.ndim);
    goto error;
  }
  if (check_format(view_.format) < 0) goto error;
  if (view_.itemsize != 1) {
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                 view_.itemsize, view_.itemsize == 1 ? "" : "s", "const unsigned char",
                 Py_ssize_t{1}, "");
    goto error;
  }
  // A view of zero or one element passes whatever its stride, since the stride is never used for
  // it.
  if (view_.strides != nullptr && view_.shape != nullptr && view_.shape[0] > 1 &&
      view_.strides[0] != 1) {
    PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
    goto error;
  }
  return 0;
error:
  release();
  return -1;
}

// Calling release twice does nothing the second time, because the destructor also calls release.
void ByteBuffer::release() {
  if (held_) {
    PyBuffer_Release(&view_);
    held_ = false;
  }
}

int refuse_none(const char* name) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", name);
  return -1;
}

// The error is raised with the shared ("Truncated", "empty buffer") constant made by
// make_constants, which must have run first.
int refuse_empty_buffer() {
  return raise_velto_error(constants().empty_buffer);
}

}  // namespace velto_native
