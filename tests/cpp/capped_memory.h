// Caps a test process's address space a little above what it already uses, so that a large
// allocation fails while everything made so far stays; for a death test's child, whose cap
// ends with it.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velto_test {

// Caps the address space `headroom` bytes above the process's current size; ends the process
// with status 2 when it cannot.
inline void cap_address_space(rlim_t headroom) {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  rlimit cap;
  cap.rlim_cur = cap.rlim_max =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
  if (pages == 0 || setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
}

}  // namespace velto_test
