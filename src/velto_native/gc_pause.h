// Keeps the cyclic garbage collector from running while one result is being built. A metadata
// dictionary of many row groups is tens of thousands of new containers, each of which counts
// towards the next collection; without the pause the collector would walk the growing result
// (and everything else the caller holds) many times over, though none of it can form a cycle
// before it is returned.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velto_native {

// Use with the interpreter lock held and no Python code run in between: the caller's setting
// comes back exactly as it was, and a collector the caller had disabled is never enabled.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace velto_native
