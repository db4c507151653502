// Builds a few vectors and a morsel through the vector model and prints them.
#include <cstdio>
#include <cstring>

#include "vector/allocator.h"
#include "vector/owner.h"

int main() {
  auto morsel = std::make_shared<CxxMorsel>();
  const int64_t values[] = {10, 20, 30, 40};

  VectorOwner owner;
  owner.data = halvek_malloc(sizeof(values));
  std::memcpy(owner.data, values, sizeof(values));
  // Four rows of type 4, the type the benchmark gives its int64 columns; the null validity pointer
  // passes no null mask.
  owner.vector = halvek_vector_from_dense(owner.data, 4, 4, nullptr);
  auto shared = make_shared_owner(std::move(owner));
  // The column keeps the shared owner beside its vector, which views owner.data.
  morsel->columns.push_back(MorselColumn{shared->vector, shared});
  morsel->names.push_back("id");

  for (size_t c = 0; c < morsel->columns.size(); ++c) {
    const HalvekVector& v = morsel->columns[c].vector;
    std::printf("%s: type %u, %u rows, flags 0x%02x:", morsel->names[c].c_str(), v.type, v.length,
                v.flags);
    for (uint32_t i = 0; i < v.length; ++i) {
      // Each row is read through the selection, so row i prints the stored value at position
      // selection[i], which need not be i.
      std::printf(" %lld",
                  static_cast<long long>(static_cast<const int64_t*>(v.data)[v.selection[i]]));
    }
    std::printf("\n");
  }
  return 0;
}
