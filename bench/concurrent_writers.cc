// What velto::write_file gives writers that run at once: several threads writing one target
// (how each writer's call ended, and whether a watcher ever saw the target hold anything but
// one writer's whole image), and threads writing separate targets in one directory (how long
// a round of them takes). Prints figures; not a test.
//
//   concurrent_writers same DIR [writers=3] [rounds=20] [mib=8]
//   concurrent_writers apart DIR [threads=8] [rounds=40] [kib=256] [repeats=5]
//   concurrent_writers leftover DIR [index=0]
//
// leftover kills a writer of DIR/apart-INDEX.velto in the middle of its write, leaving its
// temporary file as a killed writer leaves it, so that apart can be timed with a bystander
// holding a lock on that file (or on DIR).
//
// The linker routes the library's rename through the wrapper below, which renames under a
// mutex of its own and then reads the target back: since every rename onto the target in this
// process goes through it, what it reads is exactly what that writer's rename put in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/cli.h"
#include "format/write/file_io.h"

namespace {

std::mutex g_rename_mutex;
thread_local const std::vector<uint8_t>* t_image = nullptr;  // this thread's image
thread_local int t_renamed_own = -1;  // after a rename: 1 its own whole image, 0 something else
thread_local int t_writer = -1;
std::vector<int> g_rename_order;  // the writers whose renames onto the target succeeded, in order

// Whether the file open at `fd` holds exactly `image`.
bool holds(int fd, const std::vector<uint8_t>& image) {
  std::vector<uint8_t> seen(image.size() + 1);
  size_t got = 0;
  for (ssize_t n;
       (n = ::pread(fd, seen.data() + got, seen.size() - got, static_cast<off_t>(got))) > 0;) {
    got += static_cast<size_t>(n);
    if (got == seen.size()) break;
  }
  return got == image.size() && std::memcmp(seen.data(), image.data(), got) == 0;
}

bool file_holds(const char* path, const std::vector<uint8_t>& image) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool same = holds(fd, image);
  ::close(fd);
  return same;
}

}  // namespace

extern "C" int __real_rename(const char* from, const char* to);

extern "C" int __wrap_rename(const char* from, const char* to) {
  std::lock_guard<std::mutex> hold(g_rename_mutex);
  const int rc = __real_rename(from, to);
  const int saved = errno;
  if (rc == 0 && t_image != nullptr) {
    t_renamed_own = file_holds(to, *t_image) ? 1 : 0;
    g_rename_order.push_back(t_writer);
  }
  errno = saved;
  return rc;
}

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + (i >> 12) * 7 + i);
  return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string load() {
  char text[128] = "?";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof(text), f) == nullptr) std::strcpy(text, "?");
    std::fclose(f);
  }
  std::string s(text);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Which image the target holds whole, by its size first; -1 for none (torn, or unreadable).
int whole_image_at(const std::string& target, const std::vector<std::vector<uint8_t>>& images) {
  // One descriptor for the size and the bytes: a rename between a stat of the name and an open
  // would pair one file's size with another's bytes.
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  int found = -1;
  if (::fstat(fd, &info) == 0) {
    for (size_t i = 0; i < images.size(); ++i) {
      if (static_cast<size_t>(info.st_size) == images[i].size()) {
        if (holds(fd, images[i])) found = static_cast<int>(i);
        break;
      }
    }
  }
  ::close(fd);
  return found;
}

