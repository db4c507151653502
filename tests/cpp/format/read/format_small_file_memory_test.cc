// Small files that name the same stored bytes from many column entries, or declare much more
// than they store, read in a child process whose peak resident memory is measured: no call may
// take much more memory than the file holds and its declared shape requires.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format/common/records.h"
#include "format/read/reader.h"
#include "tests/cpp/capped_memory.h"
#include "tests/cpp/format_image.h"
#include "tests/cpp/inflated_index_images.h"

namespace velto {
namespace {

using velto_test::Bytes;
using velto_test::TestFile;
using velto_test::TestNode;
using velto_test::TestRowGroup;
using velto_test::TestSection;

constexpr long long kBoundKib = 64 << 10;  // what one call may add to the peak
constexpr HalvekType kInt64 = code_of(PhysicalType::kInt64);
constexpr HalvekType kFixedBytes = code_of(PhysicalType::kFixedBytes);

// A row group of `count` column entries named c0, c1, ...: the first is `first`, whose sections
// the builder lays out, and every other is a copy of it with directory entries of its own that
// name the same stored bytes (slices may not share entries).
TestFile sharing_one_section(TestNode first, uint32_t count) {
  TestFile f;
  TestRowGroup rg;
  first.name = "c0";
  rg.columns.push_back(first);
  // Where the builder puts the first's sections: its data from the end of the file head, its
  // index sections after every column's data, of which the copies store none.
  uint64_t at = kFileHeadBytes;
  const auto copies_of = [&](const std::vector<TestSection>& sections) {
    std::vector<TestSection> out;
    for (const TestSection& t : sections) {
      const uint64_t offset = at;
      const uint64_t bytes = t.stored.size();
      const uint64_t sum = checksum_xxh3_64(t.stored.data(), t.stored.size());
      at += bytes;
      TestSection copy{t.kind, t.encoding, {}, t.plain_bytes.value_or(bytes), {}};
      copy.edit = [=](SectionEntry& e) {
        e.offset = offset;
        e.stored_bytes = bytes;
        e.checksum = sum;
      };
      out.push_back(std::move(copy));
    }
    return out;
  };
  const std::vector<TestSection> data = copies_of(first.sections);
  const std::vector<TestSection> index = copies_of(first.index_sections);
  for (uint32_t i = 1; i < count; ++i) {
    TestNode copy = first;
    copy.name = "c" + std::to_string(i);
    copy.sections = data;
    copy.index_sections = index;
    rg.columns.push_back(std::move(copy));
  }
  f.row_groups.push_back(std::move(rg));
  // The schema names one column, so the file footer stays small; the readers take the row
  // group's own entries.
  f.schema = std::vector<TestNode>{first};
  return f;
}

// 1,000 INT64 columns of 32,768 rows, each entry naming one 256 KiB data section.
Bytes shared_data_section() {
  TestNode n = velto_test::dense_node<int64_t>("c", kInt64, std::vector<int64_t>(1 << 15, 7));
  return sharing_one_section(std::move(n), 1000).build();
}

// 1,000 INT64 columns without data, each naming one PLAIN bloom section of `bloom_bytes`.
Bytes shared_bloom_section(uint64_t bloom_bytes) {
  TestNode n;
  n.entry = velto_test::column_entry(kInt64, 1, 0, 0);
  n.index_sections.push_back(velto_test::plain(SECTION_BLOOM, Bytes(bloom_bytes, 0x5A)));
  TestFile f = sharing_one_section(std::move(n), 1000);
  f.row_groups[0].row_count = 0;
  return f.build();
}

// A column of 10 rows whose bloom is a zstd frame of 1,024 RLE blocks: 128 MiB of zeros.
Bytes zstd_bloom_of_128_mib() {
  TestNode n = velto_test::dense_node<int64_t>("c", kInt64, std::vector<int64_t>(10, 1));
  n.index_sections.push_back(
      {SECTION_BLOOM, ZSTD, velto_test::zstd_rle_frame(1024, 0), uint64_t{1024} << 17, {}});
  TestFile f;
  TestRowGroup rg;
  rg.columns.push_back(std::move(n));
  f.row_groups.push_back(std::move(rg));
  return f.build();
}

// `count` FIXED_BYTES CONSTANT columns of zero rows with 1 MiB items (dimension 2^19 of two
// bytes), every entry naming one empty data section.
Bytes rowless_wide_constants(uint32_t count) {
  TestNode n;
  n.entry = velto_test::column_entry(kFixedBytes, 0, 0, 0);
  n.logical = LogicalType{9, 0, 0, 0, 0, {0, 0}, 1u << 19};
  n.sections.push_back(velto_test::plain(SECTION_DATA, {}));
  TestFile f = sharing_one_section(std::move(n), count);
  f.row_groups[0].row_count = 0;
  return f.build();
}

long long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kib = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) kib = std::atoll(line + n);
  }
  std::fclose(f);
  return kib;
}

