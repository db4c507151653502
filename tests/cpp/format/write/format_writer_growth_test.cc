// What the writer allocates for each row group of a file of many: the bytes asked of the
// allocator per row group stay the same whether the file has a thousand row groups or eight
// times as many, so nothing is copied again for every row group added; how far the image's
// capacity runs ahead of it; and how much a file of a few large row groups copies as it grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "format/write/writer.h"
#include "tests/cpp/test_columns.h"
#include "tests/cpp/writer_image.h"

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
  velto::ImageBytes image;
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

// A file of row groups of one INT64 column each: random values, or a run of consecutive ones
// that a codec shrinks to a sliver of its estimate.
struct GrowthCase {
  const char* name;
  std::vector<uint32_t> rows;  // of each row group, in order
  bool random;
  uint8_t codec;
  bool read_acceleration;
};

const GrowthCase kGrowthCases[] = {
    {"eight equal", std::vector<uint32_t>(8, 100000), true, 0, false},
    {"growing", {10000, 20000, 40000, 80000, 160000}, true, 0, false},
    {"one large, then small", {400000, 10000, 10000, 10000, 10000, 10000, 10000}, true, 0, false},
    {"zstd of a run", std::vector<uint32_t>(8, 100000), false, 1, false},
    {"accelerated", std::vector<uint32_t>(6, 50000), true, 0, true},
};

TestColumn growth_column(uint32_t rows, bool random, uint32_t group) {
  std::vector<int64_t> values(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    const uint64_t n = uint64_t{group} * 1000000 + i;
    values[i] = static_cast<int64_t>(random ? n * 0x9E3779B97F4A7C15ull : n);
  }
  return TestColumn::dense<int64_t>(4, values);
}

velto::WriteOptions growth_options(const GrowthCase& c) {
  velto::WriteOptions options;
  options.codec = c.codec;
  if (c.codec == 1) options.zstd_level = 1;
  options.read_acceleration = c.read_acceleration;
  return options;
}

TEST(WriterGrowth, CapacityStaysWithinTwiceTheImageAndWhatIsAdded) {
  // The writer keeps its image's capacity for its life, and under an address-space limit every
  // byte of it counts. A row group may take room for its plain bytes (its estimate: values,
  // the codec's bound, index data, footer records) beyond twice what the image held before; the
  // file footer, after which nothing is appended, no more than it takes.
  for (const GrowthCase& c : kGrowthCases) {
    SCOPED_TRACE(c.name);
    velto::ImageBytes image;
    velto::FileWriter writer;
    ASSERT_EQ(writer.begin(growth_options(c), &image).code, 0);
    for (uint32_t g = 0; g < c.rows.size(); ++g) {
      TestColumn column = growth_column(c.rows[g], c.random, g);
      const CxxMorsel morsel = make_morsel({{"c", ColumnSpec{&column}}});
      const uint64_t size = image.size(), capacity = image.capacity();
      ASSERT_EQ(writer.add_row_group(morsel).code, 0);
      const uint64_t plain = 8 * uint64_t{c.rows[g]};
      const uint64_t estimate = plain + plain / 255 + (c.read_acceleration ? plain / 4 : 0) + 8192;
      EXPECT_LE(image.capacity(), std::max(capacity, 2 * size + estimate))
          << "row group " << g << ": " << size << " bytes before, " << image.size() << " after";
    }
    const uint64_t capacity = image.capacity();
    ASSERT_EQ(writer.finish().code, 0);
    EXPECT_LE(image.capacity(), std::max<uint64_t>(capacity, image.size()))
        << "finished image of " << image.size() << " bytes";
  }
}

TEST(WriterGrowth, AFileOfEightRowGroupsCopiesLessThanItsImage) {
  // Each move copies all of the image written so far; growing by doubling keeps all of them
  // together below one image, also where the estimate of a row group is far above what it takes.
  for (const GrowthCase& c : {kGrowthCases[0], kGrowthCases[3]}) {
    SCOPED_TRACE(c.name);
    velto::ImageBytes image;
    velto::FileWriter writer;
    ASSERT_EQ(writer.begin(growth_options(c), &image).code, 0);
    const uint8_t* at = image.data();
    uint64_t copied = 0;
    for (uint32_t g = 0; g < c.rows.size(); ++g) {
      TestColumn column = growth_column(c.rows[g], c.random, g);
      const CxxMorsel morsel = make_morsel({{"c", ColumnSpec{&column}}});
      const uint64_t size = image.size();
      ASSERT_EQ(writer.add_row_group(morsel).code, 0);
      if (image.data() != at) copied += size;
      at = image.data();
    }
    const uint64_t size = image.size();
    ASSERT_EQ(writer.finish().code, 0);
    if (image.data() != at) copied += size;
    EXPECT_LT(copied, image.size());
  }
}

TEST(WriterGrowth, TheFooterOfAFileOfOneRowGroupDoesNotMoveItsImage) {
  // One row group and its footer are written in one go (write_morsel): room for the footer is
  // taken with the row group, or finishing would copy the whole image once more for a few
  // hundred bytes. With and without a string column beside the integers.
  for (const GrowthCase& c : kGrowthCases) {
    SCOPED_TRACE(c.name);
    const uint32_t rows = c.rows[0];
    std::vector<std::string> words(rows);
    for (uint32_t i = 0; i < rows; ++i) {
      words[i] = i % 3 == 0 ? "w" + std::to_string(i % 1000) : "a longer text " + std::to_string(i);
    }
    TestColumn column = growth_column(rows, c.random, 0);
    TestColumn text = TestColumn::strings(60, words);
    for (const bool with_text : {false, true}) {
      const CxxMorsel morsel =
          with_text ? make_morsel({{"c", ColumnSpec{&column}}, {"text", ColumnSpec{&text}}})
                    : make_morsel({{"c", ColumnSpec{&column}}});
      velto::ImageBytes image;
      velto::FileWriter writer;
      ASSERT_EQ(writer.begin(growth_options(c), &image).code, 0);
      ASSERT_EQ(writer.add_row_group(morsel).code, 0);
      const uint8_t* at = image.data();
      ASSERT_EQ(writer.finish().code, 0);
      EXPECT_EQ(image.data(), at) << (with_text ? "with" : "without") << " strings";
    }
  }
}

}  // namespace
