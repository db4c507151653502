// Context allocators: numbers are converted first, in parameter order, then the byte argument;
// nothing reaches the registry when a conversion fails.
#include "ops/kernels/_opdex/context_allocators.h"

#include "ops/kernels/_opdex/arguments.h"
#include "ops/kernels/_opdex/cxx_exceptions.h"
#include "ops/kernels/_opdex/kernel_registry.h"

namespace opdex {
namespace {

// A context whose address cannot reach the caller could never be freed, so it goes back to
// the registry at once and the MemoryError stands.
PyObject* context_to_int(void* ctx) {
  // A null ctx becomes the int 0 and nothing is freed. Only a non-null context whose int could not
  // be made is released.
  PyObject* result = address_to_int(ctx);
  if (result == nullptr && ctx != nullptr) kernel_free_context(ctx);
  return result;
}

// The first three allocators hand back whatever the registry returned, null as 0.
PyObject* address_result(void* ctx) {
  return context_to_int(ctx);
}

PyObject* address_or_none(void* ctx) {
  // These allocators report "no context" as None instead of 0, as their docstrings state.
  if (ctx == nullptr) Py_RETURN_NONE;
  return context_to_int(ctx);
}

// Each names array must hold exactly count entries, because parameter_index reads
// names[0..count-1]. Its order is the positional order and the index into BoundArguments::values.
const char* const kCastTimestampNames[] = {"unit"};
const Parameters kCastTimestamp{"alloc_cast_timestamp_ctx", kCastTimestampNames, 1, 1};

const char* const kCastArrayNames[] = {"element_type", "safe"};
// Both parameters are required, so required == count and a short call gets "takes exactly 2
// positional arguments".
const Parameters kCastArray{"alloc_cast_array_ctx", kCastArrayNames, 2, 2};

const char* const kBinaryOpNames[] = {
    "op_code",          "left_scale", "right_scale", "result_scale",
    "result_precision", "left_unit",  "right_unit",  "safe"};
// Only op_code is required; the seven others default to 0. Names 1..6 must stay in the order of
// the scales_and_units array that alloc_binary_op_ctx fills by index.
const Parameters kBinaryOp{"alloc_binary_op_ctx", kBinaryOpNames, 8, 1};

const char* const kExtractionNames[] = {"sub_op_code", "nav", "index"};
// nav and index are optional; a missing nav is passed as a null pointer and a missing index as 0.
const Parameters kExtraction{"alloc_extraction_ctx", kExtractionNames, 3, 1};

const char* const kInListNames[] = {"blob"};
const Parameters kInList{"alloc_in_list_ctx", kInListNames, 1, 1};

const char* const kLikeDfaNames[] = {"op_code", "threshold", "blob"};
const Parameters kLikeDfa{"alloc_like_dfa_ctx", kLikeDfaNames, 3, 3};

const char* const kLikeAnyNames[] = {"blob"};
const Parameters kLikeAny{"alloc_like_any_ctx", kLikeAnyNames, 1, 1};

const char* const kSubstringNames[] = {"start", "count", "has_count"};
const Parameters kSubstring{"alloc_substring_ctx", kSubstringNames, 3, 3};

const char* const kTimeBucketNames[] = {"magnitude", "unit_kind", "ts_unit"};
const Parameters kTimeBucket{"alloc_time_bucket_ctx", kTimeBucketNames, 3, 3};

const char* const kFormatNames[] = {"ts_unit", "fmt", "safe"};
// fmt is required and safe is optional, even though the allocator converts safe before fmt.
const Parameters kFormat{"alloc_format_ctx", kFormatNames, 3, 2};

const char* const kVectorDimNames[] = {"dimension"};
const Parameters kVectorDim{"alloc_vector_dim_ctx", kVectorDimNames, 1, 1};

const char* const kCosineTextNames[] = {"dimension", "embed_fn"};
const Parameters kCosineText{"alloc_cosine_text_ctx", kCosineTextNames, 2, 2};

const char* const kMatchNames[] = {"dimension", "embed_fn", "threshold"};
const Parameters kMatch{"alloc_match_ctx", kMatchNames, 3, 3};

// An optional parameter that was not given keeps the default already in *out.
bool optional_int32(PyObject* obj, int32_t* out) {
  // A null obj means the parameter was not given: it returns true and leaves *out untouched.
  // Example: a missing left_scale keeps the 0 in scales_and_units.
  return obj == nullptr || to_int32(obj, out);
}

}  // namespace

// Appended to each docstring by literal concatenation and undefined after the last one.
#define OPDEX_FREE_WITH " The caller must free it through free_context() when done."

// The first line, ended by "\n--\n\n", is the text signature the interpreter exposes for
// introspection. Its parameter names and defaults should match the Parameters table of the same
// function.
const char kAllocCastTimestampCtxDoc[] =
    "alloc_cast_timestamp_ctx($module, /, unit)\n--\n\n"
    "Allocate the context of the cast INT64 -> TIMESTAMP with a unit parameter.\n\n"
    "unit: 0 none, 1 ns, 2 us, 3 ms, 4 s, 5 days.\n\n"
    "Returns an opaque integer pointer to a cast_timestamp_ctx struct (0 when none was "
    "made)." OPDEX_FREE_WITH;

const char kAllocCastArrayCtxDoc[] =
    "alloc_cast_array_ctx($module, /, element_type, safe)\n--\n\n"
    "Allocate the context of CAST(json_text AS ARRAY<element_type>).\n\n"
    "element_type: the HalvekType tag of the declared element type (a physical type code).\n"
    "safe: 1 for TRY_CAST (a bad row becomes NULL), 0 for a plain cast (it raises).\n\n"
    "Returns an opaque integer pointer to a cast_array_ctx struct (0 when none was "
    "made)." OPDEX_FREE_WITH;

const char kAllocBinaryOpCtxDoc[] =
    "alloc_binary_op_ctx($module, /, op_code, left_scale=0, right_scale=0, result_scale=0, "
    "result_precision=0, left_unit=0, right_unit=0, safe=0)\n--\n\n"
    "Allocate the context of a binary operation with dispatch on op_code.\n\n"
    "op_code: a BCBinaryOpCode (BOP_PLUS 1, BOP_MINUS 2, ...).\n"
    "left_scale, right_scale, result_scale: DECIMAL and DECIMAL128 scales, 0 otherwise.\n"
    "result_precision: the DECIMAL and DECIMAL128 result precision (a descriptor), 0\n"
    "otherwise.\n"
    "left_unit, right_unit: the TimestampUnit (0 s, 1 ms, 2 us, 3 ns) of TIMESTAMP and TIME\n"
    "operands, 0 otherwise (a date32 operand ignores it).\n"
    "safe: for CAST only, 1 for TRY_CAST (a row that cannot be converted becomes NULL) and 0\n"
    "for a plain cast (it raises); always 0 for binary operators. Only its low 8 bits are "
    "passed.\n\n"
    "Returns an opaque integer pointer to a binary_op_ctx struct (0 when none was "
    "made)." OPDEX_FREE_WITH;

const char kAllocExtractionCtxDoc[] =
    "alloc_extraction_ctx($module, /, sub_op_code, nav=None, index=0)\n--\n\n"
    "Allocate the context of an extraction operation with dispatch on sub_op_code.\n\n"
    "Everything the extraction kernels need is bound in the context, so the kernel's key\n"
    "operand is ignored and BC_EXTRACTION pops exactly one vector.\n\n"
    "sub_op_code: a BCExtractionOpCode (BC_EXTR_MAP_STRING 1, ...).\n"
    "nav: the raw path or key bytes, or None; for the JSON sub-operations the registry turns\n"
    "it into an RFC 6901 JSON pointer once per bind, not once per morsel.\n"
    "index: the subscript for the MAP_* sub-operations.\n\n"
    "A malformed JSON path raises ValueError.\n\n"
    "Returns an opaque integer pointer to an extraction_ctx struct, or None when none was "
    "made." OPDEX_FREE_WITH;

const char kAllocInListCtxDoc[] =
    "alloc_in_list_ctx($module, /, blob)\n--\n\n"
    "Allocate the context of the IN-list membership kernel halvek_in_list.\n\n"
    "blob: header (u32 count, u8 kind, u8 negate, u16 pad) and payload built in advance:\n"
    "kind 0 holds count int64 values sorted ascending, kind 1 count entries of a u32 length\n"
    "followed by that many bytes.\n\n"
    "Returns an opaque integer pointer to an in_list_ctx struct, or None when none was "
    "made." OPDEX_FREE_WITH;

const char kAllocLikeDfaCtxDoc[] =
    "alloc_like_dfa_ctx($module, /, op_code, threshold, blob)\n--\n\n"
    "Allocate the context of the length-adaptive LIKE kernel halvek_like_adaptive.\n\n"
    "op_code: bit 0 negate, bit 1 ci (case-insensitive).\n"
    "threshold: the average string length in bytes below which the kernel walks the DFA\n"
    "instead of the glob matcher.\n"
    "blob: a LIKE-DFA blob made by compile_like_dfa, verified equivalent to the glob.\n\n"
    "Returns an opaque integer context pointer, or None when none was made." OPDEX_FREE_WITH;

const char kAllocLikeAnyCtxDoc[] =
    "alloc_like_any_ctx($module, /, blob)\n--\n\n"
    "Allocate the context of the LIKE ANY and ILIKE ANY kernel halvek_like_any.\n\n"
    "blob: the matcher blob made by tervane.compiled.vector_ops.compile_like_any (the\n"
    "patterns bucketed into exact, prefix, suffix, contains-AC and residual, with ci and\n"
    "negate in its flags). The registry copies it behind a u32 length prefix so that the\n"
    "kernel can bound its parse.\n\n"
    "Returns an opaque integer context pointer, or None when none was made." OPDEX_FREE_WITH;

const char kAllocSubstringCtxDoc[] =
    "alloc_substring_ctx($module, /, start, count, has_count)\n--\n\n"
    "Allocate the context of the SUBSTRING kernel halvek_substring.\n\n"
    "start: the 1-based start position (SQL), made 0-based in the kernel.\n"
    "count: the substring length, ignored when has_count is 0.\n"
    "has_count: 1 when a length was supplied, else 0 (the substring runs to the end). Only\n"
    "its low 8 bits are passed.\n\n"
    "Returns an opaque integer context pointer, or None when none was made." OPDEX_FREE_WITH;

const char kAllocTimeBucketCtxDoc[] =
    "alloc_time_bucket_ctx($module, /, magnitude, unit_kind, ts_unit)\n--\n\n"
    "Allocate the context of the TIME_BUCKET kernel halvek_time_bucket.\n\n"
    "magnitude: the bind-time TIME_BUCKET magnitude literal (5 for '5 minutes').\n"
    "unit_kind: 1 second, 2 minute, 3 hour, 4 day, 5 week, 6 month, 7 quarter, 8 year.\n"
    "ts_unit: the TimestampUnit (0 s, 1 ms, 2 us, 3 ns) of a TIMESTAMP64 date operand;\n"
    "ignored for DATE32 (the kernel works in microseconds). Only its low 8 bits are passed.\n\n"
    "Returns an opaque integer context pointer, or None when none was made." OPDEX_FREE_WITH;

const char kAllocFormatCtxDoc[] =
    "alloc_format_ctx($module, /, ts_unit, fmt, safe=0)\n--\n\n"
    "Allocate the context of the FORMAT_TIMESTAMP kernel halvek_date_format.\n\n"
    "ts_unit: the TimestampUnit (0 s, 1 ms, 2 us, 3 ns) of the date operand; DATE32\n"
    "operands pass 2, which the kernel ignores.\n"
    "fmt: the bind-time pattern literal, UTF-8 encoded bytes.\n"
    "safe: for CAST only, 1 for TRY_CAST (an unparseable row becomes NULL).\n\n"
    "Returns an opaque integer context pointer, or None when none was made." OPDEX_FREE_WITH;

const char kAllocVectorDimCtxDoc[] =
    "alloc_vector_dim_ctx($module, /, dimension)\n--\n\n"
    "Allocate the context of the fp16 cosine kernels.\n\n"
    "dimension: the VECTOR width of both operands, read off the bind-time LogicalType; the\n"
    "physical HalvekVector carries no width, so the kernel cannot recover it.\n\n"
    "Returns an opaque integer context pointer, or None when none was made." OPDEX_FREE_WITH;

const char kAllocCosineTextCtxDoc[] =
    "alloc_cosine_text_ctx($module, /, dimension, embed_fn)\n--\n\n"
    "Allocate the context of the TEXT overloads of cosine similarity.\n\n"
    "dimension: the width of the active EMBED capability.\n"
    "embed_fn: the address of the resolved halvek_embed kernel. The text overloads hand both\n"
    "operands to it instead of embedding them themselves, so COSINE_SIMILARITY(a, b) and\n"
    "COSINE_SIMILARITY(EMBED(a), EMBED(b)) cannot drift apart when a capability replaces the\n"
    "core embedder.\n\n"
    "Returns an opaque integer context pointer, or None when none was made." OPDEX_FREE_WITH;

const char kAllocMatchCtxDoc[] =
    "alloc_match_ctx($module, /, dimension, embed_fn, threshold)\n--\n\n"
    "Allocate the context of MATCH (col) AGAINST (str).\n\n"
    "dimension: the width of the active EMBED capability.\n"
    "embed_fn: the address of the resolved halvek_embed kernel, the same delegation as the\n"
    "text cosine overloads, so MATCH and COSINE_SIMILARITY cannot embed differently.\n"
    "threshold: the similarity at or above which a row matches, resolved at bind time from\n"
    "the session variable match_threshold.\n\n"
    "Returns an opaque integer context pointer, or None when none was made." OPDEX_FREE_WITH;

#undef OPDEX_FREE_WITH

// Each allocator first binds, then converts, then calls the registry. BoundArguments releases the
// bound references on every return path, including early failures.
PyObject* alloc_cast_timestamp_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<1> bound;
  if (!bind_arguments(kCastTimestamp, args, kwargs, bound)) return nullptr;
  int32_t unit = 0;
  if (!to_int32(bound.values[0], &unit)) return nullptr;
  // A null context from the registry is returned as the int 0.
  return address_result(kernel_alloc_cast_timestamp_ctx(unit));
}

