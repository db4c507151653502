// The stand-in registry's shared state and the call texts that tests read back.
#include "standin/halvek/kernel_registry/registry_state.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace standin {
namespace {

// Distinct bodies so that the kernels keep distinct addresses.
volatile int g_kernel_calls = 0;
void abs_kernel() {
  g_kernel_calls = g_kernel_calls + 1;
}
void add_kernel() {
  g_kernel_calls = g_kernel_calls + 2;
}
void length_kernel() {
  g_kernel_calls = g_kernel_calls + 3;
}

void* kernel_address(void (*fn)()) {
  return reinterpret_cast<void*>(fn);
}

}  // namespace

State& state() {
  // The lambda runs once, on first use. C++ makes this static initialization thread-safe, and the
  // object is never deleted, so nothing depends on destruction order at exit.
  static State* instance = [] {
    auto* built = new State;  // lives as long as the process, like the real registry
    built->add_context = std::make_unique<Context>();
    // ADD's context text matches what kernel_alloc_binary_op_ctx would log for op_code 1 with all
    // other arguments zero, so tests can compare it like allocated ones. The context is owned by
    // add_context, not by contexts, so freeing it only logs the call.
    built->add_context->received = CallText("kernel_alloc_binary_op_ctx")
                                       .integer("op_code", 1)
                                       .integer("left_scale", 0)
                                       .integer("right_scale", 0)
                                       .integer("result_scale", 0)
                                       .integer("result_precision", 0)
                                       .integer("left_unit", 0)
                                       .integer("right_unit", 0)
                                       .integer("safe", 0)
                                       .text();
    built->kernels.emplace("ABS", Kernel{kernel_address(abs_kernel), nullptr});
    built->kernels.emplace("ADD", Kernel{kernel_address(add_kernel), built->add_context.get()});
    built->kernels.emplace("LENGTH", Kernel{kernel_address(length_kernel), nullptr});
    return built;
  }();
  return *instance;
}

// Each field is appended as " key=value". For example, looking up "ABS" logs "opdex_lookup
// name=hex:414253".
void CallText::key(std::string_view key) {
  text_ += ' ';
  text_ += key;
  text_ += '=';
}

CallText& CallText::integer(std::string_view name, int64_t value) {
  key(name);
  text_ += std::to_string(value);
  return *this;
}

CallText& CallText::address(std::string_view name, uint64_t value) {
  key(name);
  text_ += std::to_string(value);
  return *this;
}

CallText& CallText::real(std::string_view name, double value) {
  char buffer[64];
  // %a prints the exact binary value, for example 0.5 as 0x1p-1, so no decimal rounding is
  // involved. 64 bytes is enough for any double in this form.
  std::snprintf(buffer, sizeof buffer, "%a", value);
  key(name);
  text_ += buffer;
  return *this;
}

// The pointer and the length are logged as fields of their own before the contents. Null data
// prints "null" without being read, whatever the size. For example, two bytes 0x0a 0xff under
// "blob" end with " blob=hex:0aff".
CallText& CallText::bytes(std::string_view name, const uint8_t* data, uint64_t size) {
  address(std::string(name) + "_ptr", reinterpret_cast<uintptr_t>(data));
  address(std::string(name) + "_len", size);
  key(name);
  if (data == nullptr) {
    text_ += "null";
    return *this;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  text_ += "hex:";
  for (uint64_t i = 0; i < size; ++i) {
    text_ += kDigits[data[i] >> 4];
    text_ += kDigits[data[i] & 0xf];
  }
  return *this;
}

// Reading stops at the terminator, so an empty name logs "hex:" with no digits.
CallText& CallText::name(std::string_view key_name, const char* text) {
  key(key_name);
  text_ += "hex:";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const char* p = text; *p != '\0'; ++p) {
    auto byte = static_cast<uint8_t>(*p);
    text_ += kDigits[byte >> 4];
    text_ += kDigits[byte & 0xf];
  }
  return *this;
}

// At most capacity-1 bytes are copied, followed by a terminator, and the full length is returned
// so the caller can detect truncation. For example, a 10-character text with capacity 4 writes 3
// characters and '\0' and returns 10. A null out or a capacity of 0 writes nothing.
int64_t copy_out(const std::string& text, char* out, uint64_t capacity) {
  if (out != nullptr && capacity > 0) {
    uint64_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return static_cast<int64_t>(text.size());
}

}  // namespace standin
