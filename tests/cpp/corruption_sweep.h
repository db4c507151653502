// The corruption sweep: every byte of an image changed in turn (inverted, and plus one), every
// reader run over every row group of the changed image, and each change sorted by what
// noticed it: one of the three checksums, a structural check, nothing because the data read
// back unchanged, or nothing while the data read back different. The bytes are sorted by the
// region of the image they lie in, so that a change that went unnoticed names its region.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "format/common/records.h"
#include "format/common/status.h"
#include "read_back.h"
#include "writer_image.h"

namespace velto_test {

// Where a byte lies. The head and tail are the only bytes no checksum covers by design: the
// tail holds the footer's checksum and length, and the head is compared with the tail.
enum Region { kHead, kData, kRowGroupFooter, kFileFooter, kTail, kUncovered, kRegionCount };
inline const char* const kRegionNames[kRegionCount] = {
    "head", "sections", "row-group footers", "file footer", "tail", "no checksum"};

enum Outcome {
  kFooterChecksum,    // the file footer's checksum
  kRowGroupChecksum,  // a row-group footer's checksum
  kSectionChecksum,   // a section's checksum
  kStructural,        // any other refusal
  kNoEffect,          // every reader succeeded with the unchanged results
  kUnnoticed,         // a reader succeeded with a different result
  kOutcomeCount
};
inline const char* const kOutcomeNames[kOutcomeCount] = {
    "footer-sum", "rg-footer-sum", "section-sum", "structural", "no-effect", "UNNOTICED"};

// The region of every byte, from the image's own layout.
inline std::vector<uint8_t> image_regions(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> region(image.size(), kUncovered);
  auto mark = [&](uint64_t offset, uint64_t bytes, Region r) {
    for (uint64_t i = offset; i < offset + bytes && i < image.size(); ++i) region[i] = r;
  };
  const ParsedFile f = parse_image(image);
  mark(0, velto::kFileHeadBytes, kHead);
  mark(image.size() - velto::kFileTailBytes, velto::kFileTailBytes, kTail);
  mark(f.footer_offset, f.tail.footer_bytes, kFileFooter);
  for (const ParsedRowGroup& g : f.row_groups) {
    mark(g.directory_entry.footer_offset, g.directory_entry.footer_bytes, kRowGroupFooter);
    for (const velto::SectionEntry& s : g.sections) mark(s.offset, s.stored_bytes, kData);
  }
  return region;
}

inline Outcome outcome_of(const velto::Status& st) {
  if (st.code != velto::kChecksumMismatch) return kStructural;
  if (st.message.rfind("footer checksum", 0) == 0) return kFooterChecksum;
  if (st.message.rfind("row group ", 0) == 0) return kRowGroupChecksum;
  return kSectionChecksum;
}

struct Unnoticed {
  uint64_t offset;
  const char* change;
  const char* reader;
  uint32_t row_group;
};

struct SweepResult {
  uint64_t image_bytes = 0;
  uint64_t changes = 0;
  std::array<uint64_t, kRegionCount> region_bytes{};
  // Changes by the region of the changed byte and by outcome.
  std::array<std::array<uint64_t, kOutcomeCount>, kRegionCount> counts{};
  std::vector<Unnoticed> unnoticed;  // the first few, in offset order