PyObject* alloc_cast_array_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<2> bound;
  if (!bind_arguments(kCastArray, args, kwargs, bound)) return nullptr;
  int32_t element_type = 0;
  int32_t safe = 0;
  // The || chain stops at the first failure, so a bad element_type leaves safe unconverted and its
  // error is the one reported.
  if (!to_int32(bound.values[0], &element_type) || !to_int32(bound.values[1], &safe)) {
    return nullptr;
  }
  return address_result(kernel_alloc_cast_array_ctx(element_type, safe));
}

PyObject* alloc_binary_op_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<8> bound;
  if (!bind_arguments(kBinaryOp, args, kwargs, bound)) return nullptr;
  int32_t op_code = 0;
  // Zeroed so that any parameter not given is passed as 0.
  int32_t scales_and_units[6] = {};  // left_scale .. right_unit
  uint8_t safe = 0;
  if (!to_int32(bound.values[0], &op_code)) return nullptr;
  for (int i = 0; i < 6; ++i) {
    // values[i + 1] pairs with names[i + 1]. Example: right_unit is values[6] and lands in
    // scales_and_units[5].
    if (!optional_int32(bound.values[i + 1], &scales_and_units[i])) return nullptr;
  }
  // safe keeps only its low byte: safe=257 is passed as 1, and 2**31 raises OverflowError. When
  // not given it stays 0.
  if (bound.values[7] != nullptr && !to_low_byte(bound.values[7], &safe)) return nullptr;
  return address_result(kernel_alloc_binary_op_ctx(
      op_code, scales_and_units[0], scales_and_units[1], scales_and_units[2], scales_and_units[3],
      scales_and_units[4], scales_and_units[5], safe));
}

