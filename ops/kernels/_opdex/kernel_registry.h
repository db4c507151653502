// The sixteen functions of the vector library's kernel registry that _opdex calls. The module
// links no library for them: the dynamic loader binds them by name when the module is loaded.
#pragma once

#include <cstdint>

extern "C" {

// Lookup, registration and release never throw: nothing translates an exception around them.
bool opdex_lookup(const char* name, void** fn, void** ctx) noexcept;
bool opdex_register(const char* name, void* fn) noexcept;
void kernel_free_context(void* ctx) noexcept;

// Context allocators: each returns the new context, or null when it makes none.
void* kernel_alloc_cast_timestamp_ctx(int32_t unit) noexcept;
void* kernel_alloc_cast_array_ctx(int32_t element_type, int32_t safe) noexcept;
void* kernel_alloc_binary_op_ctx(int32_t op_code, int32_t left_scale, int32_t right_scale,
                                 int32_t result_scale, int32_t result_precision, int32_t left_unit,
                                 int32_t right_unit, uint8_t safe) noexcept;
// The one registry function that may throw (a malformed JSON path, no memory, ...).
void* kernel_alloc_extraction_ctx(int32_t sub_op_code, const uint8_t* nav_ptr, uint64_t nav_len,
                                  int64_t index);
void* kernel_alloc_in_list_ctx(const uint8_t* p, uint64_t len) noexcept;
void* kernel_alloc_like_dfa_ctx(int32_t op_code, int32_t threshold, const uint8_t* p,
                                uint64_t len) noexcept;
void* kernel_alloc_like_any_ctx(const uint8_t* p, uint64_t len) noexcept;
void* kernel_alloc_substring_ctx(int32_t start, int32_t count, uint8_t has_count) noexcept;
void* kernel_alloc_time_bucket_ctx(int64_t magnitude, int32_t unit_kind, uint8_t ts_unit) noexcept;
void* kernel_alloc_format_ctx(int32_t ts_unit, const uint8_t* fmt_ptr, uint64_t fmt_len,
                              int32_t safe) noexcept;
void* kernel_alloc_vector_dim_ctx(int32_t dimension) noexcept;
void* kernel_alloc_cosine_text_ctx(int32_t dimension, uint64_t embed_fn) noexcept;
void* kernel_alloc_match_ctx(int32_t dimension, uint64_t embed_fn, double threshold) noexcept;

}  // extern "C"
