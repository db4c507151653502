// VeltoWriter: a velto::FileWriter and the image it builds. The format library's writer has
// no lock, so each instance has one: taken without waiting when free, otherwise awaited with
// the interpreter lock released, and never held while Python code runs.
#include "src/velto_native/velto_writer.h"

#include <pythread.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "format/write/file_io.h"
#include "format/write/writer.h"
#include "src/velto_native/constants.h"
#include "src/velto_native/conversions.h"
#include "src/velto_native/errors.h"
#include "src/velto_native/native_call.h"
#include "src/velto_native/vector_library.h"
#include "src/velto_native/write_functions.h"
#include "src/velto_native/write_options.h"

namespace velto_native {
namespace {

struct WriterObject;

struct WriterMethods {
  int (*_finish_once)(WriterObject* self);
};

struct WriterObject {
  PyObject_HEAD const WriterMethods* methods;
  velto::FileWriter* writer;
  // Built through writer; complete and no longer changed once finished is 1.
  velto::ImageBytes out;
  int finished;
  PyThread_type_lock lock;
};

void lock_instance(WriterObject* self) {
  if (!PyThread_acquire_lock(self->lock, NOWAIT_LOCK)) {
    Py_BEGIN_ALLOW_THREADS;
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    Py_END_ALLOW_THREADS;
  }
}

void unlock_instance(WriterObject* self) {
  PyThread_release_lock(self->lock);
}

int finish_once(WriterObject* self) {
  lock_instance(self);
  if (self->finished) {
    unlock_instance(self);
    return raise_velto_error(constants().already_finished);
  }
  velto::Status st;
  NativeFault fault;
  velto::FileWriter* writer = self->writer;
  Py_BEGIN_ALLOW_THREADS;
  try {
    st = writer->finish();
  } catch (...) {
    record_fault(&fault);
  }
  Py_END_ALLOW_THREADS;
  if (fault.kind == NativeFault::kNone && st.ok()) self->finished = 1;
  unlock_instance(self);
  if (fault.kind != NativeFault::kNone) return raise_fault(fault);
  return _check(st);
}

const WriterMethods kMethods = {finish_once};

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"read_acceleration",
                                   "codec",
                                   "zstd_level",
                                   "bloom_columns",
                                   "bloom_false_positive_rate",
                                   "field_ids",
                                   "created_at_unix_us",
                                   "writer_tag",
                                   nullptr};
  auto* self = reinterpret_cast<WriterObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->methods = &kMethods;
  new (&self->out) velto::ImageBytes();
  self->writer = nullptr;
  self->finished = 0;
  self->lock = PyThread_allocate_lock();
  if (self->lock == nullptr) {
    PyErr_NoMemory();
    Py_DECREF(self);
    return nullptr;
  }
  WriteOptionObjects o = default_write_options();
  velto::WriteOptions options;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOOO:VeltoWriter",
                                   const_cast<char**>(keywords), &o.read_acceleration, &o.codec,
                                   &o.zstd_level, &o.bloom_columns, &o.bloom_false_positive_rate,
                                   &o.field_ids, &o.created_at_unix_us, &o.writer_tag) ||
      fill_write_options(&options, o) < 0) {
    Py_DECREF(self);
    return nullptr;
  }
  velto::FileWriter* writer = nullptr;
  if (call_locked([&] {
        writer = new velto::FileWriter();
        return writer->begin(options, &self->out);
      }) < 0) {
    // begin may have failed after the writer was made: release deletes it.
    self->writer = writer;
    Py_DECREF(self);
    return nullptr;
  }
  self->writer = writer;
  return reinterpret_cast<PyObject*>(self);
}

