// A replica's list of changed files from its parent ("ChangedOnly" of
// "SyncWithParent") and the master's changed-files record as a crash or a
// full disk can leave it: a list is taken only within its bounds, every name
// a plain relative path; a record reads as its names or as overflowed.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "sync/changed_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("changed_files_fuzz");
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::map<uint32_t, std::vector<std::string>> names;
  std::string why;
  if (changed_wire_n::decode(input, &names, &why)) {
    size_t count = 0;
    for (const auto& [r, list] : names) {
      if (r > changed_wire_n::max_root) std::abort();
      for (const std::string& n : list)
        if (!changed_files_c::plain_relative(n, 4096)) std::abort();
      count += list.size();
      const changed_subset_c only(list);
      for (const std::string& n : list)
        if (!only.wants(n)) std::abort();
    }
    if (count > changed_wire_n::max_names) std::abort();
    // What it decodes to encodes and decodes to the same.
    std::map<uint32_t, std::vector<std::string>> again;
    if (!changed_wire_n::decode(changed_wire_n::encode(names), &again, &why) || again != names) std::abort();
  }
  const std::string path = root + "/record";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
  changed_files_c record(path, {.files = 64, .path_bytes = 256, .name_bytes = 4096});
  record.load();
  size_t kept = 0;
  for (const auto& [r, list] : record.files()) {
    for (const std::string& n : list)
      if (!changed_files_c::plain_relative(n, 256)) std::abort();
    kept += list.size();
  }
  if (kept > 64 || (record.overflowed() && kept != 0)) std::abort();
  return 0;
}