int same_target(const std::string& dir, int writers, int rounds, size_t mib) {
  const std::string target = dir + "/same.velto";
  // Image 0 is what the target holds before the first round; writer i writes image i + 1.
  std::vector<std::vector<uint8_t>> images;
  for (int i = 0; i <= writers; ++i) {
    images.push_back(pattern((mib << 20) + static_cast<size_t>(i) * (size_t{1} << 20) + 17 * i,
                             static_cast<uint8_t>(i * 40 + 1)));
  }
  ::unlink((target + velto::kPartialSuffix).c_str());
  if (!velto::write_file(target, images[0]).ok()) {
    std::fprintf(stderr, "cannot write %s\n", target.c_str());
    return 1;
  }

  long ok_own = 0, ok_other = 0, failed = 0, torn_rounds = 0, torn_looks = 0, looks = 0;
  long end_failed_image = 0, end_not_last = 0, end_unreadable = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    std::vector<velto::Status> status(static_cast<size_t>(writers));
    std::vector<int> renamed_own(static_cast<size_t>(writers), -1);
    g_rename_order.clear();
    std::barrier go(writers);
    std::atomic<int> running{writers};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        t_image = &images[static_cast<size_t>(w) + 1];
        t_renamed_own = -1;
        t_writer = w;
        go.arrive_and_wait();
        status[static_cast<size_t>(w)] = velto::write_file(target, *t_image);
        renamed_own[static_cast<size_t>(w)] = t_renamed_own;
        running.fetch_sub(1);
      });
    }
    long torn_here = 0;
    while (running.load() > 0) {
      ++looks;
      if (whole_image_at(target, images) < 0) ++torn_here;
    }
    for (std::thread& t : threads) t.join();
    torn_looks += torn_here;
    if (torn_here > 0) ++torn_rounds;
    for (int w = 0; w < writers; ++w) {
      const velto::Status& s = status[static_cast<size_t>(w)];
      if (!s.ok()) {
        ++failed;
        if (round == 0) std::printf("  round 0, writer %d: %s\n", w, s.message.c_str());
      } else if (renamed_own[static_cast<size_t>(w)] == 1) {
        ++ok_own;
      } else {
        ++ok_other;
      }
    }
    const int held = whole_image_at(target, images);
    if (held < 0) {
      ++end_unreadable;
    } else if (held > 0 && !status[static_cast<size_t>(held) - 1].ok()) {
      ++end_failed_image;
    } else if (held > 0 && (g_rename_order.empty() || held - 1 != g_rename_order.back())) {
      ++end_not_last;
    }
  }
  const double took = seconds_since(start);
  struct stat leftover;
  const bool partial_left = ::lstat((target + velto::kPartialSuffix).c_str(), &leftover) == 0;
  std::printf("one target, %d writers (threads), images of %zu to %zu MiB, load %s\n", writers,
              mib + 1, mib + static_cast<size_t>(writers), load().c_str());
  std::printf(
      "| rounds | success, own image renamed into place | success, another image "
      "renamed | failures | rounds the watcher saw a torn target (looks) | rounds "
      "ending with a failed writer's image | rounds ending torn |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::printf("| %d | %ld | %ld | %ld | %ld (%ld of %ld) | %ld | %ld |\n", rounds, ok_own, ok_other,
              failed, torn_rounds, torn_looks, looks, end_failed_image, end_unreadable);
  std::printf(
      "rounds ending with another image than that of the last rename: %ld; "
      "temporary file left: %s; %.2f s\n",
      end_not_last, partial_left ? "yes" : "no", took);
  ::unlink(target.c_str());
  ::unlink((target + velto::kPartialSuffix).c_str());
  return 0;
}

int apart(const std::string& dir, int threads_n, int rounds, size_t kib, int repeats) {
  std::vector<std::vector<uint8_t>> images;
  for (int t = 0; t < threads_n; ++t) {
    images.push_back(pattern(kib << 10, static_cast<uint8_t>(t)));
  }
  std::vector<double> best(2, 1e30);  // 0: one thread alone, 1: all threads at once
  long failures = 0;
  for (int rep = 0; rep < repeats; ++rep) {
    for (int mode = 0; mode < 2; ++mode) {
      const int n = mode == 0 ? 1 : threads_n;
      std::barrier go(n + 1);
      std::vector<std::thread> threads;
      std::atomic<long> failed{0};
      for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
          const std::string target = dir + "/apart-" + std::to_string(t) + ".velto";
          go.arrive_and_wait();  // every thread is ready
          go.arrive_and_wait();  // the clock runs
          for (int r = 0; r < rounds; ++r) {
            if (!velto::write_file(target, images[static_cast<size_t>(t)]).ok()) ++failed;
          }
          go.arrive_and_wait();
        });
      }
      // The clock starts before the threads are let go: taken after, it could start late on a
      // busy machine, when this thread is not run again until the others have written.
      go.arrive_and_wait();
      const auto start = std::chrono::steady_clock::now();
      go.arrive_and_wait();
      go.arrive_and_wait();
      const double took = seconds_since(start);
      for (std::thread& t : threads) t.join();
      failures += failed.load();
      best[static_cast<size_t>(mode)] = std::min(best[static_cast<size_t>(mode)], took);
    }
  }
  for (int t = 0; t < threads_n; ++t) {
    ::unlink((dir + "/apart-" + std::to_string(t) + ".velto").c_str());
  }
  std::printf(
      "separate targets in one directory, %d writes of %zu KiB each per thread, best of "
      "%d, load %s\n",
      rounds, kib, repeats, load().c_str());
  std::printf("| | ms per write | writes per second in all |\n|---|---|---|\n");
  std::printf("| 1 thread | %.3f | %.0f |\n", best[0] * 1e3 / rounds, rounds / best[0]);
  std::printf("| %d threads | %.3f | %.0f |\n", threads_n, best[1] * 1e3 / rounds,
              threads_n * rounds / best[1]);
  std::printf("failures: %ld\n", failures);
  return 0;
}

