// Test extension for the stand-in morsel module: binds morsel_to_cxx and cxx_to_morsel from
// __pyx_capi__ by their signature texts, as the format module does, builds morsels natively as
// the reader does, and holds morsel records so that tests can release them from this side.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vector/allocator.h"
#include "vector/owner.h"
#include "vector/string_block.h"
#include "vector/types.h"
#include "vector/vector.h"

namespace {

using ToCxx = std::shared_ptr<CxxMorsel> (*)(PyObject*);
using FromCxx = PyObject* (*)(std::shared_ptr<CxxMorsel>);

constexpr const char kToCxxSignature[] =
    "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6halvek_7morsels_6morsel_Morsel *)";
constexpr const char kFromCxxSignature[] =
    "struct __pyx_obj_6halvek_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )";

ToCxx g_to_cxx = nullptr;
FromCxx g_from_cxx = nullptr;
PyObject* g_morsel_type = nullptr;
std::vector<std::shared_ptr<CxxMorsel>> g_held;

// The morsel record behind `obj`, which must be a Morsel; empty with an exception set on failure.
std::shared_ptr<CxxMorsel> record_of(PyObject* obj) {
  int is_morsel = PyObject_IsInstance(obj, g_morsel_type);
  if (is_morsel < 0) return nullptr;
  if (is_morsel == 0) {
    PyErr_Format(PyExc_TypeError, "expected a Morsel, got %.200s", Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  std::shared_ptr<CxxMorsel> record = g_to_cxx(obj);
  if (PyErr_Occurred()) return nullptr;
  return record;
}

// A zero-filled buffer from the vector allocator, raised to a multiple of 8 bytes.
void* zeroed(size_t size) {
  size_t rounded = (size < 8 ? 8 : size + 7) & ~size_t{7};
  void* p = halvek_malloc(rounded);
  if (p != nullptr) std::memset(p, 0, rounded);
  return p;
}

template <class T>
void* copy_of(const std::vector<T>& items) {
  void* p = zeroed(items.size() * sizeof(T));
  if (p != nullptr && !items.empty()) std::memcpy(p, items.data(), items.size() * sizeof(T));
  return p;
}

// A StringBlock as the reader lays it out: header, slots (room for one at least), arena; with
// `elided`, long slots carry the trap offset and there is no arena.
void* string_block(const std::vector<std::string>& values, HalvekType type, bool elided = false) {
  std::vector<StringSlot> slots(values.size());
  std::string arena;
  for (size_t i = 0; i < values.size(); ++i) {
    StringSlot& slot = slots[i];
    std::memset(&slot, 0, sizeof(slot));
    slot.length = static_cast<uint32_t>(values[i].size());
    if (slot.is_inline()) {
      std::memcpy(slot.inline_bytes(), values[i].data(), values[i].size());
    } else {
      std::memcpy(slot.prefix, values[i].data(), 4);
      if (elided) {
        slot.offset = StringSlot::kElidedOffset;
      } else {
        slot.offset = static_cast<uint32_t>(arena.size());
        arena += values[i];
      }
    }
  }
  size_t slot_bytes = slots.size() * sizeof(StringSlot);
  size_t room = slot_bytes < 16 ? 16 : slot_bytes;
  auto* p = static_cast<uint8_t*>(zeroed(sizeof(StringBlock) + room + arena.size()));
  if (p == nullptr) return nullptr;
  auto* block = reinterpret_cast<StringBlock*>(p);
  block->slots = reinterpret_cast<StringSlot*>(p + sizeof(StringBlock));
  if (slot_bytes != 0) std::memcpy(block->slots, slots.data(), slot_bytes);
  block->arena = arena.empty() ? nullptr : p + sizeof(StringBlock) + room;
  if (!arena.empty()) std::memcpy(block->arena, arena.data(), arena.size());
  block->slot_count = slots.size();
  block->arena_used = arena.size();
  block->arena_capacity = arena.size();
  block->payloads_elided = elided ? 1 : 0;
  block->type = type;
  return p;
}

void add_column(CxxMorsel& morsel, const char* name, VectorOwner&& owner) {
  std::shared_ptr<VectorOwner> shared = make_shared_owner(std::move(owner));
  morsel.columns.push_back(MorselColumn{shared->vector, shared});
  morsel.names.emplace_back(name);
}

// Columns as the reader would build them, of every selection kind: dense int32 with a null,
// strings (one long), an ARRAY of int64, a dictionary-shaped int32, type 102 with a descriptor,
// a constant int64, dictionary-shaped booleans with the file's flags in place of the
// constructor's, type 101 with a null row, and strings with elided payloads.
std::shared_ptr<CxxMorsel> native_morsel() {
  auto morsel = std::make_shared<CxxMorsel>();

  VectorOwner ids;
  ids.data = copy_of(std::vector<int32_t>{1, 2, 3});
  ids.validity = copy_of(std::vector<uint8_t>{0x05});
  ids.vector = halvek_vector_from_dense(ids.data, 3, 3, static_cast<uint8_t*>(ids.validity));
  add_column(*morsel, "ids", std::move(ids));

  VectorOwner words;
  words.data = string_block({"a", "a string of more than twelve bytes", "xyz"}, 60);
  words.vector = halvek_vector_from_dense(words.data, 3, 60, nullptr);
  add_column(*morsel, "words", std::move(words));

  VectorOwner lists;
  lists.data = copy_of(std::vector<int32_t>{0, 2, 2, 3});
  lists.child = new VectorOwner();
  lists.child->data = copy_of(std::vector<int64_t>{10, 20, 30});
  lists.child->vector = halvek_vector_from_dense(lists.child->data, 3, 4, nullptr);
  lists.vector = halvek_vector_from_dense(lists.data, 3, ARRAY, nullptr);
  add_column(*morsel, "lists", std::move(lists));

  VectorOwner codes;
  codes.data = copy_of(std::vector<int32_t>{7, 8});
  codes.selection = copy_of(std::vector<uint32_t>{1, 0, 1});
  codes.vector = halvek_vector_from_dict(codes.data, 2, static_cast<uint32_t*>(codes.selection), 3,
                                         3, nullptr);
  add_column(*morsel, "codes", std::move(codes));

  VectorOwner halves;
  LogicalType logical{};
  logical.dimension = 2;
  halves.logical = logical_type_intern(logical);
  halves.data = copy_of(std::vector<uint16_t>{1, 2, 3, 4, 5, 6});
  halves.vector = halvek_vector_from_dense(halves.data, 3, 102, nullptr);
  add_column(*morsel, "halves", std::move(halves));

  VectorOwner same;
  same.data = copy_of(std::vector<int64_t>{42});
  same.vector = halvek_vector_from_constant(same.data, 3, 4, nullptr);
  add_column(*morsel, "same", std::move(same));

  VectorOwner bits;
  bits.data = copy_of(std::vector<uint8_t>{0x01, 0x02});  // bits 0 and 9 of 10
  bits.selection = copy_of(std::vector<uint32_t>{9, 0, 8});
  bits.vector = halvek_vector_from_dict(bits.data, 10, static_cast<uint32_t*>(bits.selection), 3,
                                        50, nullptr);
  bits.vector.flags = 0x30;
  add_column(*morsel, "bits", std::move(bits));

  VectorOwner nothing;
  nothing.validity = copy_of(std::vector<uint8_t>{0x05});
  nothing.vector =
      halvek_vector_from_dense(nullptr, 3, 101, static_cast<uint8_t*>(nothing.validity));
  add_column(*morsel, "nothing", std::move(nothing));

  VectorOwner elided;
  elided.data = string_block({"x", "a payload that is not there", "z"}, 65, true);
  elided.vector = halvek_vector_from_dense(elided.data, 3, 65, nullptr);
  add_column(*morsel, "elided", std::move(elided));
  return morsel;
}

// The stored values of a column as the writer reads them: bytes of fixed-width values, or a
// list of bytes for strings; None for other types.
PyObject* stored_values(const MorselColumn& column) {
  const HalvekVector& v = column.vector;
  if (is_string_type(v.type)) {
    const auto* block = static_cast<const StringBlock*>(v.data);
    PyObject* list = PyList_New(v.data_length);
    if (list == nullptr) return nullptr;
    for (uint32_t i = 0; i < v.data_length; ++i) {
      const StringSlot& slot = block->slots[i];
      const char* at = slot.is_inline() ? reinterpret_cast<const char*>(slot.inline_bytes())
                       : block->payloads_elided
                           ? nullptr
                           : reinterpret_cast<const char*>(block->arena) + slot.offset;
      PyObject* item =
          at == nullptr ? Py_NewRef(Py_Ellipsis) : PyBytes_FromStringAndSize(at, slot.length);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, i, item);
    }
    return list;
  }
  const LogicalType* logical = column.owner ? column.owner->logical : nullptr;
  uint64_t width = fixed_item_width(v.type, logical);
  if (width == 0) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(static_cast<const char*>(v.data),
                                   static_cast<Py_ssize_t>(width * v.data_length));
}

bool same_vector(const HalvekVector& a, const HalvekVector& b) {
  return a.data == b.data && a.selection == b.selection && a.data_length == b.data_length &&
         a.length == b.length && a.validity == b.validity && a.type == b.type && a.flags == b.flags;
}

PyObject* describe_column(const MorselColumn& column) {
  const HalvekVector& v = column.vector;
  const VectorOwner* owner = column.owner.get();
  PyObject* logical = nullptr;
  if (owner != nullptr && owner->logical != nullptr) {
    const LogicalType& l = *owner->logical;
    logical = Py_BuildValue("(iiiiiI)", l.kind, l.unit, l.offset_minutes, l.precision, l.scale,
                            l.dimension);
  } else {
    logical = Py_NewRef(Py_None);
  }
  PyObject* element = nullptr;
  if (owner != nullptr && owner->child != nullptr) {
    element = describe_column(array_element_column(column));
  } else {
    element = Py_NewRef(Py_None);
  }
  PyObject* values = stored_values(column);
  PyObject* selection = PyList_New(v.length);
  if (selection != nullptr) {
    for (uint32_t i = 0; i < v.length; ++i) {
      PyList_SET_ITEM(selection, i, PyLong_FromUnsignedLong(v.selection[i]));
    }
  }
  PyObject* result = nullptr;
  if (logical != nullptr && element != nullptr && values != nullptr && selection != nullptr) {
    bool same_as_owner = owner != nullptr && same_vector(owner->vector, v);
    result = Py_BuildValue("{s:I,s:I,s:I,s:i,s:O,s:O,s:O,s:O,s:O,s:O}", "type", v.type, "length",
                           v.length, "data_length", v.data_length, "flags", v.flags, "owner",
                           owner != nullptr ? Py_True : Py_False, "same_as_owner",
                           same_as_owner ? Py_True : Py_False, "logical", logical, "element",
                           element, "values", values, "selection", selection);
  }
  Py_XDECREF(logical);
  Py_XDECREF(element);
  Py_XDECREF(values);
  Py_XDECREF(selection);
  return result;
}

PyObject* describe_record(const CxxMorsel& morsel) {
  PyObject* names = PyList_New(static_cast<Py_ssize_t>(morsel.names.size()));
  PyObject* columns = PyList_New(static_cast<Py_ssize_t>(morsel.columns.size()));
  PyObject* result = nullptr;
  if (names == nullptr || columns == nullptr) goto done;
  for (size_t i = 0; i < morsel.names.size(); ++i) {
    PyObject* name = PyBytes_FromStringAndSize(morsel.names[i].data(),
                                               static_cast<Py_ssize_t>(morsel.names[i].size()));
    if (name == nullptr) goto done;
    PyList_SET_ITEM(names, static_cast<Py_ssize_t>(i), name);
  }
  for (size_t i = 0; i < morsel.columns.size(); ++i) {
    PyObject* column = describe_column(morsel.columns[i]);
    if (column == nullptr) goto done;
    PyList_SET_ITEM(columns, static_cast<Py_ssize_t>(i), column);
  }
  result = Py_BuildValue("{s:O,s:I,s:i,s:O}", "names", names, "row_count", morsel.row_count, "flag",
                         morsel.flag, "columns", columns);
done:
  Py_XDECREF(names);
  Py_XDECREF(columns);
  return result;
}

PyObject* py_roundtrip(PyObject*, PyObject* obj) {
  std::shared_ptr<CxxMorsel> record = record_of(obj);
  if (!record) return nullptr;
  return g_from_cxx(record);
}

PyObject* py_record(PyObject*, PyObject* obj) {
  std::shared_ptr<CxxMorsel> record = record_of(obj);
  if (!record) return nullptr;
  // The count less this function's own reference.
  return Py_BuildValue("(Kl)",
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record.get())),
                       record.use_count() - 1);
}