PyObject* alloc_extraction_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<3> bound;
  if (!bind_arguments(kExtraction, args, kwargs, bound)) return nullptr;
  int32_t sub_op_code = 0;
  int64_t index = 0;
  LentBytes nav;
  // Numbers are converted first: sub_op_code, then index, and only then the nav bytes, even though
  // nav comes before index in the parameter list.
  if (!to_int32(bound.values[0], &sub_op_code)) return nullptr;
  if (bound.values[2] != nullptr && !to_int64(bound.values[2], &index)) return nullptr;
  // A missing or None nav reaches the registry as a null pointer with size 0. An empty bytes
  // object gives a non-null pointer with size 0, so the registry can tell the two apart.
  if (bound.values[1] != nullptr &&
      !lend_bytes(bound.values[1], "nav", NoneBytes::kNullPointer, &nav)) {
    return nullptr;
  }
  void* ctx = nullptr;
  // A C++ exception from the registry is caught here and turned into the pending Python error by
  // set_error_from_current_exception, so no exception leaves this function.
  try {
    ctx = kernel_alloc_extraction_ctx(sub_op_code, nav.data, nav.size, index);
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
  // A null context becomes None here, unlike the 0 returned by the first three allocators.
  return address_or_none(ctx);
}

PyObject* alloc_in_list_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<1> bound;
  if (!bind_arguments(kInList, args, kwargs, bound)) return nullptr;
  LentBytes blob;
  // blob is required and None is refused with "expected bytes, NoneType found"; its buffer is lent
  // only for this call.
  if (!lend_bytes(bound.values[0], "blob", NoneBytes::kRefused, &blob)) return nullptr;
  return address_or_none(kernel_alloc_in_list_ctx(blob.data, blob.size));
}

