// The sixteen registry functions that _opdex binds by name. Every call is logged with exactly
// what it received; contexts keep that record so that tests can read it back.
#include "ops/kernels/_opdex/kernel_registry.h"

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "standin/halvek/kernel_registry/registry_state.h"

namespace standin {
namespace {

// A miss leaves garbage in the caller's slots: callers must not read them after a miss.
constexpr uintptr_t kMissMarker = 0xdeadbeefdeadbeefu;

// Contexts are keyed by this integer form of their address, which is also what the call texts
// print. A test can therefore match a logged ctx= value to a key in contexts.
uint64_t address_of(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Every entry point logs, even one that then fails. Only the newest text is kept, and call_count
// tells how many calls came before it.
void record(State& s, const CallText& call) {
  ++s.call_count;
  s.last_call = call.text();
}

// Logs the call and makes its context, unless a test asked for the next allocation to fail.
void* allocate(State& s, const CallText& call, const uint8_t* data = nullptr, uint64_t size = 0) {
  // The call is logged before the failure check, so a forced failure still appears in call_count
  // and last_call. The flag is cleared here, so only one allocation fails per arming.
  record(s, call);
  if (s.fail_next_allocation) {
    s.fail_next_allocation = false;
    return nullptr;
  }
  // The map owns the context. The raw pointer handed out stays valid until kernel_free_context
  // erases its key. The bytes are copied, so the caller may reuse its buffer once this returns.
  auto context = std::make_unique<Context>();
  context->received = call.text();
  if (data != nullptr) context->bytes.assign(data, data + size);
  Context* raw = context.get();
  s.contexts.emplace(address_of(raw), std::move(context));
  return raw;
}

// Allocators that must not throw answer memory exhaustion with null.
template <typename Build>
void* allocate_quietly(Build build) noexcept {
  // Fetching state and taking the lock are inside the try as well. A failure there, or anywhere in
  // build, returns null instead of escaping a noexcept function.
  try {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return build(s);
  } catch (...) {
    return nullptr;
  }
}

class OtherException : public std::exception {
 public:
  explicit OtherException(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// The message is stored under the lock, and the lock is released before the throw, so the
// exception never leaves the mutex held. Callers must already have left their own locked scope, as
// kernel_alloc_extraction_ctx does.
template <typename E>
[[noreturn]] void throw_recorded(State& s, E error) {
  {
    std::lock_guard lock(s.mutex);
    s.last_thrown_what = error.what();
  }
  throw error;
}

// Each kind throws that standard type. Those with a string constructor carry `what`; bad_alloc,
// bad_cast, bad_typeid and bad_array_new_length ignore it and record their own what().
[[noreturn]] void throw_kind(State& s, ThrowKind kind, const std::string& what) {
  switch (kind) {
    case ThrowKind::kBadAlloc:
      throw_recorded(s, std::bad_alloc());
    case ThrowKind::kBadCast:
      throw_recorded(s, std::bad_cast());
    case ThrowKind::kBadTypeid:
      throw_recorded(s, std::bad_typeid());
    case ThrowKind::kDomainError:
      throw_recorded(s, std::domain_error(what));
    case ThrowKind::kInvalidArgument:
      throw_recorded(s, std::invalid_argument(what));
    case ThrowKind::kIosFailure:
      throw_recorded(s, std::ios_base::failure(what));
    case ThrowKind::kOutOfRange:
      throw_recorded(s, std::out_of_range(what));
    case ThrowKind::kOverflowError:
      throw_recorded(s, std::overflow_error(what));
    case ThrowKind::kRangeError:
      throw_recorded(s, std::range_error(what));
    case ThrowKind::kUnderflowError:
      throw_recorded(s, std::underflow_error(what));
    case ThrowKind::kBadArrayNewLength:
      throw_recorded(s, std::bad_array_new_length());
    case ThrowKind::kLogicError:
      throw_recorded(s, std::logic_error(what));
    case ThrowKind::kRuntimeError:
      throw_recorded(s, std::runtime_error(what));
    case ThrowKind::kOtherException:
      throw_recorded(s, OtherException(what));
    // Both cases fall through to throwing an int and clear the recorded message, since an int has
    // no what(). This exercises callers on an exception that is not a std::exception.
    case ThrowKind::kNone:
    case ThrowKind::kNotAnException:
      break;
  }
  {
    std::lock_guard lock(s.mutex);
    s.last_thrown_what.clear();
  }
  throw 42;
}

}  // namespace
}  // namespace standin

using standin::address_of;
using standin::allocate;
using standin::allocate_quietly;
using standin::CallText;
using standin::State;

// On a hit, fn is always written and ctx only when the kernel has one. On a miss, both slots get
// the marker and the result is false. An exception inside, for example while building the log
// text, also gives false.
bool opdex_lookup(const char* name, void** fn, void** ctx) noexcept {
  try {
    State& s = standin::state();
    std::lock_guard lock(s.mutex);
    // The name is logged as hex, so spaces or '=' in it cannot break the text's key=value layout.
    standin::record(s, CallText("opdex_lookup").name("name", name));
    auto found = s.kernels.find(std::string_view(name));
    if (found == s.kernels.end()) {
      *fn = reinterpret_cast<void*>(standin::kMissMarker);
      *ctx = reinterpret_cast<void*>(standin::kMissMarker);
      return false;
    }
    *fn = found->second.fn;
    // A kernel without a context leaves its slot as the caller set it.
    if (found->second.ctx != nullptr) *ctx = found->second.ctx;
    return true;
  } catch (...) {
    return false;
  }
}

bool opdex_register(const char* name, void* fn) noexcept {
  try {
    State& s = standin::state();
    std::lock_guard lock(s.mutex);
    standin::record(s, CallText("opdex_register").name("name", name).address("fn", address_of(fn)));
    // The call is logged before this check, so a rejected empty name still counts as a call.
    if (*name == '\0') return false;  // an empty name could never be looked up
    // Registering a name again replaces its fn and drops any context it had. For example,
    // re-registering "ADD" clears ADD's built-in context, and later lookups leave the caller's ctx
    // slot untouched.
    s.kernels.insert_or_assign(std::string(name), standin::Kernel{fn, nullptr});
    return true;
  } catch (...) {
    return false;
  }
}

void kernel_free_context(void* ctx) noexcept {
  try {
    State& s = standin::state();
    std::lock_guard lock(s.mutex);
    standin::record(s, CallText("kernel_free_context").address("ctx", address_of(ctx)));
    // An address that no allocator made (or one already freed) is only logged.
    s.contexts.erase(address_of(ctx));
  } catch (...) {
  }
}

void* kernel_alloc_cast_timestamp_ctx(int32_t unit) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s, CallText("kernel_alloc_cast_timestamp_ctx").integer("unit", unit));
  });
}

