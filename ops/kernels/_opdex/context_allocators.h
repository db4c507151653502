// The thirteen allocators of kernel parameter contexts; each converts its arguments, makes one
// registry call and returns the context's address.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace opdex {

// Each allocator has the PyCFunctionWithKeywords signature, so opdex_module.cc registers it with
// METH_VARARGS | METH_KEYWORDS. The contexts they return are released again through free_context.
PyObject* alloc_cast_timestamp_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* alloc_cast_array_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* alloc_binary_op_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
// Its registry counterpart, kernel_alloc_extraction_ctx, is the only registry function not
// declared noexcept; it can throw on a malformed path or on lack of memory.
PyObject* alloc_extraction_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* alloc_in_list_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* alloc_like_dfa_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* alloc_like_any_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* alloc_substring_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* alloc_time_bucket_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* alloc_format_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* alloc_vector_dim_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* alloc_cosine_text_ctx(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* alloc_match_ctx(PyObject* module, PyObject* args, PyObject* kwargs);

// Each text becomes the ml_doc of its function in the module's kFunctions table, so it is what
// help() shows for that function.
extern const char kAllocCastTimestampCtxDoc[];
extern const char kAllocCastArrayCtxDoc[];
extern const char kAllocBinaryOpCtxDoc[];
extern const char kAllocExtractionCtxDoc[];
extern const char kAllocInListCtxDoc[];
extern const char kAllocLikeDfaCtxDoc[];
extern const char kAllocLikeAnyCtxDoc[];
extern const char kAllocSubstringCtxDoc[];
extern const char kAllocTimeBucketCtxDoc[];
extern const char kAllocFormatCtxDoc[];
extern const char kAllocVectorDimCtxDoc[];
extern const char kAllocCosineTextCtxDoc[];
extern const char kAllocMatchCtxDoc[];

}  // namespace opdex