PyObject* py_describe(PyObject*, PyObject* obj) {
  std::shared_ptr<CxxMorsel> record = record_of(obj);
  if (!record) return nullptr;
  return describe_record(*record);
}

PyObject* py_native_morsel(PyObject*, PyObject*) {
  return g_from_cxx(native_morsel());
}

PyObject* py_hold(PyObject*, PyObject* obj) {
  std::shared_ptr<CxxMorsel> record = record_of(obj);
  if (!record) return nullptr;
  g_held.push_back(std::move(record));
  return PyLong_FromSize_t(g_held.size() - 1);
}

PyObject* py_describe_held(PyObject*, PyObject* index) {
  Py_ssize_t i = PyLong_AsSsize_t(index);
  if (i == -1 && PyErr_Occurred()) return nullptr;
  if (i < 0 || static_cast<size_t>(i) >= g_held.size()) {
    PyErr_SetString(PyExc_IndexError, "no such held morsel");
    return nullptr;
  }
  return describe_record(*g_held[static_cast<size_t>(i)]);
}

PyObject* py_release(PyObject*, PyObject*) {
  g_held.clear();
  Py_RETURN_NONE;
}

PyObject* py_empty_to_morsel(PyObject*, PyObject*) {
  return g_from_cxx(nullptr);
}

