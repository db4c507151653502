// The scan of a column's selection codes that decides its selection kind and checks every code
// against the number of stored values, dispatched at run time to the widest instruction set
// that the processor has.
#pragma once

#include <cstdint>

namespace velto {

// What one pass over the codes learnt: whether code i is i for every row, whether every code
// is 0, and whether some code is at or above the number of stored values.
struct SelectionScan {
  bool identity = true;
  bool zeros = true;
  bool out_of_range = false;
};

// Visits every one of codes[0, length); a length of 0 is the identity and all zeros.
SelectionScan scan_selection_codes(const uint32_t* codes, uint32_t length, uint32_t data_length);

}  // namespace velto
