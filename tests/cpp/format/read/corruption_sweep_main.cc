// The corruption sweep over larger sample images than the test's, printing the table of what
// caught the changes; exits 1 when a change read back different unnoticed. The table goes to
// stdout as each image finishes; the sweep's progress (changes judged of all the images', and
// an estimate of the time left) goes to stderr: on a terminal one line redrawn in place, and
// elsewhere a line every few seconds.
//
//   corruption_sweep [ROWS [ROW_GROUPS [THREADS]]]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cpp/corruption_sweep.h"
#include "tests/cpp/stress_samples.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string duration_text(double seconds) {
  const auto s = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llu s", s);
  } else {
    std::snprintf(text, sizeof text, "%llu min %02llu s", s / 60, s % 60);
  }
  return text;
}

// Shows how far the sweep has come from a thread of its own, which reads the count the sweep's
// workers add to. Lines of the table pass through print(), which clears the progress line
// first so that the two do not run into each other on a terminal.
class SweepProgress {
 public:
  explicit SweepProgress(uint64_t total)
      : total_(total),
        tty_(isatty(fileno(stderr)) == 1),
        started_(Clock::now()),
        thread_([this] { run(); }) {}

  ~SweepProgress() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (tty_) {
      std::fputs("\r\033[K", stderr);
    } else {
      show();
    }
  }

  SweepProgress(const SweepProgress&) = delete;
  SweepProgress& operator=(const SweepProgress&) = delete;

  std::atomic<uint64_t>* counter() { return &done_; }

  template <typename Print>
  void print(Print&& lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tty_) std::fputs("\r\033[K", stderr);
    lines();
    std::fflush(stdout);
    if (tty_) show();
  }

 private:
  void run() {
    // Redrawn twice a second on a terminal; a log gets a line every five seconds.
    const auto period = tty_ ? std::chrono::milliseconds(500) : std::chrono::milliseconds(5000);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) show();
  }

  // Called with mutex_ held.
  void show() {
    const uint64_t done = done_.load(std::memory_order_relaxed);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    std::string left = "estimating the time left";
    if (done >= total_) {
      left = "done in " + duration_text(elapsed);
    } else if (done > 0) {
      left =
          "about " +
          duration_text(elapsed * static_cast<double>(total_ - done) / static_cast<double>(done)) +
          " left";
    }
    std::fprintf(stderr, "%ssweep: %llu of %llu changes (%.0f%%), %s%s", tty_ ? "\r\033[K" : "",
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                 total_ == 0 ? 100.0 : 100.0 * static_cast<double>(done) / total_, left.c_str(),
                 tty_ ? "" : "\n");
    std::fflush(stderr);
  }

  const uint64_t total_;
  const bool tty_;
  const Clock::time_point started_;
  std::atomic<uint64_t> done_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last, so that it starts once the rest is set
};

struct Image {
  std::string name;
  std::vector<uint8_t> bytes;
};

}  // namespace

int main(int argc, char** argv) {
  const auto rows = static_cast<uint32_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000);
  const auto groups = static_cast<uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2);
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10))
                                    : std::max(1u, std::thread::hardware_concurrency() / 2);
  // Every image is written first, so that the progress can count the changes of them all.
  std::vector<Image> images;
  uint64_t total = 0;
  for (const auto& sample : velto_test::sample_morsels(rows)) {
    for (const auto& o : velto_test::sample_options()) {
      Image image{sample->name + " " + o.name, {}};
      const velto::Status st =
          velto_test::write_sample(sample->morsel, o.options, groups, &image.bytes);
      if (!st.ok()) {
        std::printf("%s: the writer refused: %s\n", image.name.c_str(), st.message.c_str());
        return 1;
      }
      total += velto_test::kChangesPerByte * image.bytes.size();
      images.push_back(std::move(image));
    }
  }
  std::printf("%u rows, %u row groups, %u threads: %zu images, %llu changes\n", rows, groups,
              threads, images.size(), static_cast<unsigned long long>(total));
  velto_test::print_sweep_header(stdout);
  std::fflush(stdout);
  uint64_t unnoticed = 0;
  SweepProgress progress(total);
  for (const Image& image : images) {
    const velto_test::SweepResult r =
        velto_test::sweep(image.bytes, groups, threads, 1, 0, progress.counter());
    if (r.changes == 0) {
      progress.print(
          [&] { std::printf("%s: the clean image does not read\n", image.name.c_str()); });
      return 1;
    }
    progress.print([&] { velto_test::print_sweep(stdout, image.name, r); });
    unnoticed += r.total(velto_test::kUnnoticed);
  }
  return unnoticed == 0 ? 0 : 1;
}
