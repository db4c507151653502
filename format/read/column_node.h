// One column of a row group as its footer stores it: the parsed form that the footer parser
// builds and the section lookup reads its section slice from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/common/records.h"
#include "vector/types.h"

namespace velto {

// One column entry as stored, with its name, descriptor and statistics (zero when absent).
struct ColumnNode {
  ColumnEntry entry{};
  std::string name;
  LogicalType logical{};
  uint8_t has_statistics = 0;
  ColumnStatistics statistics;
  std::vector<ColumnNode> children;
};

}  // namespace velto
