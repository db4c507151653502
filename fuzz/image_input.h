// What the reader fuzz targets share: seeds written by FileWriter (every type, each codec,
// with and without acceleration, nesting), and resealing, which recomputes every checksum a
// mutated image carries (sections, row-group footers, the file footer) wherever the structure
// still locates them, so that mutations reach the checks behind the checksums.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "format/checksum.h"
#include "format/records.h"
#include "format/writer.h"
#include "fuzz/fuzz_support.h"
#include "tests/cpp/sample_images.h"

namespace velto_fuzz {

namespace image_detail {

// A tolerant walk: false as soon as a length does not fit.
class Walk {
 public:
  Walk(uint8_t* p, uint64_t n) : p_(p), n_(n) {}
  uint8_t* at(uint64_t len) {
    if (len > n_ - pos_) return nullptr;
    uint8_t* r = p_ + pos_;
    pos_ += len;
    return r;
  }
  template <typename T>
  bool get(T* out) {
    const uint8_t* q = at(sizeof(T));
    if (q == nullptr) return false;
    std::memcpy(out, q, sizeof(T));
    return true;
  }

 private:
  uint8_t* p_;
  uint64_t n_;
  uint64_t pos_ = 0;
};

inline bool skip_columns(Walk& w, uint32_t count, int depth) {
  if (depth > 40) return false;
  for (uint32_t i = 0; i < count; ++i) {
    velto::ColumnEntry e;
    if (!w.get(&e) || w.at(e.name_length) == nullptr) return false;
    if (e.has_logical != 0 && w.at(12) == nullptr) return false;
    if (e.child_count > 1 || !skip_columns(w, e.child_count, depth + 1)) return false;
  }
  return true;
}

template <typename T>
void set(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

}  // namespace image_detail

inline void reseal(Bytes* image) {
  using namespace image_detail;
  const uint64_t size = image->size();
  if (size < velto::kMinFileBytes) return;
  uint8_t* b = image->data();
  velto::FileTail tail = velto::load_file_tail(b + size - velto::kFileTailBytes);
  if (tail.footer_bytes > size - 40) return;
  const uint64_t footer_at = size - 24 - tail.footer_bytes;
  Walk f(b + footer_at, tail.footer_bytes);
  velto::FileFooterHeader h;
  if (f.get(&h) && f.at(h.writer_tag_length) != nullptr) {
    for (uint32_t r = 0; r < h.row_group_count && r < 4096; ++r) {
      uint8_t* entry_bytes = f.at(sizeof(velto::RowGroupEntry));
      if (entry_bytes == nullptr) break;
      velto::RowGroupEntry e;
      std::memcpy(&e, entry_bytes, sizeof(e));
      if (e.footer_offset > size || e.footer_bytes > size - e.footer_offset) continue;
      uint8_t* rg = b + e.footer_offset;
      Walk w(rg, e.footer_bytes);
      velto::RowGroupFooterHeader rh;
      if (w.get(&rh) && w.at(rh.writer_tag_length) != nullptr &&
          skip_columns(w, rh.column_count, 0)) {
        for (uint32_t s = 0; s < rh.section_count; ++s) {
          uint8_t* sb = w.at(sizeof(velto::SectionEntry));
          if (sb == nullptr) break;
          velto::SectionEntry se;
          std::memcpy(&se, sb, sizeof(se));
          if (se.offset > size || se.stored_bytes > size - se.offset) continue;
          se.checksum = velto::checksum_xxh3_64(b + se.offset, se.stored_bytes);
          std::memcpy(sb, &se, sizeof(se));
        }
      }
      // The row-group footer may overlap the file footer; the latter is sealed last.
      set(entry_bytes + 40, velto::checksum_xxh3_64(rg, e.footer_bytes));
    }
  }
  tail.footer_checksum = velto::checksum_xxh3_64(b + footer_at, tail.footer_bytes);
  std::memcpy(b + size - velto::kFileTailBytes, &tail, sizeof(tail));
}

inline Bytes write_seed(const velto::WriteOptions& options, const CxxMorsel& morsel,
                        uint32_t groups) {
  Bytes image;
  velto::FileWriter writer;
  velto::Status s = writer.begin(options, &image);
  for (uint32_t g = 0; s.ok() && g < groups; ++g) s = writer.add_row_group(morsel);
  if (s.ok()) s = writer.finish();
  check(s.ok(), "the writer refused a seed morsel");
  return image;
}

// Small writer-made images, each a few kilobytes so that every truncation and flipped byte
// stays quick: every column kind, plain and accelerated; and one column long enough to be
// compressed (zstd, lz4) or to carry a zone map of two chunks.
inline void image_seeds(std::vector<Seed>* seeds, const Bytes& arguments) {
  auto add = [&](const Bytes& image) { seeds->push_back(make_seed(arguments, image)); };
  velto::WriteOptions options;
  add(velto_test::write_sample(options, 6, 2));
  options.read_acceleration = true;
  add(velto_test::write_sample(options, 9, 1));

  std::vector<int32_t> slow(3000), few(9000);
  for (size_t i = 0; i < slow.size(); ++i) slow[i] = static_cast<int32_t>(i / 100);
  for (size_t i = 0; i < few.size(); ++i) few[i] = static_cast<int32_t>(i % 5);
  velto_test::SampleMorsel m;
  m.columns.push_back(velto_test::TestColumn::dense<int32_t>(3, slow));
  m.add("slow", {&m.columns.back()});
  velto_test::SampleMorsel n;
  n.columns.push_back(velto_test::TestColumn::dense<int32_t>(3, few));
  n.add("few", {&n.columns.back()});
  for (uint8_t codec : {uint8_t{1}, uint8_t{2}}) {
    velto::WriteOptions o;
    o.codec = codec;
    o.zstd_level = codec == 1 ? 1 : 0;
    add(write_seed(o, m.morsel, 1));
  }
  velto::WriteOptions o;
  o.read_acceleration = true;
  o.codec = 1;
  o.zstd_level = 1;
  add(write_seed(o, n.morsel, 1));
}

}  // namespace velto_fuzz