void* kernel_alloc_cast_array_ctx(int32_t element_type, int32_t safe) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s, CallText("kernel_alloc_cast_array_ctx")
                           .integer("element_type", element_type)
                           .integer("safe", safe));
  });
}

void* kernel_alloc_binary_op_ctx(int32_t op_code, int32_t left_scale, int32_t right_scale,
                                 int32_t result_scale, int32_t result_precision, int32_t left_unit,
                                 int32_t right_unit, uint8_t safe) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s, CallText("kernel_alloc_binary_op_ctx")
                           .integer("op_code", op_code)
                           .integer("left_scale", left_scale)
                           .integer("right_scale", right_scale)
                           .integer("result_scale", result_scale)
                           .integer("result_precision", result_precision)
                           .integer("left_unit", left_unit)
                           .integer("right_unit", right_unit)
                           .integer("safe", safe));
  });
}

// This is the only allocator that may throw. When a test has armed throw_kind, the call is logged
// without making a context, and the arming and its hook are cleared so they fire once. The
// exception is thrown only after the lock is released.
void* kernel_alloc_extraction_ctx(int32_t sub_op_code, const uint8_t* nav_ptr, uint64_t nav_len,
                                  int64_t index) {
  State& s = standin::state();
  standin::ThrowKind kind = standin::ThrowKind::kNone;
  std::string what;
  standin::BeforeThrow before = nullptr;
  void* before_arg = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard lock(s.mutex);
    CallText call("kernel_alloc_extraction_ctx");
    call.integer("sub_op_code", sub_op_code).bytes("nav", nav_ptr, nav_len).integer("index", index);
    kind = s.throw_kind;
    if (kind == standin::ThrowKind::kNone) {
      // The nav bytes are copied into the new context, so a test can read back exactly what the
      // caller passed.
      ctx = allocate(s, call, nav_ptr, nav_len);
    } else {
      standin::record(s, call);
      what = s.throw_what;
      before = s.before_throw;
      before_arg = s.before_throw_arg;
      s.throw_kind = standin::ThrowKind::kNone;
      s.before_throw = nullptr;
      s.before_throw_arg = nullptr;
    }
  }
  if (kind == standin::ThrowKind::kNone) return ctx;
  // The hook runs outside the lock and receives the message, so it can call other registry
  // functions, which take the lock, without deadlocking.
  if (before != nullptr) before(before_arg, what.c_str());
  standin::throw_kind(s, kind, what);
}