PyObject* py_none_to_cxx(PyObject*, PyObject*) {
  std::shared_ptr<CxxMorsel> record = g_to_cxx(Py_None);
  if (PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(record != nullptr);
}

// A morsel_to_cxx that breaks its promise: no record, and no exception to say why.
std::shared_ptr<CxxMorsel> empty_to_cxx(PyObject*) {
  return nullptr;
}

PyObject* py_broken_to_cxx_capsule(PyObject*, PyObject*) {
  return PyCapsule_New(reinterpret_cast<void*>(&empty_to_cxx), kToCxxSignature, nullptr);
}

// A record with a name too few and columns of different lengths.
PyObject* py_malformed_to_morsel(PyObject*, PyObject* which) {
  long kind = PyLong_AsLong(which);
  if (kind == -1 && PyErr_Occurred()) return nullptr;
  auto morsel = native_morsel();
  if (kind == 0) {
    morsel->names.pop_back();
  } else {
    VectorOwner shorter;
    shorter.data = copy_of(std::vector<int32_t>{1});
    shorter.vector = halvek_vector_from_dense(shorter.data, 1, 3, nullptr);
    add_column(*morsel, "shorter", std::move(shorter));
  }
  return g_from_cxx(morsel);
}

PyMethodDef kMethods[] = {
    {"roundtrip", py_roundtrip, METH_O, "cxx_to_morsel(morsel_to_cxx(morsel))"},
    {"record", py_record, METH_O, "(address, other references) of the morsel's record"},
    {"describe", py_describe, METH_O, "the morsel's record as native code sees it"},
    {"native_morsel", py_native_morsel, METH_NOARGS, "a morsel built natively"},
    {"hold", py_hold, METH_O, "keeps a reference to the morsel's record; returns its index"},
    {"describe_held", py_describe_held, METH_O, "describe() of a held record"},
    {"release", py_release, METH_NOARGS, "drops every held record"},
    {"empty_to_morsel", py_empty_to_morsel, METH_NOARGS, "cxx_to_morsel of an empty pointer"},
    {"none_to_cxx", py_none_to_cxx, METH_NOARGS, "morsel_to_cxx(None)"},
    {"broken_to_cxx_capsule", py_broken_to_cxx_capsule, METH_NOARGS,
     "a morsel_to_cxx capsule whose function returns no record and sets no exception"},
    {"malformed_to_morsel", py_malformed_to_morsel, METH_O, "cxx_to_morsel of a bad record"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_roundtrip",
    "Native side of the stand-in morsel tests.",
    -1,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void* capi_function(PyObject* capi, const char* name, const char* signature) {
  PyObject* capsule = PyDict_GetItemString(capi, name);
  if (capsule == nullptr) {
    PyErr_Format(PyExc_ImportError, "halvek.morsels.morsel does not export %s", name);
    return nullptr;
  }
  return PyCapsule_GetPointer(capsule, signature);
}

}  // namespace

PyMODINIT_FUNC PyInit__roundtrip() {
  PyObject* module = PyImport_ImportModule("halvek.morsels.morsel");
  if (module == nullptr) return nullptr;
  PyObject* capi = PyObject_GetAttrString(module, "__pyx_capi__");
  g_morsel_type = PyObject_GetAttrString(module, "Morsel");
  Py_DECREF(module);
  if (capi == nullptr || g_morsel_type == nullptr) {
    Py_XDECREF(capi);
    return nullptr;
  }
  g_to_cxx = reinterpret_cast<ToCxx>(capi_function(capi, "morsel_to_cxx", kToCxxSignature));
  if (g_to_cxx != nullptr) {
    g_from_cxx = reinterpret_cast<FromCxx>(capi_function(capi, "cxx_to_morsel", kFromCxxSignature));
  }
  Py_DECREF(capi);
  if (g_to_cxx == nullptr || g_from_cxx == nullptr) return nullptr;
  return PyModule_Create(&kModule);
}
