// The shared selections and bitmap: growth seen from a fresh process (each allocation shows
// in the allocation trace), concurrent first requests, buffers that cannot grow, and the
// vector constructors built on them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cpp/vector_support/child_process.h"
#include "vector/vector.h"

namespace {

// The helper's log with every operation's outcome: its probe line and the allocations made
// while it ran.
struct Step {
  std::string probe;
  std::vector<std::string> allocations;  // first lines of malloc traces
};

std::vector<Step> run_steps(const std::vector<std::string>& ops) {
  ChildResult r = run_child(VECTOR_CHILD, ops, {"TERVANE_FREE_TRACE=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<LogEntry> log;
  std::string problem;
  EXPECT_TRUE(parse_log(r.err, &log, &problem)) << problem << "\n" << r.err;
  std::vector<Step> steps;
  std::vector<std::string> pending;
  for (const LogEntry& e : log) {
    if (e.trace) {
      EXPECT_EQ(e.line.rfind("HALVEK_MALLOC TRACE: ", 0), 0u) << "nothing is freed: " << e.line;
      pending.push_back(e.line);
    } else if (e.line.rfind("probe: done", 0) != 0) {
      EXPECT_EQ(e.line.find("FAIL"), std::string::npos) << e.line;
      steps.push_back(Step{e.line, pending});
      pending.clear();
    }
  }
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(steps.size(), ops.size()) << r.err;
  return steps;
}

// "probe: id 1 ptr=..." and "probe: race id 1 threads=8 ..." are both of kind "id".
std::string probe_kind(const std::string& probe) {
  size_t at = probe.compare(7, 5, "race ") == 0 ? 12 : 7;
  return probe.substr(at, 2);
}

struct GrowthCase {
  const char* name;
  std::vector<std::string> ops;
  // Bytes allocated by each op, 0 for none; ops of the same kind that allocate nothing must
  // return the pointer the kind returned last (or the zero block for n = 0).
  std::vector<uint64_t> allocated;
};

void PrintTo(const GrowthCase& c, std::ostream* os) {
  *os << c.name;
}

class SharedBufferGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(SharedBufferGrowth, AllocatesExactlyTheNextCapacity) {
  const GrowthCase& c = GetParam();
  std::vector<Step> steps = run_steps(c.ops);
  ASSERT_EQ(steps.size(), c.allocated.size());
  std::map<std::string, std::string> last;  // kind -> pointer it returned last
  std::string zero_block;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.probe);
    std::string kind = probe_kind(s.probe);
    std::string ptr = field(s.probe, "ptr");
    bool zero_request = c.ops[i].ends_with(":0");
    if (c.allocated[i] == 0) {
      EXPECT_TRUE(s.allocations.empty());
      if (zero_request) {
        if (zero_block.empty()) zero_block = ptr;
        EXPECT_EQ(ptr, zero_block);
      } else {
        EXPECT_EQ(ptr, last[kind]);
      }
    } else {
      ASSERT_EQ(s.allocations.size(), 1u);
      EXPECT_EQ(field(s.allocations[0], "req"), std::to_string(c.allocated[i]));
      EXPECT_EQ(field(s.allocations[0], "ptr"), ptr);
      EXPECT_NE(ptr, last[kind]);
    }
    if (!zero_request) last[kind] = ptr;
    if (s.probe.rfind("probe: race ", 0) == 0) {
      EXPECT_EQ(field(s.probe, "same"), "1");
    }
  }
}

// Each case runs in a fresh process, so each kind starts empty. The helper checks every
// returned buffer's contents, and at the end checks every earlier buffer again.
INSTANTIATE_TEST_SUITE_P(
    Vector, SharedBufferGrowth,
    testing::Values(
        GrowthCase{"ZeroRequestsShareTheZeroBlockBeforeAnyBuffer",
                   {"id:0", "zs:0", "zv:0", "id:1", "id:0"},
                   {0, 0, 0, 4096, 0}},
        GrowthCase{"IdentityDoubles",
                   {"id:1", "id:1024", "id:1025", "id:2048", "id:2049", "id:100"},
                   {4096, 0, 8192, 0, 16384, 0}},
        GrowthCase{"FirstLargeRequestBuildsItsCapacityAtOnce",
                   {"id:5000", "id:8192", "id:8193"},
                   {32768, 0, 65536}},
        GrowthCase{"ZeroSelection", {"zs:2000", "zs:2048", "zs:1", "zs:2049"}, {8192, 0, 0, 16384}},
        GrowthCase{"BitmapRoundsRowsToWholeWords",
                   {"zv:1", "zv:8192", "zv:8193", "zv:16384", "zv:16385"},
                   {1024, 0, 2048, 0, 4096}},
        GrowthCase{"KindsGrowIndependently",
                   {"id:1", "zs:1", "zv:1", "id:1025", "zs:1024", "zv:8192"},
                   {4096, 4096, 1024, 8192, 0, 0}},
        // 2^32 - 1 rows need 2^29 bytes; the byte count is formed without wrapping.
        GrowthCase{"BitmapServesTheLargestRowCount", {"zv:4294967295"}, {536870912}},
        // Concurrent first requests: one allocation between them, one pointer for all.
        GrowthCase{"ConcurrentFirstRequestsBuildOneBuffer",
                   {"race:zs:2000:2", "race:id:1:8", "race:id:1025:8", "race:id:5000:8",
                    "race:zv:8193:8", "race:zs:2049:8"},
                   {8192, 4096, 8192, 32768, 2048, 16384}}),
    [](const testing::TestParamInfo<GrowthCase>& info) { return std::string(info.param.name); });

TEST(SharedBufferLimits, SelectionBeyondTwoToThe31EntriesEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(halvek_identity_sel(0x80000001u),
               "halvek: cannot grow the shared identity selection to 2147483649 entries: beyond "
               "the 32-bit capacity limit");
  EXPECT_DEATH(halvek_zero_sel(UINT32_MAX),
               "halvek: cannot grow the shared zero selection to 4294967295 entries: beyond the "
               "32-bit capacity limit");
}

TEST(SharedBufferLimits, ReservationBeyondTheLimitIsRefusedAndTheProcessLives) {
  EXPECT_FALSE(try_reserve_identity_sel(0x80000001u));
  EXPECT_FALSE(try_reserve_zero_sel(UINT32_MAX));
  EXPECT_TRUE(try_reserve_identity_sel(0));
  EXPECT_TRUE(try_reserve_identity_sel(5000));
  EXPECT_EQ(halvek_identity_sel(5000)[4999], 4999u);
}

TEST(SharedBufferLimits, AllocationFailureEndsTheProcess) {
  std::vector<std::string> env = {"TERVANE_FREE_TRACE="};
  std::vector<std::string> ops;
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's allocator cannot live under an address-space limit; it refuses large
  // blocks itself instead.
  env.push_back("ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=64");
#elif defined(__SANITIZE_THREAD__)
  env.push_back("TSAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=64");
#else
  ops.push_back("limit_as:256");
#endif
  ops.push_back("id:1");
  ops.push_back("id:268435456");  // 1 GiB
  ChildResult r = run_child(VECTOR_CHILD, ops, env);
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_NE(r.err.find("halvek: cannot grow the shared identity selection to 268435456 entries: "
                       "out of memory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("probe: id 268435456"), std::string::npos) << "returned instead of ending";
}

TEST(VectorConstructors, DenseUsesTheSharedIdentitySelection) {
  const int64_t values[3] = {10, 20, 30};
  const uint8_t validity[1] = {0x05};
  HalvekVector v = halvek_vector_from_dense(values, 3, 4, validity);
  EXPECT_EQ(v.data, values);
  EXPECT_EQ(v.selection, halvek_identity_sel(3));
  EXPECT_EQ(v.data_length, 3u);
  EXPECT_EQ(v.length, 3u);
  EXPECT_EQ(v.validity, validity);
  EXPECT_EQ(v.type, 4u);
  EXPECT_EQ(v.flags, 0x03);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(v.selection[i], i);
}

TEST(VectorConstructors, ConstantHasOneStoredValueEvenWithoutRows) {
  const int32_t value = 42;
  for (uint32_t rows : {0u, 1u, 3000u}) {
    SCOPED_TRACE(rows);
    HalvekVector v = halvek_vector_from_constant(&value, rows, 3, nullptr);
    EXPECT_EQ(v.data, &value);
    ASSERT_NE(v.selection, nullptr);
    EXPECT_EQ(v.selection, halvek_zero_sel(rows));
    EXPECT_EQ(v.data_length, 1u);
    EXPECT_EQ(v.length, rows);
    EXPECT_EQ(v.validity, nullptr);
    EXPECT_EQ(v.flags, 0);
    for (uint32_t i = 0; i < rows; ++i) ASSERT_EQ(v.selection[i], 0u);
  }
}

TEST(VectorConstructors, DictKeepsTheCallersCodes) {
  const double values[2] = {1.5, 2.5};
  const uint32_t codes[4] = {1, 0, 1, 1};
  const uint8_t validity[1] = {0x0B};
  HalvekVector v = halvek_vector_from_dict(values, 2, codes, 4, 21, validity);
  EXPECT_EQ(v.data, values);
  EXPECT_EQ(v.selection, codes);
  EXPECT_EQ(v.data_length, 2u);
  EXPECT_EQ(v.length, 4u);
  EXPECT_EQ(v.validity, validity);
  EXPECT_EQ(v.type, 21u);
  EXPECT_EQ(v.flags, 0);
}

TEST(VectorConstructors, EmptyDenseVectorStillHasASelection) {
  HalvekVector v = halvek_vector_from_dense(nullptr, 0, 101, nullptr);
  EXPECT_NE(v.selection, nullptr);
  EXPECT_EQ(v.selection, halvek_zero_sel(0));
  EXPECT_EQ(v.data_length, 0u);
  EXPECT_EQ(v.length, 0u);
  EXPECT_EQ(v.flags, 0x03);
}

TEST(SelectionKinds, NamesAndCodes) {
  EXPECT_EQ(static_cast<int>(SelectionKind::CONSTANT), 0);
  EXPECT_EQ(static_cast<int>(SelectionKind::IDENTITY), 1);
  EXPECT_EQ(static_cast<int>(SelectionKind::STORED), 2);
  EXPECT_STREQ(selection_kind_name(0), "CONSTANT");
  EXPECT_STREQ(selection_kind_name(1), "IDENTITY");
  EXPECT_STREQ(selection_kind_name(2), "STORED");
  EXPECT_EQ(selection_kind_name(3), nullptr);
  EXPECT_EQ(selection_kind_name(255), nullptr);
}

}  // namespace
