// The stand-in registry's state: its name table, its live contexts, a log of the last call and
// the hooks that tests arm. One mutex guards all of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct Kernel {
  void* fn = nullptr;
  void* ctx = nullptr;
};

// What one context received, kept as the text of the call that made it, plus its own copy of
// any lent bytes.
struct Context {
  std::string received;
  std::vector<uint8_t> bytes;
};

// The exception that the next extraction allocation throws; kNone when disarmed.
enum class ThrowKind : int32_t {
  kNone = 0,
  kBadAlloc = 1,
  kBadCast = 2,
  kBadTypeid = 3,
  kDomainError = 4,
  kInvalidArgument = 5,
  kIosFailure = 6,
  kOutOfRange = 7,
  kOverflowError = 8,
  kRangeError = 9,
  kUnderflowError = 10,
  kBadArrayNewLength = 11,
  kLogicError = 12,
  kRuntimeError = 13,
  kOtherException = 14,
  kNotAnException = 15,
};

using BeforeThrow = void (*)(void*, const char*);

struct State {
  std::mutex mutex;
  std::map<std::string, Kernel, std::less<>> kernels;
  std::map<uint64_t, std::unique_ptr<Context>> contexts;
  std::unique_ptr<Context> add_context;  // built-in, never released
  uint64_t call_count = 0;
  std::string last_call;
  bool fail_next_allocation = false;
  ThrowKind throw_kind = ThrowKind::kNone;
  std::string throw_what;
  BeforeThrow before_throw = nullptr;
  void* before_throw_arg = nullptr;
  std::string last_thrown_what;
};

// Built on first use with the built-in kernels "ABS" and "LENGTH" (no context) and "ADD"
// (with one): the kernels that the module's documentation names as examples.
State& state();

// "<symbol> key=value ...": integers in decimal, doubles in hexadecimal floating point, bytes
// and names as hex:<digits> (or null for a null pointer) with their pointer and length.
class CallText {
 public:
  explicit CallText(std::string_view symbol) : text_(symbol) {}
  CallText& integer(std::string_view key, int64_t value);
  CallText& address(std::string_view key, uint64_t value);
  CallText& real(std::string_view key, double value);
  CallText& bytes(std::string_view key, const uint8_t* data, uint64_t size);
  CallText& name(std::string_view key, const char* text);
  const std::string& text() const { return text_; }

 private:
  void key(std::string_view key);
  std::string text_;
};

// Copies `text` into a caller's buffer the way snprintf does; returns its full length.
int64_t copy_out(const std::string& text, char* out, uint64_t capacity);

}  // namespace standin
