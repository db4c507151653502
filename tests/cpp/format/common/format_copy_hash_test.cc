// The fused copy and checksum of every build this processor runs: the copy is exact and the
// checksum is checksum_xxh3_64's, over every length around the block and stripe edges, at
// every alignment of either side, and the pieces shown to the caller tile the copy.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "format/common/checksum.h"
#include "format/common/checksum_kernels.h"
#include "format/common/copy_hash.h"

namespace velto {
namespace {

using checksum_kernels::Kernel;

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::vector<Kernel> runnable_kernels() {
  std::vector<Kernel> kernels;
  for (Kernel k : {Kernel::kSse2, Kernel::kAvx2, Kernel::kAvx512}) {
    if (checksum_kernels::kernel_supported(k)) kernels.push_back(k);
  }
  return kernels;
}

// Copies src[0, len) to dst + offset through kernel k (or the dispatched entry point when k is
// null) and checks the copy, the bytes around it and the checksum.
void expect_exact(const Kernel* k, const uint8_t* src, size_t len, size_t offset) {
  std::vector<uint8_t> dst(len + offset + 64, 0xA5);
  uint64_t sum = 0;
  const bool ok = k != nullptr
                      ? checksum_kernels::copy_hash_with(*k, dst.data() + offset, src, len, &sum)
                      : copy_hash(dst.data() + offset, src, len, &sum);
  const char* name = k != nullptr ? checksum_kernels::kernel_name(*k) : "copy_hash";
  ASSERT_TRUE(ok);
  ASSERT_EQ(sum, checksum_xxh3_64(src, len)) << name << " len " << len << " offset " << offset;
  ASSERT_EQ(std::memcmp(dst.data() + offset, src, len), 0) << name << " len " << len;
  for (size_t i = 0; i < offset; ++i) ASSERT_EQ(dst[i], 0xA5) << name << " before, len " << len;
  for (size_t i = offset + len; i < dst.size(); ++i) {
    ASSERT_EQ(dst[i], 0xA5) << name << " after, len " << len;
  }
}

TEST(CopyHash, EqualsTheChecksumAroundEveryEdge) {
  const std::vector<uint8_t> data = random_bytes((3u << 16) + 256, 7);
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 2100; ++len) lengths.push_back(len);
  // Around the pieces shown to the caller, and across several of them.
  for (size_t edge : {size_t{32768}, size_t{65536}, size_t{3 * 65536}}) {
    for (size_t d = 0; d <= 66; ++d) {
      lengths.push_back(edge - d);
      if (edge + d <= data.size() - 64) lengths.push_back(edge + d);
    }
  }
  const std::vector<Kernel> kernels = runnable_kernels();
  for (size_t len : lengths) {
    for (const Kernel& k : kernels) expect_exact(&k, data.data(), len, 0);
    expect_exact(nullptr, data.data(), len, 0);
  }
}

TEST(CopyHash, EqualsTheChecksumAtEveryAlignment) {
  const std::vector<uint8_t> data = random_bytes(70000, 8);
  for (const Kernel& k : runnable_kernels()) {
    for (size_t from = 0; from < 64; ++from) {
      for (size_t len : {size_t{241}, size_t{1023}, size_t{1025}, size_t{2048}, size_t{65601}}) {
        expect_exact(&k, data.data() + from, len, (from * 7) % 64);
      }
    }
  }
}

struct Pieces {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  const uint8_t* base = nullptr;
  uint64_t refuse_at = UINT64_MAX;  // the `done` of the piece refused
};

bool note_piece(void* context, const uint8_t* piece, uint64_t done, uint64_t n) {
  auto* p = static_cast<Pieces*>(context);
  EXPECT_EQ(piece, p->base + done);
  p->seen.emplace_back(done, n);
  return done != p->refuse_at;
}

TEST(CopyHash, PiecesTileTheCopyAndARefusalStopsIt) {
  const std::vector<uint8_t> data = random_bytes(4 * kCopyHashPieceBytes + 100, 9);
  for (uint64_t len : {uint64_t{0}, uint64_t{100}, uint64_t{241}, kCopyHashPieceBytes,
                       kCopyHashPieceBytes + 1, 2 * kCopyHashPieceBytes + 16,
                       3 * kCopyHashPieceBytes + 1024, 4 * kCopyHashPieceBytes + 100}) {
    std::vector<uint8_t> dst(len + 1);
    Pieces pieces;
    pieces.base = dst.data();
    uint64_t sum = 0;
    ASSERT_TRUE(copy_hash(dst.data(), data.data(), len, &sum, note_piece, &pieces));
    ASSERT_EQ(sum, checksum_xxh3_64(data.data(), len)) << len;
    uint64_t next = 0;
    for (size_t i = 0; i < pieces.seen.size(); ++i) {
      EXPECT_EQ(pieces.seen[i].first, next) << len;
      if (i + 1 < pieces.seen.size()) {
        EXPECT_EQ(pieces.seen[i].second, kCopyHashPieceBytes);
      }
      next += pieces.seen[i].second;
    }
    EXPECT_EQ(next, len);
    EXPECT_FALSE(pieces.seen.empty());

    if (pieces.seen.size() < 2) continue;
    Pieces refusing;
    refusing.base = dst.data();
    refusing.refuse_at = pieces.seen[1].first;
    uint64_t untouched = 42;
    EXPECT_FALSE(copy_hash(dst.data(), data.data(), len, &untouched, note_piece, &refusing));
    EXPECT_EQ(untouched, 42u);
    EXPECT_EQ(refusing.seen.size(), 2u) << len;
  }
}

}  // namespace
}  // namespace velto