struct Outcome {
  int code = -1;
  std::string message;
  long long peak_growth_kib = -1;  // the child's peak during the call over its size before it
};

// Runs `call` in a forked child: the peak resident memory is reset to the child's resident
// memory before the call, so what the parent once held does not count. With a cap, the child's
// address space is held that far above its size, so that a call that would take gigabytes
// fails in the child (no outcome) instead of taking them.
Outcome in_child(const std::function<Status()>& call, rlim_t cap = 0) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int clear = open("/proc/self/clear_refs", O_WRONLY);
    const bool reset = clear >= 0 && write(clear, "5", 1) == 1;
    if (clear >= 0) close(clear);
    const long long before = status_kib(reset ? "VmHWM:" : "VmRSS:");
    if (cap != 0) velto_test::cap_address_space(cap);
    const Status s = call();
    const long long after = status_kib("VmHWM:");
    dprintf(fds[1], "%d %lld\n%s", s.code, after - before, s.message.c_str());
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) text.append(buf, buf + n);
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Outcome out;
  const size_t line = text.find('\n');
  if (line == std::string::npos ||
      std::sscanf(text.c_str(), "%d %lld", &out.code, &out.peak_growth_kib) != 2) {
    return {};
  }
  out.message = text.substr(line + 1);
  return out;
}

Outcome morsel_in_child(const Bytes& image) {
  return in_child([&] {
    CxxMorsel m;
    return read_morsel(image.data(), image.size(), 0, {}, &m);
  });
}

Outcome capped_metadata_in_child(const Bytes& image, rlim_t cap) {
  return in_child(
      [&] {
        RowGroupMetadata md;
        return read_row_group_metadata(image.data(), image.size(), 0, &md);
      },
      cap);
}

Outcome metadata_in_child(const Bytes& image) {
  return capped_metadata_in_child(image, 0);
}

void report(const char* what, const Bytes& image, const Outcome& o) {
  std::printf("%-58s %8zu bytes  peak +%7.1f MiB  code %d\n", what, image.size(),
              static_cast<double>(o.peak_growth_kib) / 1024, o.code);
}

struct SmallFileCase {
  const char* what;
  std::function<Bytes()> image;
  std::function<Outcome(const Bytes&)> read;
  int32_t code;
  std::string message;
};

TEST(SmallFileMemory, SharedAndInflatedSectionsAreRefusedBeforeTheyCost) {
  const std::string shared_bloom =
      "column 'c1': section kind 256 at [16, %llu) shares stored bytes with section kind 256 "
      "of column 'c0' at [16, %llu); a read decodes each stored byte once";
  auto bloom_message = [&](uint64_t bytes) {
    char buf[300];
    std::snprintf(buf, sizeof(buf), shared_bloom.c_str(), 16 + bytes, 16 + bytes);
    return std::string(buf);
  };
  const std::vector<SmallFileCase> cases = {
      {"1,000 entries sharing one 256 KiB data section", shared_data_section, morsel_in_child,
       kMalformed,
       "column 'c1': section kind 1 at [16, 262160) shares stored bytes with section kind 1 of "
       "column 'c0' at [16, 262160); a read decodes each stored byte once"},
      {"1,000 entries sharing one 256 KiB bloom", [] { return shared_bloom_section(256 << 10); },
       metadata_in_child, kMalformed, bloom_message(256 << 10)},
      {"1,000 entries sharing one 512 KiB bloom", [] { return shared_bloom_section(512 << 10); },
       metadata_in_child, kMalformed, bloom_message(512 << 10)},
      {"a zstd bloom of 128 MiB for 10 rows", zstd_bloom_of_128_mib, metadata_in_child, kMalformed,
       "column 'c': compressed bloom section decodes to 134217728 bytes, more than 16424: the "
       "larger of the writer's for the row group's 10 rows and 4 times its 4106 stored bytes"},
      {"300 row-less constants of 1 MiB items", [] { return rowless_wide_constants(300); },
       morsel_in_child, 0, ""},
      {"2,000 row-less constants of 1 MiB items", [] { return rowless_wide_constants(2000); },
       morsel_in_child, 0, ""},
  };
  for (const SmallFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes image = c.image();
    // The largest is the 512 KiB bloom and its 1,000 directory entries.
    EXPECT_LT(image.size(), 640u << 10);
    const Outcome o = c.read(image);
    report(c.what, image, o);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    ASSERT_GE(o.peak_growth_kib, 0);
    EXPECT_LE(o.peak_growth_kib, kBoundKib);
  }
}

