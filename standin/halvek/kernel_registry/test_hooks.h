// Functions that tests call through ctypes to read back what the stand-in registry received
// and to make it fail: an allocator returning null, the extraction allocator throwing.
#pragma once

#include <cstdint>

#include "standin/halvek/kernel_registry/registry_state.h"

extern "C" {

// Number of registry calls so far, and the text of the last one ("<symbol> key=value ...").
uint64_t standin_call_count(void);
int64_t standin_last_call(char* out, uint64_t capacity);

// The text of the call that made a live context (or of a built-in one); -1 for any other
// address.
int64_t standin_describe_context(uint64_t ctx, char* out, uint64_t capacity);
uint64_t standin_live_contexts(void);

// The next context allocation returns null.
void standin_fail_next_allocation(void);

// The next extraction allocation throws an exception of `kind` (a standin::ThrowKind) built
// from `what`; `before`, when not null, is called as before(before_arg, what) just before.
void standin_throw_on_next_extraction(int32_t kind, const char* what, standin::BeforeThrow before,
                                      void* before_arg);
// The what() text of the last exception thrown.
int64_t standin_last_thrown_what(char* out, uint64_t capacity);

// Puts a kernel with arbitrary addresses into the name table.
bool standin_define_kernel(const char* name, uint64_t fn, uint64_t ctx);

// Disarms every failure that has been asked for and not yet happened.
void standin_disarm(void);

}  // extern "C"
