// Runs a helper program in a child process with an environment of the test's choosing and
// splits what it wrote on standard error into probe lines and allocation-trace blocks.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ChildResult {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  std::string out;
  std::string err;
};

// fork + execve of `program` with `args` and exactly `env` ("NAME=value"), plus the
// sanitizer settings of this process so that a sanitized child runs as its parent does.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env);

// One line of the helper's standard error, or one whole trace block (its first line, with the
// number of backtrace frames between it and its end line).
struct LogEntry {
  std::string line;
  bool trace = false;
  int frames = 0;
  bool names_helper = false;  // a frame names the helper program
};

// Fails (returns false with a reason) on a trace block without its end line, a block inside
// another one, or an end line without a block.
bool parse_log(const std::string& err, std::vector<LogEntry>* entries, std::string* problem);

// The value of `key=` in a probe line ("probe: id 1 ptr=0x55... n=3"), or "" when absent.
std::string field(const std::string& line, const std::string& key);
