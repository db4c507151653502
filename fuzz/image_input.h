// What the reader fuzz targets share: seeds written by FileWriter (every type, each codec,
// with and without acceleration, nesting, in images of a few columns), and resealing, which
// recomputes every checksum a mutated image carries (sections, row-group footers, the file
// footer) wherever the structure still locates them, so that mutations reach the checks
// behind the checksums.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "format/common/checksum.h"
#include "format/common/records.h"
#include "format/write/writer.h"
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

// The resealed copy of an image, or false when resealing changes no byte: the second read
// would then only repeat the first.
inline bool resealed(const uint8_t* image, size_t size, Bytes* sealed) {
  sealed->assign(image, image + size);
  reseal(sealed);
  return size != 0 && std::memcmp(sealed->data(), image, size) != 0;
}

inline Bytes write_seed(const velto::WriteOptions& options, const CxxMorsel& morsel,
                        uint32_t groups) {
  velto::ImageBytes image;
  velto::FileWriter writer;
  velto::Status s = writer.begin(options, &image);
  for (uint32_t g = 0; s.ok() && g < groups; ++g) s = writer.add_row_group(morsel);
  if (s.ok()) s = writer.finish();
  check(s.ok(), "the writer refused a seed morsel");
  return {image.begin(), image.end()};
}

// The sample morsel's columns [first, first + count) in each of `groups` row groups.
inline Bytes write_sample_columns(const velto::WriteOptions& options, uint32_t rows,
                                  uint32_t groups, size_t first, size_t count) {
  velto::ImageBytes image;
  velto::FileWriter writer;
  velto::Status s = writer.begin(options, &image);
  for (uint32_t g = 0; s.ok() && g < groups; ++g) {
    const std::unique_ptr<velto_test::SampleMorsel> sample = velto_test::sample_morsel(rows, g);
    const size_t end = std::min(first + count, sample->morsel.columns.size());
    CxxMorsel m;
    m.columns.assign(sample->morsel.columns.begin() + first, sample->morsel.columns.begin() + end);
    m.names.assign(sample->morsel.names.begin() + first, sample->morsel.names.begin() + end);
    s = writer.add_row_group(m);
  }
  if (s.ok()) s = writer.finish();
  check(s.ok(), "the writer refused a seed morsel");
  return {image.begin(), image.end()};
}

// Columns of the sample morsel in each seed image. Every truncation and flipped byte of a seed
// is read, and a read's work grows with the columns, so the work of a seed grows with the
// square of its columns: every column kind is spread over small images instead of one large.
inline constexpr size_t kSeedColumns = 3;

// Small writer-made images: every column kind, plain and accelerated, the first of them in
// two row groups (the one seed whose second row group the targets also read); and one column
// long enough to be compressed (zstd, lz4).
inline std::vector<Bytes> seed_images() {
  std::vector<Bytes> images;
  const size_t columns = velto_test::sample_morsel(1)->morsel.columns.size();
  velto::WriteOptions plain;
  velto::WriteOptions accelerated;
  accelerated.read_acceleration = true;
  for (size_t first = 0; first < columns; first += kSeedColumns) {
    images.push_back(write_sample_columns(plain, 6, first == 0 ? 2 : 1, first, kSeedColumns));
    images.push_back(write_sample_columns(accelerated, 9, 1, first, kSeedColumns));
  }

  std::vector<int32_t> slow(3000);
  for (size_t i = 0; i < slow.size(); ++i) slow[i] = static_cast<int32_t>(i / 100);
  velto_test::SampleMorsel m;
  m.columns.push_back(velto_test::TestColumn::dense<int32_t>(3, slow));
  m.add("slow", {&m.columns.back()});
  for (uint8_t codec : {uint8_t{1}, uint8_t{2}}) {
    velto::WriteOptions o;
    o.codec = codec;
    o.zstd_level = codec == 1 ? 1 : 0;
    images.push_back(write_seed(o, m.morsel, 1));
  }
  return images;
}

// One accelerated, zstd-written column long enough for a zone map of two chunks. Only the
// metadata readers read index sections; to read_morsel its 9,000 bit-packed codes are those of
// the small accelerated images, at a thousand times the cost of each flipped byte.
inline Bytes zone_map_seed_image() {
  std::vector<int32_t> few(9000);
  for (size_t i = 0; i < few.size(); ++i) few[i] = static_cast<int32_t>(i % 5);
  velto_test::SampleMorsel n;
  n.columns.push_back(velto_test::TestColumn::dense<int32_t>(3, few));
  n.add("few", {&n.columns.back()});
  velto::WriteOptions o;
  o.read_acceleration = true;
  o.codec = 1;
  o.zstd_level = 1;
  return write_seed(o, n.morsel, 1);
}

}  // namespace velto_fuzz
