// Owners, morsel columns, morsels and string slots: what an owner releases and in which
// order (seen through the allocation trace of a fresh process), moves, shared references to
// owners and to ARRAY children, and the byte layout of string slots.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/cpp/vector_support/child_process.h"
#include "vector/allocator.h"
#include "vector/owner.h"
#include "vector/string_block.h"

namespace {

// The labels of the buffers released between each "probe: destroy" and "probe: destroyed".
std::vector<std::vector<std::string>> releases(const std::string& scenario) {
  ChildResult r = run_child(VECTOR_CHILD, {"owner:" + scenario}, {"TERVANE_FREE_TRACE=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<LogEntry> log;
  std::string problem;
  EXPECT_TRUE(parse_log(r.err, &log, &problem)) << problem << "\n" << r.err;
  std::map<std::string, std::string> label_of;  // ptr -> label
  std::vector<std::vector<std::string>> segments;
  bool inside = false;
  for (const LogEntry& e : log) {
    if (e.line.rfind("probe: buf ", 0) == 0) {
      label_of[field(e.line, "ptr")] = e.line.substr(11, e.line.find(' ', 11) - 11);
    } else if (e.line == "probe: destroy") {
      segments.emplace_back();
      inside = true;
    } else if (e.line == "probe: destroyed") {
      inside = false;
    } else if (inside) {
      EXPECT_EQ(e.line.rfind("HALVEK_FREE TRACE: ", 0), 0u) << e.line;
      std::string ptr = field(e.line, "ptr");
      segments.back().push_back(label_of.count(ptr) != 0 ? label_of[ptr] : "unknown " + ptr);
    }
  }
  return segments;
}

std::vector<std::string> level(const std::string& name) {
  return {name + ".keep_alive", name + ".extra_buffer"};
}

std::vector<std::string> level_rest(const std::string& name) {
  return {name + ".aux_buffer", name + ".selection", name + ".validity", name + ".data"};
}

TEST(VectorOwnerRelease, EmptyOwnerReleasesNothing) {
  EXPECT_EQ(releases("empty"), (std::vector<std::vector<std::string>>{{}}));
}

TEST(VectorOwnerRelease, ThreeLevelChainInReverseFieldOrder) {
  // Each level: keep_alive, extra_buffer, then its child entirely, then aux_buffer,
  // selection, validity and data.
  std::vector<std::string> want;
  for (const char* name : {"L0", "L1", "L2"}) {
    for (const std::string& l : level(name)) want.push_back(l);
  }
  for (const char* name : {"L2", "L1", "L0"}) {
    for (const std::string& l : level_rest(name)) want.push_back(l);
  }
  EXPECT_EQ(releases("chain"), (std::vector<std::vector<std::string>>{want}));
}

TEST(VectorOwnerRelease, MovedFromOwnerReleasesNothing) {
  std::vector<std::string> want = level("L0");
  for (const std::string& l : level_rest("L0")) want.push_back(l);
  EXPECT_EQ(releases("moved"), (std::vector<std::vector<std::string>>{{}, want}));
}

// A chain far deeper than any file stores, released on a thread of 256 KiB of stack, which a
// release that recursed once a level would overflow.
TEST(VectorOwnerRelease, DeepChainNeedsNoDeeperStack) {
  EXPECT_EXIT(
      {
        auto* top = new VectorOwner;
        VectorOwner* level = top;
        for (int i = 0; i < 100000; ++i) {
          level->child = new VectorOwner;
          level = level->child;
          level->data = halvek_malloc(8);
        }
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 << 10);
        pthread_t thread;
        const auto release = [](void* owner) -> void* {
          delete static_cast<VectorOwner*>(owner);
          return nullptr;
        };
        if (pthread_create(&thread, &attr, release, top) != 0) std::exit(3);
        pthread_join(thread, nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// An owner whose every owned field holds something, keep_alive counting its releases.
struct FilledOwner {
  std::shared_ptr<int> released = std::make_shared<int>(0);
  VectorOwner owner;
  LogicalType logical{1, 2, 3, 4, 5, {0, 0}, 6};

  FilledOwner() {
    owner.vector.length = 9;
    owner.data = halvek_malloc(8);
    owner.validity = halvek_malloc(8);
    owner.selection = halvek_malloc(8);
    owner.aux_buffer = halvek_malloc(8);
    owner.logical = &logical;
    owner.child = new VectorOwner;
    owner.extra_buffer = halvek_malloc(8);
    std::shared_ptr<int> count = released;
    owner.keep_alive = std::shared_ptr<void>(new int(0), [count](void* p) {
      ++*count;
      delete static_cast<int*>(p);
    });
  }
};

// Every owned field in the order of the record.
std::vector<const void*> owned(const VectorOwner& o) {
  return {o.data,  o.validity,     o.selection,       o.aux_buffer,
          o.child, o.extra_buffer, o.keep_alive.get()};
}

TEST(VectorOwnerMove, ConstructionTakesOwnedFieldsAndCopiesLogical) {
  FilledOwner f;
  std::vector<const void*> before = owned(f.owner);
  VectorOwner moved(std::move(f.owner));
  EXPECT_EQ(owned(moved), before);
  EXPECT_EQ(owned(f.owner), std::vector<const void*>(7, nullptr));
  EXPECT_EQ(moved.logical, &f.logical);
  EXPECT_EQ(f.owner.logical, &f.logical);
  EXPECT_EQ(moved.vector.length, 9u);
  EXPECT_EQ(*f.released, 0);
}

TEST(VectorOwnerMove, AssignmentReleasesWhatTheTargetHeld) {
  FilledOwner target;
  FilledOwner source;
  std::vector<const void*> before = owned(source.owner);
  target.owner = std::move(source.owner);
  EXPECT_EQ(*target.released, 1);
  EXPECT_EQ(owned(target.owner), before);
  EXPECT_EQ(owned(source.owner), std::vector<const void*>(7, nullptr));
  EXPECT_EQ(target.owner.logical, &source.logical);
  EXPECT_EQ(*source.released, 0);
  // Under the address sanitizer a double or missing release fails the run.
}

// An owner whose release appends `id` to a log.
std::shared_ptr<VectorOwner> logged_owner(std::vector<int>* log, int id) {
  VectorOwner o;
  o.keep_alive = std::shared_ptr<void>(nullptr, [log, id](void*) { log->push_back(id); });
  return make_shared_owner(std::move(o));
}

TEST(MorselRelease, LastReferenceReleasesTheOwnerAndColumnsGoInOrder) {
  std::vector<int> log;
  auto morsel = std::make_shared<CxxMorsel>();
  for (int i = 0; i < 3; ++i) {
    morsel->columns.push_back(MorselColumn{HalvekVector{}, logged_owner(&log, i)});
    morsel->names.push_back(std::string("c").append(std::to_string(i)));
  }
  // Column 1's owner is also held outside the morsel.
  MorselColumn held = morsel->columns[1];
  morsel.reset();
  EXPECT_EQ(log, (std::vector<int>{0, 2}));
  held = MorselColumn{};
  EXPECT_EQ(log, (std::vector<int>{0, 2, 1}));
}

TEST(ArrayElementColumn, SharesTheParentsCountAndKeepsItAlive) {
  std::vector<int> log;
  auto parent_owner = logged_owner(&log, 0);
  parent_owner->child = new VectorOwner;
  parent_owner->child->vector.length = 17;
  parent_owner->child->vector.type = 3;
  MorselColumn parent{parent_owner->vector, parent_owner};
  parent_owner.reset();

  MorselColumn element = array_element_column(parent);
  EXPECT_EQ(element.owner.get(), parent.owner->child);
  EXPECT_EQ(element.vector.length, 17u);
  EXPECT_EQ(element.vector.type, 3u);
  EXPECT_EQ(parent.owner.use_count(), 2);
  EXPECT_EQ(element.owner.use_count(), 2);

  // The element column alone keeps the parent owner, and so the child, alive.
  parent = MorselColumn{};
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(element.owner->vector.length, 17u);
  element = MorselColumn{};
  EXPECT_EQ(log, std::vector<int>{0});
}

TEST(ArrayElementColumn, EmptyWithoutOwnerOrChild) {
  EXPECT_EQ(array_element_column(MorselColumn{}).owner, nullptr);
  std::vector<int> log;
  MorselColumn childless{HalvekVector{}, logged_owner(&log, 0)};
  MorselColumn element = array_element_column(childless);
  EXPECT_EQ(element.owner, nullptr);
  EXPECT_EQ(childless.owner.use_count(), 1);
}

struct SlotCase {
  const char* name;
  uint8_t bytes[16];  // as stored in a file
  uint32_t length;
  bool is_inline;
  uint32_t buffer_index;
  uint32_t offset;
};

TEST(StringSlotLayout, ReadsFileBytesInPlace) {
  const SlotCase cases[] = {
      {"Empty", {0}, 0, true, 0, 0},
      {"TwelveBytesInline",
       {12, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'},
       12,
       true,
       0,
       0},
      {"ThirteenBytesByReference",
       {13, 0, 0, 0, 'a', 'b', 'c', 'd', 2, 0, 0, 0, 0x10, 0x20, 0, 0},
       13,
       false,
       2,
       0x2010},
      {"ElidedPayload",
       {0, 1, 0, 0, 'x', 'y', 'z', 'w', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       256,
       false,
       0,
       StringSlot::kElidedOffset},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    StringSlot slot;
    std::memcpy(&slot, c.bytes, sizeof slot);
    EXPECT_EQ(slot.length, c.length);
    EXPECT_EQ(slot.is_inline(), c.is_inline);
    if (c.is_inline) {
      EXPECT_EQ(std::memcmp(slot.inline_bytes(), c.bytes + 4, 12), 0);
    } else {
      EXPECT_EQ(std::memcmp(slot.prefix, c.bytes + 4, 4), 0);
      EXPECT_EQ(slot.buffer_index, c.buffer_index);
      EXPECT_EQ(slot.offset, c.offset);
    }
  }
}

TEST(StringTypes, OnlyTheFourStringCodes) {
  for (HalvekType t = 0; t < 200; ++t) {
    EXPECT_EQ(is_string_type(t), t == 60 || t == 63 || t == 64 || t == 65) << t;
  }
}

}  // namespace