void* kernel_alloc_in_list_ctx(const uint8_t* p, uint64_t len) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s, CallText("kernel_alloc_in_list_ctx").bytes("blob", p, len), p, len);
  });
}

void* kernel_alloc_like_dfa_ctx(int32_t op_code, int32_t threshold, const uint8_t* p,
                                uint64_t len) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s,
                    CallText("kernel_alloc_like_dfa_ctx")
                        .integer("op_code", op_code)
                        .integer("threshold", threshold)
                        .bytes("blob", p, len),
                    p, len);
  });
}

void* kernel_alloc_like_any_ctx(const uint8_t* p, uint64_t len) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s, CallText("kernel_alloc_like_any_ctx").bytes("blob", p, len), p, len);
  });
}

void* kernel_alloc_substring_ctx(int32_t start, int32_t count, uint8_t has_count) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s, CallText("kernel_alloc_substring_ctx")
                           .integer("start", start)
                           .integer("count", count)
                           .integer("has_count", has_count));
  });
}

void* kernel_alloc_time_bucket_ctx(int64_t magnitude, int32_t unit_kind, uint8_t ts_unit) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s, CallText("kernel_alloc_time_bucket_ctx")
                           .integer("magnitude", magnitude)
                           .integer("unit_kind", unit_kind)
                           .integer("ts_unit", ts_unit));
  });
}

void* kernel_alloc_format_ctx(int32_t ts_unit, const uint8_t* fmt_ptr, uint64_t fmt_len,
                              int32_t safe) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s,
                    CallText("kernel_alloc_format_ctx")
                        .integer("ts_unit", ts_unit)
                        .bytes("fmt", fmt_ptr, fmt_len)
                        .integer("safe", safe),
                    fmt_ptr, fmt_len);
  });
}

void* kernel_alloc_vector_dim_ctx(int32_t dimension) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s, CallText("kernel_alloc_vector_dim_ctx").integer("dimension", dimension));
  });
}

// embed_fn is only logged as a decimal number; it is never called or dereferenced.
void* kernel_alloc_cosine_text_ctx(int32_t dimension, uint64_t embed_fn) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s, CallText("kernel_alloc_cosine_text_ctx")
                           .integer("dimension", dimension)
                           .address("embed_fn", embed_fn));
  });
}

// threshold goes through CallText::real, whose hex-float form lets a test recover the exact
// double.
void* kernel_alloc_match_ctx(int32_t dimension, uint64_t embed_fn, double threshold) noexcept {
  return allocate_quietly([&](State& s) {
    return allocate(s, CallText("kernel_alloc_match_ctx")
                           .integer("dimension", dimension)
                           .address("embed_fn", embed_fn)
                           .real("threshold", threshold));
  });
}
