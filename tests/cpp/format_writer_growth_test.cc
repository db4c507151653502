// What the writer allocates for each row group of a file of many: the bytes asked of the
// allocator per row group stay the same whether the file has a thousand row groups or eight
// times as many, so nothing is copied again for every row group added; and how often a file of
// a few large row groups moves its image.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "format/writer.h"
#include "test_columns.h"
#include "writer_image.h"

namespace {

std::atomic<uint64_t> g_requested{0};

}  // namespace

// Every allocation of this program is counted: the writer's vectors and strings allocate
// through these. Kept out of line, so that the compiler does not pair a free it sees with
// an operator new it sees.
[[gnu::noinline]] void* operator new(size_t n) {
  g_requested.fetch_add(n, std::memory_order_relaxed);
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using velto_test::ColumnSpec;
using velto_test::make_morsel;
using velto_test::TestColumn;

// Bytes requested per row group while adding `row_groups` one-row row groups.
double bytes_per_row_group(uint32_t row_groups) {
  TestColumn c = TestColumn::dense<int64_t>(4, {42});
  const CxxMorsel morsel = make_morsel({{"c", ColumnSpec{&c}}});
  velto::WriteOptions options;
  options.read_acceleration = true;
  std::vector<uint8_t> image;
  velto::FileWriter writer;
  EXPECT_EQ(writer.begin(options, &image).code, 0);
  const uint64_t before = g_requested.load();
  for (uint32_t i = 0; i < row_groups; ++i) {
    const velto::Status st = writer.add_row_group(morsel);
    if (!st.ok()) {
      ADD_FAILURE() << st.message;
      return 0;
    }
  }
  const uint64_t requested = g_requested.load() - before;
  EXPECT_EQ(writer.finish().code, 0);
  return static_cast<double>(requested) / row_groups;
}

TEST(WriterGrowth, BytesPerRowGroupDoNotGrowWithTheirNumber) {
  const double few = bytes_per_row_group(1000);
  const double many = bytes_per_row_group(8000);
  // Geometric growth costs each row group a bounded share of the copies; copying the whole
  // directory at every row group would cost eight times as much per row group at 8,000.
  EXPECT_LT(many, 2 * few) << few << " bytes per row group at 1,000, " << many << " at 8,000";
}

TEST(WriterGrowth, AFileOfEightRowGroupsMovesItsImageOnce) {
  // Each move copies all of the image written so far. The first row group's room is reserved
  // when it is added (the image then holds only the head); after that, the room taken when the
  // second arrives holds the other six as well.
  std::vector<int64_t> values(100000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i * 2654435761u);
  TestColumn c = TestColumn::dense<int64_t>(4, values);
  const CxxMorsel morsel = make_morsel({{"c", ColumnSpec{&c}}});
  std::vector<uint8_t> image;
  velto::FileWriter writer;
  ASSERT_EQ(writer.begin(velto::WriteOptions{}, &image).code, 0);
  const uint8_t* at = image.data();
  int moves = 0;
  for (int g = 0; g < 8; ++g) {
    ASSERT_EQ(writer.add_row_group(morsel).code, 0);
    if (g > 0 && image.data() != at) ++moves;
    at = image.data();
  }
  ASSERT_EQ(writer.finish().code, 0);
  if (image.data() != at) ++moves;
  EXPECT_EQ(moves, 1) << "image of " << image.size() << " bytes";
}

}  // namespace
