// Choosing columns by name in a file whose names all share one value of the standard library's
// string hash, as names chosen against its public seed do: the linker routes every call of that
// hash through the test's wrapper, which gives every string one value while `collide` is set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "format/read/reader.h"
#include "tests/cpp/format_image.h"

namespace {

std::atomic<bool> collide{false};
std::atomic<size_t> public_hashes{0};

}  // namespace

// std::_Hash_bytes(const void*, size_t, size_t), behind std::hash of strings.
extern "C" size_t __real__ZSt11_Hash_bytesPKvmm(const void* data, size_t length, size_t seed);
extern "C" size_t __wrap__ZSt11_Hash_bytesPKvmm(const void* data, size_t length, size_t seed) {
  if (!collide.load()) return __real__ZSt11_Hash_bytesPKvmm(data, length, seed);
  public_hashes.fetch_add(1);
  return 0x5bd1e995;
}

namespace velto {
namespace {

struct Colliding {
  Colliding() {
    public_hashes = 0;
    collide = true;
  }
  ~Colliding() { collide = false; }
};

constexpr int kNames = 2000;

// kNames columns of one row: column i is named n(i mod kNames / 2) and holds i, so every name
// is carried by two columns, the first of them holding the smaller value.
velto_test::Bytes twice_named() {
  velto_test::TestFile f;
  f.row_groups.emplace_back();
  for (int i = 0; i < kNames; ++i) {
    f.row_groups[0].columns.push_back(
        velto_test::dense_node<int32_t>("n" + std::to_string(i % (kNames / 2)), 3, {i}));
  }
  return f.build();
}

TEST(NameTable, FloodedPublicHashLeavesTheChoiceAsItWas) {
  const velto_test::Bytes image = twice_named();
  std::vector<std::string> every;  // last name first, then each once more
  for (int i = kNames / 2 - 1; i >= 0; --i) every.push_back("n" + std::to_string(i));
  every.push_back("n0");
  std::vector<std::string> missing = every;
  missing.insert(missing.begin() + 10, "n1000");
  missing.push_back("absent");

  const Colliding colliding;
  CxxMorsel m;
  ReadOptions options;
  options.columns = every;
  ASSERT_TRUE(read_morsel(image.data(), image.size(), 0, options, &m).ok());
  ASSERT_EQ(m.columns.size(), every.size());
  EXPECT_EQ(m.names, every);
  for (size_t k = 0; k < every.size(); ++k) {
    const int want = std::stoi(every[k].substr(1));  // the first column of the name
    EXPECT_EQ(*static_cast<const int32_t*>(m.columns[k].vector.data), want) << every[k];
  }
  options.columns = missing;
  const Status s = read_morsel(image.data(), image.size(), 0, options, &m);
  EXPECT_EQ(s.code, kMalformed);
  EXPECT_EQ(s.message, "requested column 'n1000' is not in this file");
  EXPECT_EQ(m.names, every);  // untouched by the failure
  // Names are the file's to choose: the table keys them by no hash that a file can aim at.
  EXPECT_EQ(public_hashes.load(), 0u);
}

}  // namespace
}  // namespace velto
