// The allocation trace: settings read once from the environment at first use, the window of
// usable sizes, and the exact lines around each backtrace. Each case runs the helper in a
// fresh process with exactly the environment it lists.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/cpp/vector_support/child_process.h"

namespace {

// The child uses the same allocator as this process, so the same request has the same usable
// size there.
size_t usable(size_t request) {
  void* p = std::malloc(request);
  size_t u = p != nullptr ? malloc_usable_size(p) : 0;
  std::free(p);
  return u;
}

const size_t kSmall = usable(24);
const size_t kLarge = usable(200);

// Blocks 0 (24 bytes) and 1 (200 bytes), allocated and released, and a release of null.
const std::vector<std::string> kTwoBlocks = {"m:24", "m:200", "f:0", "f:1", "f:null"};

// Under the address sanitizer a failed allocation is an error report unless this is set.
#ifdef __SANITIZE_ADDRESS__
const char* const kMayReturnNull = "ASAN_OPTIONS=allocator_may_return_null=1";
#else
const char* const kMayReturnNull = "VECTOR_TEST_UNUSED=1";
#endif

struct TraceCase {
  std::string name;
  std::vector<std::string> env;
  std::vector<std::string> ops;
  std::set<size_t> traced;  // blocks whose allocation (if by halvek_malloc) and release show
};

std::vector<TraceCase> trace_cases() {
  auto on = [](std::vector<std::string> more) {
    more.insert(more.begin(), "TERVANE_FREE_TRACE=1");
    return more;
  };
  auto n = [](size_t v) { return std::to_string(v); };
  const std::string min = "TERVANE_FREE_TRACE_MIN=";
  const std::string max = "TERVANE_FREE_TRACE_MAX=";
  return {
      {"Unset", {}, kTwoBlocks, {}},
      {"EmptyIsOff", {"TERVANE_FREE_TRACE="}, kTwoBlocks, {}},
      {"ZeroIsOn", {"TERVANE_FREE_TRACE=0"}, kTwoBlocks, {0, 1}},
      {"AnyTextIsOn", {"TERVANE_FREE_TRACE=no"}, kTwoBlocks, {0, 1}},
      {"BoundsApplyOnlyWhenOn", {min + "0", max + "-1"}, kTwoBlocks, {}},
      // Bounds parse as strtoull(text, nullptr, 10).
      {"EmptyMaxIsZero", on({max}), kTwoBlocks, {}},
      {"EmptyMinIsZero", on({min}), kTwoBlocks, {0, 1}},
      {"MinAboveMaxTracesNothing", on({min + "100", max + "50"}), kTwoBlocks, {}},
      {"TextWithoutDigitsIsZero", on({min + "abc"}), kTwoBlocks, {0, 1}},
      {"MaxWithoutDigitsIsZero", on({max + "abc"}), kTwoBlocks, {}},
      {"MaxMinusOneIsAll", on({max + "-1"}), kTwoBlocks, {0, 1}},
      {"MinMinusOneIsTheTop", on({min + "-1"}), kTwoBlocks, {}},
      {"MinusNegatesModulo2To64", on({max + "-18446744073709551574"}), kTwoBlocks, {0}},
      {"LeadingSpaceSkipped", on({max + " 42"}), kTwoBlocks, {0}},
      {"LeadingTabSkippedInMin", on({min + "\t42"}), kTwoBlocks, {1}},
      {"PlusSign", on({max + "+42"}), kTwoBlocks, {0}},
      {"DigitsUpToTheFirstOther", on({max + "42abc"}), kTwoBlocks, {0}},
      {"BaseTenOnly", on({max + "0x100"}), kTwoBlocks, {}},
      {"OverflowSaturatesMax", on({max + "99999999999999999999999"}), kTwoBlocks, {0, 1}},
      {"OverflowSaturatesMin", on({min + "99999999999999999999999"}), kTwoBlocks, {}},
      // The window holds usable sizes, both ends included.
      {"MinAndMaxAtTheSmallBlock", on({min + n(kSmall), max + n(kSmall)}), kTwoBlocks, {0}},
      {"MinAndMaxAtTheLargeBlock", on({min + n(kLarge), max + n(kLarge)}), kTwoBlocks, {1}},
      {"MinJustAboveTheSmallBlock", on({min + n(kSmall + 1)}), kTwoBlocks, {1}},
      {"MaxJustBelowTheLargeBlock", on({max + n(kLarge - 1)}), kTwoBlocks, {0}},
      {"MaxAtTheLargeBlock", on({max + n(kLarge)}), kTwoBlocks, {0, 1}},
      {"ZeroSizeIsTracedWithItsRequest", on({}), {"m:0", "f:0"}, {0}},
      {"ZeroSizeOutsideTheWindow", on({min + n(usable(0) + 1)}), {"m:0", "f:0"}, {}},
      // The settings are read once, at the first allocation or release of a block.
      {"ReleaseOfNullReadsNothing", {}, {"f:null", "set:TERVANE_FREE_TRACE=1", "m:24", "f:0"}, {0}},
      {"LaterSwitchOnHasNoEffect",
       {},
       {"m:24", "set:TERVANE_FREE_TRACE=1", "m:200", "f:0", "f:1"},
       {}},
      {"LaterChangesHaveNoEffect",
       on({}),
       {"m:24", "unset:TERVANE_FREE_TRACE", "set:" + max + "0", "set:" + min + "-1", "m:200", "f:0",
        "f:1"},
       {0, 1}},
      {"FirstReleaseReadsTheSettings",
       {},
       {"raw:24", "f:0", "set:TERVANE_FREE_TRACE=1", "m:200", "f:1"},
       {}},
      {"ReleaseOfAnotherAllocatorsBlockIsTraced", on({}), {"raw:24", "f:0"}, {0}},
      // Too large for any allocator: null comes back, and nothing is traced.
      {"FailedAllocationIsNotTraced", on({kMayReturnNull}), {"m:18446744073709547520"}, {}},
  };
}

void PrintTo(const TraceCase& c, std::ostream* os) {
  *os << c.name;
}

class AllocationTrace : public testing::TestWithParam<TraceCase> {};

TEST_P(AllocationTrace, WritesExactlyTheTracesOfTheWindow) {
  const TraceCase& c = GetParam();
  ASSERT_TRUE(kSmall < 42 && 42 < kLarge) << kSmall << " " << kLarge;
  ChildResult r = run_child(VECTOR_CHILD, c.ops, c.env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<LogEntry> log;
  std::string problem;
  ASSERT_TRUE(parse_log(r.err, &log, &problem)) << problem << "\n" << r.err;

  // What each probe line says about its block, then the log those blocks call for.
  std::map<std::string, std::string> ptr_of, usable_of;
  for (const LogEntry& e : log) {
    if (e.line.rfind("probe: m ", 0) == 0 || e.line.rfind("probe: raw ", 0) == 0) {
      std::string index = field(e.line, "index");
      ptr_of[index] = field(e.line, "ptr");
      usable_of[index] = field(e.line, "usable");
    }
  }
  std::vector<std::string> expected;
  for (const LogEntry& e : log) {
    if (e.trace) continue;
    const std::string& p = e.line;
    if (p.rfind("probe: m ", 0) == 0) {
      std::string index = field(p, "index");
      if (c.traced.count(std::stoul(index)) != 0) {
        std::string req = p.substr(9, p.find(' ', 9) - 9);
        expected.push_back("HALVEK_MALLOC TRACE: ptr=" + ptr_of[index] + " req=" + req +
                           " size=" + usable_of[index]);
      }
    } else if (p.rfind("probe: f ", 0) == 0 && p != "probe: f null") {
      std::string index = p.substr(9);
      if (c.traced.count(std::stoul(index)) != 0) {
        expected.push_back("HALVEK_FREE TRACE: ptr=" + ptr_of[index] + " size=" + usable_of[index]);
      }
    }
    expected.push_back(p);
  }
  std::vector<std::string> actual;
  for (const LogEntry& e : log) {
    actual.push_back(e.line);
    if (e.trace) {
      EXPECT_GE(e.frames, 1) << e.line;
      EXPECT_LE(e.frames, 32) << e.line;
      EXPECT_TRUE(e.names_helper) << "backtrace does not show the calling program: " << r.err;
    }
  }
  EXPECT_EQ(actual, expected) << r.err;
  EXPECT_EQ(log.back().line, "probe: done failures=0");
}

INSTANTIATE_TEST_SUITE_P(Vector, AllocationTrace, testing::ValuesIn(trace_cases()),
                         [](const testing::TestParamInfo<TraceCase>& info) {
                           return info.param.name;
                         });

}  // namespace
