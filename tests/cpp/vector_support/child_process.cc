// fork + execve with pipes for both output streams, read until both close.
#include "tests/cpp/vector_support/child_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// Reads one chunk of at most 64 KiB; end of file or any error other than EINTR marks the stream
// closed, while EINTR leaves it open so the next poll retries it.
void append_available(int fd, std::string* to, bool* open) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    to->append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    *open = false;
  }
}

}  // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  std::vector<std::string> env_all = env;
  // Each sanitizer setting of this process is passed on only when the caller's env has no entry of
  // that name, so a caller's "ASAN_OPTIONS=..." replaces the parent's value.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    bool given = false;
    for (const std::string& e : env) given |= e.rfind(std::string(name) + "=", 0) == 0;
    const char* value = std::getenv(name);
    if (!given && value != nullptr) env_all.push_back(std::string(name) + "=" + value);
  }
  // The argv and envp pointers borrow from program, args and env_all, which live until execve has
  // copied them.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env_all) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  ChildResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = fork();
  // The child sends its stdout and stderr into the write ends and closes all four originals, so no
  // spare write end keeps a pipe open; 127 is its exit code when execve fails.
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends too, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  bool out_open = true;
  bool err_open = true;
  // Both pipes are polled together so that a child blocked on a full pipe is not waiting while the
  // parent reads the other one.
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_open && fds[0].revents != 0) append_available(out_pipe[0], &result.out, &out_open);
    if (err_open && fds[1].revents != 0) append_available(err_pipe[0], &result.err, &err_open);
    // A closed stream polls as ready forever; stop watching it.
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signalled child leaves exit_code at -1; a child that exited leaves signal at 0.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Lines outside a block become plain entries; a block's first line becomes one trace entry and
// each line until its matching end line adds a frame. open_block points at entries->back(), which
// stays valid because push_back only runs while no block is open.
bool parse_log(const std::string& err, std::vector<LogEntry>* entries, std::string* problem) {
  static const char* const kKinds[] = {"HALVEK_MALLOC", "HALVEK_FREE"};
  entries->clear();
  std::istringstream lines(err);
  std::string line;
  LogEntry* open_block = nullptr;
  std::string open_end;
  while (std::getline(lines, line)) {
    const char* starts = nullptr;
    const char* ends = nullptr;
    for (const char* kind : kKinds) {
      if (line.rfind(std::string(kind) + " TRACE: ", 0) == 0) starts = kind;
      if (line == std::string("-- end ") + kind + " TRACE --") ends = kind;
    }
    if (open_block != nullptr) {
      if (starts != nullptr) {
        *problem = "trace block inside another one: " + line;
        return false;
      }
      if (ends != nullptr) {
        if (line != open_end) {
          *problem = "trace block closed by the wrong end line: " + line;
          return false;
        }
        open_block = nullptr;
        continue;
      }
      ++open_block->frames;
      open_block->names_helper |= line.find("vector_child") != std::string::npos;
      continue;
    }
    if (ends != nullptr) {
      *problem = "end line without a trace block";
      return false;
    }
    entries->push_back(LogEntry{line, starts != nullptr, 0, false});
    if (starts != nullptr) {
      open_block = &entries->back();
      open_end = std::string("-- end ") + starts + " TRACE --";
    }
  }
  if (open_block != nullptr) {
    *problem = "trace block without its end line: " + open_block->line;
    return false;
  }
  return true;
}

// For "probe: id 1 ptr=0x10 n=3" and key "ptr" this gives "0x10"; a value at the end of the line
// runs to its end, and the leading space keeps "xptr=" from matching.
std::string field(const std::string& line, const std::string& key) {
  std::string marker = " " + key + "=";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return line.substr(at, line.find(' ', at) - at);
}