PyObject* alloc_like_dfa_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<3> bound;
  if (!bind_arguments(kLikeDfa, args, kwargs, bound)) return nullptr;
  int32_t op_code = 0;
  int32_t threshold = 0;
  LentBytes blob;
  // op_code, threshold and then blob, so a bad number is reported before any byte check.
  if (!to_int32(bound.values[0], &op_code) || !to_int32(bound.values[1], &threshold) ||
      !lend_bytes(bound.values[2], "blob", NoneBytes::kRefused, &blob)) {
    return nullptr;
  }
  return address_or_none(kernel_alloc_like_dfa_ctx(op_code, threshold, blob.data, blob.size));
}

PyObject* alloc_like_any_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<1> bound;
  if (!bind_arguments(kLikeAny, args, kwargs, bound)) return nullptr;
  LentBytes blob;
  if (!lend_bytes(bound.values[0], "blob", NoneBytes::kRefused, &blob)) return nullptr;
  return address_or_none(kernel_alloc_like_any_ctx(blob.data, blob.size));
}

PyObject* alloc_substring_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<3> bound;
  if (!bind_arguments(kSubstring, args, kwargs, bound)) return nullptr;
  int32_t start = 0;
  int32_t count = 0;
  uint8_t has_count = 0;
  // has_count keeps only its low byte. Example: has_count=256 is passed as 0, so the substring
  // runs to the end.
  if (!to_int32(bound.values[0], &start) || !to_int32(bound.values[1], &count) ||
      !to_low_byte(bound.values[2], &has_count)) {
    return nullptr;
  }
  return address_or_none(kernel_alloc_substring_ctx(start, count, has_count));
}