int leftover(const std::string& dir, int index) {
  const std::string target = dir + "/apart-" + std::to_string(index) + ".velto";
  const std::string temp = target + velto::kPartialSuffix;
  ::unlink(temp.c_str());
  const std::vector<uint8_t> image = pattern(size_t{512} << 20, 1);
  const pid_t child = ::fork();
  if (child == 0) _exit(velto::write_file(target, image).ok() ? 0 : 1);
  struct stat info;
  for (int i = 0; i < 100000 && !(::lstat(temp.c_str(), &info) == 0 && info.st_size > 0); ++i) {
    ::usleep(100);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (::lstat(temp.c_str(), &info) != 0) {
    std::fprintf(stderr, "the writer finished before it was killed\n");
    return 1;
  }
  std::printf("left %s: %lld bytes, mode %04o\n", temp.c_str(),
              static_cast<long long>(info.st_size), static_cast<unsigned>(info.st_mode & 07777));
  return 0;
}

constexpr const char* kUsage =
    "usage: concurrent_writers same DIR [WRITERS [ROUNDS [MIB]]]\n"
    "       concurrent_writers apart DIR [THREADS [ROUNDS [KIB [REPEATS]]]]\n\n"
    "same: WRITERS threads (1 to 64, default 3) write images of distinct sizes (about MIB MiB, 1 "
    "to\n1024, default 8) onto one target in DIR at once, ROUNDS times (1 to 100000, default "
    "20), while a\nwatcher reads the target; prints how each call ended and what the target "
    "held.\n"
    "apart: THREADS threads (1 to 64, default 8) write separate targets of KIB KiB (1 to "
    "1048576,\ndefault 256) in DIR, ROUNDS times (1 to 100000, default 40), beside one thread "
    "alone; prints\nthe best of REPEATS (1 to 1000, default 5).\n"
    "leftover: a writer of a 512 MiB image onto DIR/apart-INDEX.velto (INDEX 0 to 1000000, "
    "default\n0) is killed in the middle of its write; prints the temporary file it left and its "
    "mode.\n";

int arg(const bench_cli::Cli& cli, int argc, char** argv, int i, const char* name, uint64_t most,
        int fallback) {
  return argc > i ? static_cast<int>(cli.number(name, argv[i], 1, most)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const bench_cli::Cli cli{"concurrent_writers", kUsage};
  cli.answer_help(argc, argv);
  cli.count_between(argc, 2, 6);
  const std::string mode = argv[1], dir = argv[2];
  if (mode == "same") {
    cli.count_between(argc, 2, 5);
    return same_target(dir, arg(cli, argc, argv, 3, "WRITERS", 64, 3),
                       arg(cli, argc, argv, 4, "ROUNDS", 100000, 20),
                       static_cast<size_t>(arg(cli, argc, argv, 5, "MIB", 1024, 8)));
  }
  if (mode == "apart") {
    return apart(dir, arg(cli, argc, argv, 3, "THREADS", 64, 8),
                 arg(cli, argc, argv, 4, "ROUNDS", 100000, 40),
                 static_cast<size_t>(arg(cli, argc, argv, 5, "KIB", 1 << 20, 256)),
                 arg(cli, argc, argv, 6, "REPEATS", 1000, 5));
  }
  if (mode == "leftover") {
    cli.count_between(argc, 2, 4);
    return leftover(dir, argc > 3 ? static_cast<int>(cli.number("INDEX", argv[3], 0, 1000000)) : 0);
  }
  cli.refuse("the mode is same, apart or leftover, not '%s'", mode.c_str());
}
