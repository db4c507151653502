// Inspection and failure hooks of the stand-in registry, for tests only.
#include "standin/halvek/kernel_registry/test_hooks.h"

using standin::State;

uint64_t standin_call_count(void) {
  State& s = standin::state();
  std::lock_guard lock(s.mutex);
  return s.call_count;
}

int64_t standin_last_call(char* out, uint64_t capacity) {
  State& s = standin::state();
  std::lock_guard lock(s.mutex);
  return standin::copy_out(s.last_call, out, capacity);
}

int64_t standin_describe_context(uint64_t ctx, char* out, uint64_t capacity) {
  State& s = standin::state();
  std::lock_guard lock(s.mutex);
  if (ctx == reinterpret_cast<uintptr_t>(s.add_context.get())) {
    return standin::copy_out(s.add_context->received, out, capacity);
  }
  auto found = s.contexts.find(ctx);
  if (found == s.contexts.end()) return -1;
  return standin::copy_out(found->second->received, out, capacity);
}

uint64_t standin_live_contexts(void) {
  State& s = standin::state();
  std::lock_guard lock(s.mutex);
  return s.contexts.size();
}

void standin_fail_next_allocation(void) {
  State& s = standin::state();
  std::lock_guard lock(s.mutex);
  s.fail_next_allocation = true;
}

void standin_throw_on_next_extraction(int32_t kind, const char* what, standin::BeforeThrow before,
                                      void* before_arg) {
  State& s = standin::state();
  std::lock_guard lock(s.mutex);
  s.throw_kind = static_cast<standin::ThrowKind>(kind);
  s.throw_what = what != nullptr ? what : "";
  s.before_throw = before;
  s.before_throw_arg = before_arg;
}

int64_t standin_last_thrown_what(char* out, uint64_t capacity) {
  State& s = standin::state();
  std::lock_guard lock(s.mutex);
  return standin::copy_out(s.last_thrown_what, out, capacity);
}

bool standin_define_kernel(const char* name, uint64_t fn, uint64_t ctx) {
  State& s = standin::state();
  std::lock_guard lock(s.mutex);
  s.kernels.insert_or_assign(std::string(name), standin::Kernel{reinterpret_cast<void*>(fn),
                                                                reinterpret_cast<void*>(ctx)});
  return true;
}

void standin_disarm(void) {
  State& s = standin::state();
  std::lock_guard lock(s.mutex);
  s.fail_next_allocation = false;
  s.throw_kind = standin::ThrowKind::kNone;
  s.before_throw = nullptr;
  s.before_throw_arg = nullptr;
}
