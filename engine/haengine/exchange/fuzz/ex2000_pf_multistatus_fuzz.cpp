// A public-folder web server's multistatus answers as any server may send
// them: search answers give folders, property answers a replica list, which
// is decoded with its size bounded; nothing crashes or grows past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exchange/ex2000_mu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string pf_ms_text(reinterpret_cast<const char*>(data), size);
  ex2000_mng::pub_folder_list_t pf_ms_folders;
  if (ex2000_mng::_pf_parse_search(pf_ms_text, pf_ms_folders)) {
    for (const auto& f : pf_ms_folders)
      if (f->name.length() > size || f->url.length() > size) std::abort();
  }
  std::string pf_ms_list;
  if (ex2000_mng::_pf_parse_replicas(pf_ms_text, &pf_ms_list) && pf_ms_list.size() > size) std::abort();
  // The answer's text as a replica list, and the list it carried.
  for (const std::string& list : {pf_ms_text, pf_ms_list}) {
    std::string fixed;
    if (ex2000_mng::_pf_fix_replica_list(list, "/o=Corp/cn=EXCH1", "/o=Corp/cn=EXCH2", &fixed) &&
        fixed.size() > 4 * (list.size() + 64))
      std::abort();
  }
  return 0;
}