PyObject* alloc_time_bucket_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<3> bound;
  if (!bind_arguments(kTimeBucket, args, kwargs, bound)) return nullptr;
  int64_t magnitude = 0;
  int32_t unit_kind = 0;
  uint8_t ts_unit = 0;
  // magnitude takes the full int64 range, unit_kind must fit in int32, and ts_unit keeps only its
  // low byte.
  if (!to_int64(bound.values[0], &magnitude) || !to_int32(bound.values[1], &unit_kind) ||
      !to_low_byte(bound.values[2], &ts_unit)) {
    return nullptr;
  }
  return address_or_none(kernel_alloc_time_bucket_ctx(magnitude, unit_kind, ts_unit));
}

PyObject* alloc_format_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<3> bound;
  if (!bind_arguments(kFormat, args, kwargs, bound)) return nullptr;
  int32_t ts_unit = 0;
  int32_t safe = 0;
  LentBytes fmt;
  // ts_unit and the optional safe (default 0) are converted before fmt, following the
  // numbers-first order.
  if (!to_int32(bound.values[0], &ts_unit) || !optional_int32(bound.values[2], &safe) ||
      !lend_bytes(bound.values[1], "fmt", NoneBytes::kRefused, &fmt)) {
    return nullptr;
  }
  return address_or_none(kernel_alloc_format_ctx(ts_unit, fmt.data, fmt.size, safe));
}

PyObject* alloc_vector_dim_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<1> bound;
  if (!bind_arguments(kVectorDim, args, kwargs, bound)) return nullptr;
  int32_t dimension = 0;
  if (!to_int32(bound.values[0], &dimension)) return nullptr;
  return address_or_none(kernel_alloc_vector_dim_ctx(dimension));
}

PyObject* alloc_cosine_text_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<2> bound;
  if (!bind_arguments(kCosineText, args, kwargs, bound)) return nullptr;
  int32_t dimension = 0;
  uint64_t embed_fn = 0;
  // embed_fn must be a non-negative int up to 2**64-1, such as an address from address_to_int; a
  // negative value raises OverflowError.
  if (!to_int32(bound.values[0], &dimension) || !to_uint64(bound.values[1], &embed_fn)) {
    return nullptr;
  }
  return address_or_none(kernel_alloc_cosine_text_ctx(dimension, embed_fn));
}

PyObject* alloc_match_ctx(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments<3> bound;
  if (!bind_arguments(kMatch, args, kwargs, bound)) return nullptr;
  int32_t dimension = 0;
  uint64_t embed_fn = 0;
  double threshold = 0.0;
  // threshold takes any object PyFloat_AsDouble accepts, so a plain int such as 1 arrives as 1.0.
  if (!to_int32(bound.values[0], &dimension) || !to_uint64(bound.values[1], &embed_fn) ||
      !to_double(bound.values[2], &threshold)) {
    return nullptr;
  }
  return address_or_none(kernel_alloc_match_ctx(dimension, embed_fn, threshold));
}

}  // namespace opdex