void writer_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<WriterObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  PyObject *exc_type, *exc_value, *exc_traceback;
  PyErr_Fetch(&exc_type, &exc_value, &exc_traceback);
  delete self->writer;
  self->writer = nullptr;
  PyErr_Restore(exc_type, exc_value, exc_traceback);
  self->out.~vector();
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyObject* add_row_group(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"morsel", nullptr};
  auto* self = reinterpret_cast<WriterObject*>(obj);
  PyObject* morsel = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_row_group", const_cast<char**>(keywords),
                                   &morsel)) {
    return nullptr;
  }
  if (check_morsel(morsel, "morsel") < 0) return nullptr;
  // Converted before the instance lock is taken: the conversion is Python-level code.
  std::shared_ptr<CxxMorsel> record;
  if (morsel_record(morsel, &record) < 0) return nullptr;
  const CxxMorsel& input = *record;
  velto::FileWriter* writer = self->writer;
  lock_instance(self);
  velto::Status st;
  NativeFault fault;
  Py_BEGIN_ALLOW_THREADS;
  try {
    st = writer->add_row_group(input);
  } catch (...) {
    record_fault(&fault);
  }
  Py_END_ALLOW_THREADS;
  unlock_instance(self);
  if (fault.kind != NativeFault::kNone) return raise_fault(fault), nullptr;
  if (_check(st) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* finish(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<WriterObject*>(obj);
  if (self->methods->_finish_once(self) < 0) return nullptr;
  // Once finished, nothing changes the image any more, so the copy needs no instance lock; and
  // nothing reads its bytes again (a writer finishes once), so the copy may hand them on.
  return image_bytes(self->out);
}

// Asked by velto::write_file, which runs without the interpreter lock, now and then while it
// waits for another writer of the same target: takes the lock for a moment and runs the
// handlers of the signals that came meanwhile (in the main thread; elsewhere Python runs none),
// and stops the write when one of them raised. An interpreter that is shutting down would end this
// thread where it takes the lock: the write then waits on, as it would in any thread but the main
// one.
bool handle_signals_while_waiting() {
  if (_Py_IsFinalizing()) return false;
  const PyGILState_STATE held = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(held);
  return raised;
}

PyObject* write_to(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", nullptr};
  auto* self = reinterpret_cast<WriterObject*>(obj);
  PyObject* path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:write_to", const_cast<char**>(keywords),
                                   &path)) {
    return nullptr;
  }
  if (!PyUnicode_CheckExact(path)) return refuse_type("path", &PyUnicode_Type, path), nullptr;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(path, &size);
  if (utf8 == nullptr) return nullptr;
  // A NUL would cut the name short for the file system, and the temporary name with it.
  if (std::memchr(utf8, '\0', static_cast<size_t>(size)) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return nullptr;
  }
  std::string target;
  try {
    target.assign(utf8, static_cast<size_t>(size));
  } catch (const std::exception&) {
    return PyErr_NoMemory();
  }
  if (self->methods->_finish_once(self) < 0) return nullptr;
  const velto::ImageBytes& image = self->out;
  velto::Status st;
  NativeFault fault;
  Py_BEGIN_ALLOW_THREADS;
  try {
    st = velto::write_file(target, image.data(), image.size(), handle_signals_while_waiting);
  } catch (...) {
    record_fault(&fault);
  }
  Py_END_ALLOW_THREADS;
  // A signal's handler raised while the write waited for another writer: the write stopped
  // there, having written nothing, and the handler's exception (KeyboardInterrupt for Ctrl-C)
  // is the call's.
  if (PyErr_Occurred()) return nullptr;
  if (fault.kind != NativeFault::kNone) return raise_fault(fault), nullptr;
  if (_check(st) < 0) return nullptr;
  return PyLong_FromSize_t(image.size());
}

PyObject* refuse_pickling(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  return nullptr;
}

PyObject* get_nbytes(PyObject* obj, void*) {
  auto* self = reinterpret_cast<WriterObject*>(obj);
  lock_instance(self);
  size_t size = self->out.size();
  unlock_instance(self);
  return PyLong_FromSize_t(size);
}

PyObject* get_row_group_count(PyObject* obj, void*) {
  auto* self = reinterpret_cast<WriterObject*>(obj);
  lock_instance(self);
  uint32_t count = self->writer->row_group_count();
  unlock_instance(self);
  return PyLong_FromUnsignedLong(count);
}

PyCFunction as_function(PyCFunctionWithKeywords fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyMethodDef kWriterMethods[] = {
    {"add_row_group", as_function(add_row_group), METH_VARARGS | METH_KEYWORDS,
     "add_row_group($self, /, morsel)\n--\n\n"},
    {"finish", finish, METH_NOARGS,
     "finish($self)\n--\n\n"
     "Complete the file and return it as bytes.\n"
     "\n"
     "        This copies the whole image into a new bytes object, doubling the peak\n"
     "        memory; prefer write_to() for anything large.\n"
     "        "},
    {"write_to", as_function(write_to), METH_VARARGS | METH_KEYWORDS,
     "write_to($self, /, path)\n--\n\n"
     "Complete the file and write it to `path`, with no intermediate copy.\n"
     "\n"
     "        The image goes to a temporary file alongside the target, which is then\n"
     "        renamed over it, so a concurrent reader never sees a half-written file.\n"
     "        "},
    {"__reduce__", refuse_pickling, METH_NOARGS, nullptr},
    {"__setstate__", refuse_pickling, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kWriterProperties[] = {
    {"nbytes", get_nbytes, nullptr,
     "Bytes written so far.\n"
     "\n"
     "        Meaningful before finish() as well as after: this is what a caller watches\n"
     "        to decide that a file is big enough.\n"
     "        ",
     nullptr},
    {"row_group_count", get_row_group_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kWriterDoc[] =
    "VeltoWriter(*, read_acceleration=False, codec='none', zstd_level=0, bloom_columns=None, "
    "bloom_false_positive_rate=0.05, field_ids=None, created_at_unix_us=0, writer_tag='')\n"
    "--\n\n"
    "Builds a .velto file of one or more row groups, a row group at a time.\n"
    "\n"
    "    Streaming: decode a row group, hand it over as a morsel and drop it; only the\n"
    "    image and a few kilobytes of metadata per row group grow with the number of\n"
    "    row groups, so a file of many row groups never needs all of its morsels in\n"
    "    memory at once. Every row group must share one schema: a row group whose\n"
    "    schema differs from the first one's is refused rather than written into a\n"
    "    file whose index would not describe it.\n"
    "\n"
    "        w = VeltoWriter(read_acceleration=True)\n"
    "        for morsel in morsels:\n"
    "            w.add_row_group(morsel)\n"
    "        w.write_to(path)\n"
    "    ";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(writer_dealloc)},
    {Py_tp_methods, kWriterMethods},
    {Py_tp_getset, kWriterProperties},
    {Py_tp_doc, const_cast<char*>(kWriterDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "velto.velto_native.VeltoWriter",
    sizeof(WriterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    kSlots,
};

}  // namespace

PyObject* make_writer_type(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
  // The spec is fixed and valid, so only memory can run out here, and for one of its
  // allocations the interpreter then fails without setting the error.
  if (type == nullptr && !PyErr_Occurred()) PyErr_NoMemory();
  return type;
}

}  // namespace velto_native
