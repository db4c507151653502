// The command line of a benchmark or crafting program: `--help` (or `-h`) prints the usage on
// standard output and exits 0; a bad argument prints what is wrong, then the usage, on standard
// error and exits 2, before the program does any work.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench_cli {

struct Cli {
  const char* program;
  const char* usage;  // what --help prints, ending in a newline

  // Exits 0 with the usage when any argument asks for it.
  void answer_help(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
        std::fputs(usage, stdout);
        std::exit(0);
      }
    }
  }

  [[noreturn]] __attribute__((format(printf, 2, 3))) void refuse(const char* format, ...) const {
    std::fprintf(stderr, "%s: ", program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n\n%s", usage);
    std::exit(2);
  }

  // Refuses a command line of fewer than `least` or more than `most` arguments.
  void count_between(int argc, int least, int most) const {
    const int given = argc - 1;
    const char* s = given == 1 ? "" : "s";
    if (given < least) refuse("%d argument%s given, at least %d needed", given, s, least);
    if (given > most) refuse("%d argument%s given, at most %d taken", given, s, most);
  }

  // `text` as an integer from `least` to `most` in `base` (digits only, no sign), else refused
  // with `name` in the message.
  uint64_t number(const char* name, const char* text, uint64_t least, uint64_t most,
                  int base = 10) const {
    char* end = nullptr;
    errno = 0;
    const bool digits = base == 16 ? std::isxdigit(static_cast<unsigned char>(text[0])) != 0
                                   : std::isdigit(static_cast<unsigned char>(text[0])) != 0;
    const unsigned long long value = digits ? std::strtoull(text, &end, base) : 0;
    if (!digits || *end != '\0' || errno == ERANGE || value < least || value > most) {
      refuse(base == 16 ? "%s must be a hexadecimal integer from %llx to %llx, not '%s'"
                        : "%s must be an integer from %llu to %llu, not '%s'",
             name, static_cast<unsigned long long>(least), static_cast<unsigned long long>(most),
             text);
    }
    return value;
  }
};

}  // namespace bench_cli
