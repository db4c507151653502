// The readers over row-group footers whose column entries all name one slice of the section
// directory, beside files of about the same footer size that the writer made, at two footer
// sizes ten times apart, so that a run shows how each cost grows with the footer.
//
//   shared_slices [SMALL_COLUMNS] [REPEATS]
//
// The crafted footer holds N columns of no rows and N section entries: one empty data section
// and N - 1 empty sections of an index kind that every reader skips, the data slice of each
// column being all N entries and its index slice the last N - 1, every checksum recomputed.
// The written file holds the writer's columns of one row each, as many as make its footer
// about as large. For each it prints the footer's bytes, the status code each reader gives and
// the best of REPEATS interleaved times of read_morsel (every column, and one chosen by name)
// and read_row_group_metadata.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/cli.h"
#include "format/common/records.h"
#include "format/read/reader.h"
#include "format/write/writer.h"
#include "tests/cpp/format_image.h"
#include "tests/cpp/sample_images.h"

namespace {

using velto_test::Bytes;

struct Image {
  std::string label;
  Bytes bytes;
  uint32_t footer_bytes = 0;
  uint32_t columns = 0;
};

std::string column_name(uint32_t i) {
  char name[16];
  std::snprintf(name, sizeof(name), "c%07u", i);
  return name;
}

uint32_t footer_bytes_of(const Bytes& image) {
  const velto::FileTail tail = velto::load_file_tail(image.data() + image.size() - 24);
  const uint64_t footer_offset = image.size() - 24 - tail.footer_bytes;
  velto::FileFooterHeader h{};
  std::memcpy(&h, image.data() + footer_offset, sizeof(h));
  velto::RowGroupEntry e{};
  std::memcpy(&e, image.data() + footer_offset + sizeof(h) + h.writer_tag_length, sizeof(e));
  return e.footer_bytes;
}

Image crafted(uint32_t n) {
  velto_test::TestRowGroup g;
  g.row_count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    velto_test::TestNode node;
    node.name = column_name(i);
    node.entry = velto_test::column_entry(3, 1, 0, 0);  // INT32, dense, no rows
    node.keep_slices = true;
    node.entry.first_section = 0;
    node.entry.section_count = n;
    node.entry.first_index_section = 1;
    node.entry.index_section_count = n - 1;
    g.columns.push_back(std::move(node));
  }
  // The entries go to the first column; the slices of every column name them all.
  g.columns[0].sections.push_back(velto_test::plain(velto::SECTION_DATA, {}));
  for (uint32_t i = 1; i < n; ++i) g.columns[0].sections.push_back(velto_test::plain(300, {}));
  velto_test::TestFile f;
  f.row_groups.push_back(std::move(g));
  Image image{"crafted", f.build(), 0, n};
  image.footer_bytes = footer_bytes_of(image.bytes);
  return image;
}

Image written(uint32_t n) {
  velto_test::SampleMorsel m;
  for (uint32_t i = 0; i < n; ++i) {
    m.columns.push_back(velto_test::TestColumn::dense<int32_t>(3, {static_cast<int32_t>(i)}));
  }
  for (uint32_t i = 0; i < n; ++i) m.add(column_name(i), {&m.columns[i]});
  Image image{"written", {}, 0, n};
  velto::ImageBytes bytes;
  velto::FileWriter writer;
  velto::Status s = writer.begin(velto::WriteOptions{}, &bytes);
  if (s.ok()) s = writer.add_row_group(m.morsel);
  if (s.ok()) s = writer.finish();
  if (!s.ok()) {
    std::fprintf(stderr, "writer: %s\n", s.message.c_str());
    std::exit(1);
  }
  image.bytes.assign(bytes.begin(), bytes.end());
  image.footer_bytes = footer_bytes_of(image.bytes);
  return image;
}

struct Reader {
  const char* name;
  std::function<int(const Image&)> run;
};

double seconds_of(const std::function<int(const Image&)>& run, const Image& image, int* code) {
  const auto t0 = std::chrono::steady_clock::now();
  *code = run(image);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bench_cli::Cli cli{
      "shared_slices",
      "usage: shared_slices [SMALL_COLUMNS [REPEATS]]\n\n"
      "Times read_morsel and read_row_group_metadata of crafted row-group footers whose "
      "columns all\nname one slice of the section directory, beside written files of about the "
      "same footer size,\nat SMALL_COLUMNS (1 to 100000, default 3600) columns and ten times "
      "as many; prints the best\nof REPEATS (1 to 1000, default 3) runs.\n"};
  cli.answer_help(argc, argv);
  cli.count_between(argc, 0, 2);
  const auto small =
      static_cast<uint32_t>(argc > 1 ? cli.number("SMALL_COLUMNS", argv[1], 1, 100000) : 3600);
  const int repeats = static_cast<int>(argc > 2 ? cli.number("REPEATS", argv[2], 1, 1000) : 3);
  std::vector<Image> images;
  for (const uint32_t n : {small, small * 10}) {
    images.push_back(crafted(n));
    images.push_back(written(n));
  }
  const std::vector<Reader> readers = {
      {"read_morsel all",
       [](const Image& im) {
         CxxMorsel m;
         return velto::read_morsel(im.bytes.data(), im.bytes.size(), 0, {}, &m).code;
       }},
      {"read_morsel one",
       [](const Image& im) {
         velto::ReadOptions o;
         o.columns = {column_name(im.columns / 2)};
         CxxMorsel m;
         return velto::read_morsel(im.bytes.data(), im.bytes.size(), 0, o, &m).code;
       }},
      {"read_row_group_metadata",
       [](const Image& im) {
         velto::RowGroupMetadata md;
         return velto::read_row_group_metadata(im.bytes.data(), im.bytes.size(), 0, &md).code;
       }},
  };
  std::vector<std::vector<double>> best(images.size(), std::vector<double>(readers.size(), 1e30));
  std::vector<std::vector<int>> codes(images.size(), std::vector<int>(readers.size(), 0));
  for (int r = 0; r < repeats; ++r) {
    for (size_t i = 0; i < images.size(); ++i) {
      for (size_t k = 0; k < readers.size(); ++k) {
        best[i][k] = std::min(best[i][k], seconds_of(readers[k].run, images[i], &codes[i][k]));
      }
    }
  }
  std::printf("%-8s %8s %12s", "file", "columns", "footer bytes");
  for (const Reader& r : readers) std::printf(" | %-23s", r.name);
  std::printf("\n");
  for (size_t i = 0; i < images.size(); ++i) {
    std::printf("%-8s %8u %12u", images[i].label.c_str(), images[i].columns,
                images[i].footer_bytes);
    for (size_t k = 0; k < readers.size(); ++k) {
      std::printf(" | %11.3f ms code %-3d", best[i][k] * 1e3, codes[i][k]);
    }
    std::printf("\n");
  }
  return 0;
}