  uint64_t total(Outcome o) const {
    uint64_t n = 0;
    for (const auto& r : counts) n += r[o];
    return n;
  }
};

// A change's outcome: the first reader to succeed with a different result makes it
// unnoticed; otherwise the first refusal names what caught it.
inline Outcome judge(const std::vector<uint8_t>& changed, const std::vector<ReadCall>& calls,
                     const std::vector<std::string>& want, const ReadCall** culprit) {
  bool refused = false;
  Outcome first = kNoEffect;
  for (size_t c = 0; c < calls.size(); ++c) {
    std::string got;
    const velto::Status st = calls[c].run(changed.data(), changed.size(), &got);
    if (st.ok()) {
      if (got != want[c]) {
        *culprit = &calls[c];
        return kUnnoticed;
      }
    } else if (!refused) {
      refused = true;
      first = outcome_of(st);
    }
  }
  return first;
}

// How many ways sweep() changes each byte it changes.
inline constexpr uint64_t kChangesPerByte = 2;

// The image must read cleanly; `threads` share the byte positions. With a stride above 1 only
// the positions first, first + stride, ... are changed. `done`, where given, counts the changes
// judged so far, for a caller that shows progress.
inline SweepResult sweep(const std::vector<uint8_t>& image, uint32_t row_groups,
                         unsigned threads = 1, uint64_t stride = 1, uint64_t first = 0,
                         std::atomic<uint64_t>* done = nullptr) {
  SweepResult result;
  result.image_bytes = image.size();
  const std::vector<uint8_t> region = image_regions(image);
  for (uint8_t r : region) ++result.region_bytes[r];
  const std::vector<ReadCall> calls = read_calls(row_groups);
  std::vector<std::string> want(calls.size());
  for (size_t c = 0; c < calls.size(); ++c) {
    if (!calls[c].run(image.data(), image.size(), &want[c]).ok()) return result;
  }
  std::mutex mutex;
  auto work = [&](unsigned t) {
    std::vector<uint8_t> changed = image;
    std::array<std::array<uint64_t, kOutcomeCount>, kRegionCount> counts{};
    std::vector<Unnoticed> unnoticed;
    for (uint64_t i = first + t * stride; i < image.size(); i += threads * stride) {
      const uint8_t original = image[i];
      const struct {
        const char* name;
        uint8_t value;
      } changes[] = {{"xor 0xFF", static_cast<uint8_t>(original ^ 0xFF)},
                     {"+1", static_cast<uint8_t>(original + 1)}};
      static_assert(std::size(changes) == kChangesPerByte);
      for (const auto& change : changes) {
        changed[i] = change.value;
        const ReadCall* culprit = nullptr;
        const Outcome o = judge(changed, calls, want, &culprit);
        ++counts[region[i]][o];
        if (o == kUnnoticed)
          unnoticed.push_back({i, change.name, culprit->name(), culprit->row_group});
      }
      changed[i] = original;
      if (done != nullptr) done->fetch_add(kChangesPerByte, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (int r = 0; r < kRegionCount; ++r) {
      for (int o = 0; o < kOutcomeCount; ++o) result.counts[r][o] += counts[r][o];
    }
    result.unnoticed.insert(result.unnoticed.end(), unnoticed.begin(), unnoticed.end());
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t);
  for (std::thread& th : pool) th.join();
  const uint64_t positions =
      image.size() > first ? (image.size() - first + stride - 1) / stride : 0;
  result.changes = kChangesPerByte * positions;
  std::sort(result.unnoticed.begin(), result.unnoticed.end(),
            [](const Unnoticed& a, const Unnoticed& b) { return a.offset < b.offset; });
  return result;
}

inline void print_sweep_header(std::FILE* out) {
  std::fprintf(out, "%-22s %8s %8s", "image", "bytes", "changes");
  for (const char* name : kOutcomeNames) std::fprintf(out, " %13s", name);
  std::fprintf(out, "\n");
}

// One line per image, then one per region that saw anything but checksum catches.
inline void print_sweep(std::FILE* out, const std::string& name, const SweepResult& r) {
  std::fprintf(out, "%-22s %8llu %8llu", name.c_str(),
               static_cast<unsigned long long>(r.image_bytes),
               static_cast<unsigned long long>(r.changes));
  for (int o = 0; o < kOutcomeCount; ++o) {
    std::fprintf(out, " %13llu", static_cast<unsigned long long>(r.total(static_cast<Outcome>(o))));
  }
  std::fprintf(out, "\n");
  for (int g = 0; g < kRegionCount; ++g) {
    if (r.region_bytes[g] == 0) continue;
    std::fprintf(out, "  %-20s %8llu %8s", kRegionNames[g],
                 static_cast<unsigned long long>(r.region_bytes[g]), "");
    for (int o = 0; o < kOutcomeCount; ++o) {
      std::fprintf(out, " %13llu", static_cast<unsigned long long>(r.counts[g][o]));
    }
    std::fprintf(out, "\n");
  }
  for (size_t i = 0; i < r.unnoticed.size() && i < 10; ++i) {
    const Unnoticed& u = r.unnoticed[i];
    std::fprintf(out, "  unnoticed: byte %llu %s, %s row group %u\n",
                 static_cast<unsigned long long>(u.offset), u.change, u.reader, u.row_group);
  }
}

}  // namespace velto_test
