// A storage group's log prefix as the directory or a peer's record gives
// it: any text reads as a number the tree can hold, or as none, and a
// number written back in the prefix's form reads the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "application_db/exch_db_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string prefix(reinterpret_cast<const char*>(data), size);
  const int64_t number = ex2k_log_prefix_number(prefix);
  if (number < -1 || number > 0xFFFFFFFEll) std::abort();
  if (number < 0) return 0;
  char again[16];
  std::snprintf(again, sizeof again, "E%llX", static_cast<unsigned long long>(number));
  if (ex2k_log_prefix_number(again) != number) std::abort();
  return 0;
}
