// Small files whose bloom filters and zone maps decode to far more than they store: zstd frames
// of run-length blocks that a column's declared length, its stored values or an element
// column's length seem to allow. For the metadata reader's memory test and
// bench/index_sections_bench.py, through bench/craft_index_sections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/codecs/bloom.h"
#include "format/common/records.h"
#include "tests/cpp/format_image.h"
#include "vector/types.h"

namespace velto_test {

// A zstd frame of `prefix` in one raw block, then `zeros` zero bytes in run-length blocks of
// 128 KiB (4 stored bytes each), the last one shorter.
inline Bytes zstd_frame_of_zeros(const Bytes& prefix, uint64_t zeros) {
  Bytes f = zstd_frame_header(prefix.size() + zeros);
  const auto block = [&](uint32_t type, uint32_t size, bool last) {
    const uint32_t header = (size << 3) | (type << 1) | (last ? 1u : 0u);
    f.insert(f.end(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                       static_cast<uint8_t>(header >> 16)});
  };
  block(0, static_cast<uint32_t>(prefix.size()), zeros == 0);
  f.insert(f.end(), prefix.begin(), prefix.end());
  while (zeros != 0) {
    const uint64_t n = zeros < (1u << 17) ? zeros : (1u << 17);
    zeros -= n;
    block(1, static_cast<uint32_t>(n), zeros == 0);
    f.push_back(0);
  }
  return f;
}

// A zone map of `rows` one-row chunks: zstd-compressed, a few bytes per 8,192 chunks that all
// span ordinals [0, 0]; or plain, 16 bytes a chunk, chunk k spanning [k + 2^32, k + 2^32]
// (ordinals that no interpreter keeps one object for).
inline TestSection one_row_zone_map(uint32_t rows, bool compressed) {
  Bytes header;
  put(&header, uint32_t{1});
  put(&header, rows);
  const uint64_t chunk_bytes = uint64_t{rows} * velto::kZoneChunkBytes;
  if (!compressed) {
    header.reserve(header.size() + chunk_bytes);
    for (int64_t k = 0; k < rows; ++k) {
      put(&header, k + (int64_t{1} << 32));
      put(&header, k + (int64_t{1} << 32));
    }
    return plain(velto::SECTION_ZONE_MAP, std::move(header));
  }
  const uint64_t plain_bytes = header.size() + chunk_bytes;
  return {velto::SECTION_ZONE_MAP,
          velto::ZSTD,
          zstd_frame_of_zeros(header, chunk_bytes),
          plain_bytes,
          {}};
}

// A zstd bloom section as large as the largest filter of `values` values, in 128 KiB blocks.
inline TestSection zstd_bloom_for(uint64_t values) {
  const uint64_t bytes = velto::bloom_largest_payload_bytes(values);
  Bytes header;
  put(&header, uint64_t{(bytes - 8) / 32});
  return {velto::SECTION_BLOOM, velto::ZSTD, zstd_frame_of_zeros(header, bytes - 8), bytes, {}};
}

// An INT64 column of `length` rows without data sections (the metadata reader reads none).
inline TestNode int64_column(const std::string& name, uint32_t length) {
  TestNode n;
  n.name = name;
  n.entry = column_entry(code_of(PhysicalType::kInt64), 1, length, length);
  return n;
}

struct InflatedImage {
  const char* name;  // the file's name as bench/craft_index_sections writes it
  const char* what;
  TestFile file;
};

// One row group of `columns`, declaring `rows` rows.
inline TestFile one_row_group(std::vector<TestNode> columns, uint64_t rows) {
  TestFile f;
  TestRowGroup g;
  g.columns = std::move(columns);
  g.row_count = rows;
  f.row_groups.push_back(std::move(g));
  return f;
}

// `count` columns of `length` rows, each with a zstd zone map of one-row chunks.
inline std::vector<TestNode> zone_mapped(uint32_t count, uint32_t length) {
  std::vector<TestNode> out;
  for (uint32_t i = 0; i < count; ++i) {
    TestNode n = int64_column("c" + std::to_string(i), length);
    n.index_sections.push_back(one_row_zone_map(length, true));
    out.push_back(std::move(n));
  }
  return out;
}

// The files of the metadata reader's memory trial, then files that the bounds on stored values
// and element columns meet, then a plain zone map of one-row chunks: what a file may cost by
// its own bytes.
inline std::vector<InflatedImage> inflated_index_images() {
  constexpr uint32_t kMi = 1u << 20;
  std::vector<InflatedImage> out;
  out.push_back({"zone_map_1m", "one column of 2^20 rows, a zstd zone map of one-row chunks",
                 one_row_group(zone_mapped(1, kMi), kMi)});
  out.push_back({"zone_map_10m", "the same at 10 x 2^20 rows",
                 one_row_group(zone_mapped(1, 10 * kMi), 10 * kMi)});
  out.push_back({"zone_map_10m_one_row", "the same in a row group that declares 1 row",
                 one_row_group(zone_mapped(1, 10 * kMi), 1)});
  out.push_back({"zone_maps_3x8m_one_row", "3 columns x 2^23 rows, row group of 1 row",
                 one_row_group(zone_mapped(3, 8 * kMi), 1)});
  out.push_back({"zone_map_64m", "one column of 2^26 rows, a zstd zone map of one-row chunks",
                 one_row_group(zone_mapped(1, 64 * kMi), 64 * kMi)});
  {
    TestNode n = int64_column("c0", 128 * kMi);
    n.index_sections.push_back(zstd_bloom_for(128 * kMi));
    out.push_back({"bloom_128m_one_row",
                   "a zstd bloom held to a column of 2^27 rows, row group of 1 row",
                   one_row_group({std::move(n)}, 1)});
  }
  {
    TestNode n = int64_column("c0", 1);
    n.entry.selection_kind = 2;
    n.entry.vector_flags = 0;
    n.entry.data_length = UINT32_MAX;
    n.index_sections.push_back(zstd_bloom_for(128 * kMi));
    out.push_back({"bloom_stored_values",
                   "1 row of 2^32 - 1 stored values, a zstd bloom of 2^27 values",
                   one_row_group({std::move(n)}, 1)});
  }
  {
    TestNode element = int64_column("a.element", 128 * kMi);
    element.index_sections.push_back(zstd_bloom_for(128 * kMi));
    TestNode a;
    a.name = "a";
    a.entry = column_entry(code_of(PhysicalType::kArray), 1, 1, 1);
    a.children.push_back(std::move(element));
    out.push_back({"bloom_element", "1 row of 2^27 elements, a zstd bloom of 2^27 values",
                   one_row_group({std::move(a)}, 1)});
  }
  {
    TestNode n = int64_column("c0", kMi);
    n.index_sections.push_back(one_row_zone_map(kMi, false));
    out.push_back({"plain_zone_map_1m",
                   "one column of 2^20 rows, a plain zone map of one-row chunks",
                   one_row_group({std::move(n)}, kMi)});
  }
  return out;
}

}  // namespace velto_test
