// What many threads share at once: the process-wide selections and bitmap growing under
// concurrent requests, the interning of logical descriptors, the writer making separate images
// and the readers reading one image at the same time. The thread sanitizer build runs this program;
// every case must also hold on its own without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "read_back.h"
#include "stress_samples.h"
#include "vector/types.h"
#include "vector/vector.h"

namespace {

constexpr int kThreads = 16;

// Runs body(t) on kThreads threads released together, so that their first requests meet.
template <typename Body>
void on_threads(Body body) {
  std::latch start(kThreads);
  std::vector<std::thread> pool;
  pool.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&start, &body, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (std::thread& th : pool) th.join();
}

// Request sizes that cross many capacities (1024 * 2^k) and their edges, in an order of
// each thread's own, so that growth and reads of an older buffer overlap.
std::vector<uint32_t> request_sizes(int thread) {
  std::vector<uint32_t> sizes;
  for (uint32_t n = 1; n <= (1u << 20); n *= 2) {
    sizes.insert(sizes.end(), {n - 1, n, n + 1});
  }
  std::mt19937 rng(static_cast<uint32_t>(thread) * 7919u + 1u);
  std::shuffle(sizes.begin(), sizes.end(), rng);
  return sizes;
}

// Each thread reads every entry it asked for: the sanitizer sees a race if an entry was
// written after the pointer was published, and the content check sees a short buffer.
TEST(SharedBuffersUnderThreads, EveryRequestServedWhole) {
  std::atomic<int> bad{0};
  on_threads([&bad](int t) {
    for (uint32_t n : request_sizes(t)) {
      const uint32_t* id = halvek_identity_sel(n);
      const uint32_t* zs = halvek_zero_sel(n);
      const uint8_t* zv = halvek_zero_validity(n);
      for (uint32_t i = 0; i < n; ++i) {
        if (id[i] != i || zs[i] != 0) bad.fetch_add(1);
      }
      for (uint32_t i = 0; i < (n + 7) / 8; ++i) {
        if (zv[i] != 0) bad.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(bad.load(), 0);
}

// The reserving forms take the same lock and publish the same buffers as the constructors'
// requests they run beside.
TEST(SharedBuffersUnderThreads, ReservationsBesideRequests) {
  std::atomic<int> bad{0};
  on_threads([&bad](int t) {
    for (uint32_t n : request_sizes(t)) {
      const uint32_t m = n + (1u << 20);  // beyond what the other case grew
      if (t % 2 == 0) {
        if (!try_reserve_identity_sel(m) || !try_reserve_zero_sel(m) ||
            !try_reserve_zero_validity(m)) {
          bad.fetch_add(1);
        }
      } else {
        const uint32_t* id = halvek_identity_sel(m);
        const uint32_t* zs = halvek_zero_sel(m);
        if (id[m - 1] != m - 1 || zs[m - 1] != 0 || halvek_zero_validity(m)[(m - 1) / 8] != 0) {
          bad.fetch_add(1);
        }
      }
    }
  });
  EXPECT_EQ(bad.load(), 0);
}

// Descriptors of this file all have kind 240 + n, so they meet no other test's.
LogicalType descriptor(int n) {
  return LogicalType{
      static_cast<uint8_t>(240 + n % 8), static_cast<uint8_t>(n / 8), -60, 18, 3, {0, 0},
      static_cast<uint32_t>(n)};
}

// Every thread interns the same descriptors, each in its own order, and the registry grows
// while others search it: one pointer per descriptor, the same in every thread.
TEST(LogicalTypeInternUnderThreads, OnePointerPerDescriptor) {
  constexpr int kDescriptors = 64;
  std::vector<std::vector<const LogicalType*>> got(kThreads,
                                                   std::vector<const LogicalType*>(kDescriptors));
  on_threads([&got](int t) {
    std::vector<int> order(kDescriptors);
    for (int i = 0; i < kDescriptors; ++i) order[i] = i;
    std::mt19937 rng(static_cast<uint32_t>(t) + 11u);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) got[t][i] = logical_type_intern(descriptor(i));
  });
  for (int i = 0; i < kDescriptors; ++i) {
    const LogicalType want = descriptor(i);
    ASSERT_NE(got[0][i], nullptr);
    EXPECT_TRUE(logical_type_equal(*got[0][i], want)) << "descriptor " << i;
    for (int t = 1; t < kThreads; ++t) {
      EXPECT_EQ(got[t][i], got[0][i]) << "descriptor " << i << ", thread " << t;
    }
    for (int j = 0; j < i; ++j) EXPECT_NE(got[0][j], got[0][i]);
  }
}

// Every thread builds its own morsels and writes every sample image; each image must match,
// byte for byte, the one this thread wrote alone beforehand. Shared on the way: the interned
// descriptors, the shared selections, the checksum's dispatch and the codecs.
TEST(WriterUnderThreads, SeparateImagesMatchTheSequentialOnes) {
  std::vector<std::vector<uint8_t>> want;
  {
    const auto samples = velto_test::sample_morsels();
    for (const auto& sample : samples) {
      for (const auto& o : velto_test::sample_options()) {
        want.emplace_back();
        const velto::Status st =
            velto_test::write_sample(sample->morsel, o.options, 2, &want.back());
        ASSERT_TRUE(st.ok()) << sample->name << " " << o.name << ": " << st.message;
      }
    }
  }
  std::atomic<int> bad{0};
  on_threads([&](int) {
    const auto samples = velto_test::sample_morsels();
    size_t i = 0;
    for (const auto& sample : samples) {
      for (const auto& o : velto_test::sample_options()) {
        std::vector<uint8_t> image;
        if (!velto_test::write_sample(sample->morsel, o.options, 2, &image).ok() ||
            image != want[i]) {
          bad.fetch_add(1);
        }
        ++i;
      }
    }
  });
  EXPECT_EQ(bad.load(), 0);
}

// Every thread runs every reader over every row group of the same images, held once; each
// result must match the one read alone beforehand.
TEST(ReadersUnderThreads, OneImageReadByAll) {
  std::vector<std::vector<uint8_t>> images;
  {
    const auto samples = velto_test::sample_morsels();
    for (const auto& sample : samples) {
      for (const auto& o : velto_test::sample_options()) {
        images.emplace_back();
        ASSERT_TRUE(velto_test::write_sample(sample->morsel, o.options, 2, &images.back()).ok());
      }
    }
  }
  const std::vector<velto_test::ReadCall> calls = velto_test::read_calls(2);
  std::vector<std::string> want;
  for (const auto& image : images) {
    for (const auto& call : calls) {
      want.emplace_back();
      const velto::Status st = call.run(image.data(), image.size(), &want.back());
      ASSERT_TRUE(st.ok()) << call.name() << ": " << st.message;
    }
  }
  std::atomic<int> bad{0};
  on_threads([&](int t) {
    // Each thread starts at another image, so that different reads overlap.
    for (size_t k = 0; k < images.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(t)) % images.size();
      for (size_t c = 0; c < calls.size(); ++c) {
        std::string got;
        if (!calls[c].run(images[i].data(), images[i].size(), &got).ok() ||
            got != want[i * calls.size() + c]) {
          bad.fetch_add(1);
        }
      }
    }
  });
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