// Bloom filters and zone maps stored compressed that decode to far more than the row group's
// rows or their stored bytes allow, and top-level columns longer than their row group: the
// metadata reader refuses each before it decodes a byte of it, and reads a plain zone map of
// one-row chunks in about what the file holds.
TEST(SmallFileMemory, InflatedIndexSectionsAreRefusedBeforeTheyAreDecoded) {
  struct Expected {
    const char* name;
    int32_t code;
    const char* message;
  };
  const std::vector<Expected> expected = {
      {"zone_map_1m", kMalformed,
       "column 'c0': compressed zone map decodes to 16777224 bytes, more than 2132: the larger "
       "of the writer's for the row group's 1048576 rows and 4 times its 533 stored bytes"},
      {"zone_map_10m", kMalformed,
       "column 'c0': compressed zone map decodes to 167772168 bytes, more than 20564: the larger "
       "of the writer's for the row group's 10485760 rows and 4 times its 5141 stored bytes"},
      {"zone_map_10m_one_row", kMalformed, "column 'c0' has 10485760 rows but the file declares 1"},
      {"zone_maps_3x8m_one_row", kMalformed,
       "column 'c0' has 8388608 rows but the file declares 1"},
      {"zone_map_64m", kMalformed,
       "column 'c0': compressed zone map decodes to 1073741832 bytes, more than 131156: the "
       "larger of the writer's for the row group's 67108864 rows and 4 times its 32789 stored "
       "bytes"},
      {"bloom_128m_one_row", kMalformed, "column 'c0' has 134217728 rows but the file declares 1"},
      {"bloom_stored_values", kMalformed,
       "column 'c0': compressed bloom section decodes to 291923592 bytes, more than 35732: the "
       "larger of the writer's for the row group's 1 rows and 4 times its 8933 stored bytes"},
      {"bloom_element", kMalformed,
       "column 'a.element': compressed bloom section decodes to 291923592 bytes, more than 4 "
       "times its 8933 stored bytes"},
      {"plain_zone_map_1m", kOk, ""},
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators abort under a capped address space instead of failing.
  const rlim_t cap = 0;
#else
  const rlim_t cap = rlim_t{256} << 20;
#endif
  const std::vector<velto_test::InflatedImage> images = velto_test::inflated_index_images();
  ASSERT_EQ(images.size(), expected.size());
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(images[i].what);
    ASSERT_STREQ(images[i].name, expected[i].name);
    const Bytes image = images[i].file.build();
    // Under 64 KiB but for the plain zone map, which stores its 16 MiB.
    if (expected[i].code != kOk) {
      EXPECT_LT(image.size(), 64u << 10);
    }
    const Outcome o = capped_metadata_in_child(image, cap);
    report(images[i].what, image, o);
    EXPECT_EQ(o.code, expected[i].code);
    EXPECT_EQ(o.message, expected[i].message);
    ASSERT_GE(o.peak_growth_kib, 0);
    EXPECT_LE(o.peak_growth_kib, kBoundKib);
  }
}

// Every row-less constant points at the one zeroed item, which holds the item the vector
// claims; the morsel owns no buffer for it.
TEST(SmallFileMemory, RowlessConstantsShareOneZeroedItem) {
  const Bytes image = rowless_wide_constants(3);
  CxxMorsel m;
  const Status s = read_morsel(image.data(), image.size(), 0, {}, &m);
  ASSERT_TRUE(s.ok()) << s.message;
  ASSERT_EQ(m.columns.size(), 3u);
  const auto* item = static_cast<const uint8_t*>(m.columns[0].vector.data);
  ASSERT_NE(item, nullptr);
  for (const MorselColumn& c : m.columns) {
    EXPECT_EQ(c.vector.data, item);
    EXPECT_EQ(c.vector.data_length, 1u);
    EXPECT_EQ(c.owner->data, nullptr);
  }
  EXPECT_EQ(Bytes(item, item + (1u << 20)), Bytes(1u << 20, 0));
}

}  // namespace
}  // namespace velto
