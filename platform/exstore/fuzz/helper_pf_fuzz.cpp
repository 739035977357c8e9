// The public-folder service's answers as the helper reads them
// (exstore/helper.h): any text reads or is refused, a folder list stays
// bounded and every URL read is not empty, and a replica list read rewrites
// or is refused.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exstore/helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace exstore::helper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<pf_folder_s> folders;
  if (parse_pf_search(text, &folders)) {
    if (folders.size() > max_pf_folders) std::abort();
    for (const pf_folder_s& f : folders)
      if (f.url.empty() || f.url.size() > size) std::abort();
  }
  std::string list, fixed;
  if (parse_pf_replicas(text, &list) && fix_pf_list(list, "CN=SRC", "CN=TRG", &fixed) && fixed.size() % 4 != 0)
    std::abort();
  fix_pf_list(std::string(text), "CN=SRC", "CN=TRG", &fixed);
  return 0;
}
