// The paging-file values of the memory-management key are whatever the
// registry holds: Win32_PageFile over any "PagingFiles" and
// "ExistingPageFiles" bytes (of any length, terminated or not) enumerates or
// finds nothing, never reading past a value. The first byte splits the input:
// up to it the first value, the rest the second.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "cim/cim.h"
#include "fuzz_host_root.h"
#include "platform/registry.h"

namespace {

void put(plat::hkey_t k, const char16_t* name, const uint8_t* data, size_t size) {
  plat::reg_set_value(k, name, plat::REG_MULTI_SZ, data, uint32_t(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_root("page_file_list_fuzz");
  if (size == 0) return 0;
  const size_t split = std::min<size_t>(data[0], size - 1);
  plat::hkey_t k = nullptr;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE,
                           u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
                           plat::KEY_ALL_ACCESS, &k, nullptr) == 0) {
    put(k, u"PagingFiles", data + 1, split);
    put(k, u"ExistingPageFiles", data + 1 + split, size - 1 - split);
    plat::reg_close_key(k);
  }
  std::shared_ptr<cim::services> s;
  if (cim::services::connect(".", nullptr, nullptr, "\\root\\cimv2", &s) == cim::S_OK) {
    std::unique_ptr<cim::enumerator> e;
    if (s->exec_query("select * from Win32_PageFile", &e) == cim::S_OK) {
      std::shared_ptr<cim::object> o;
      while (e->next(&o) == cim::S_OK) {
        cim::value v;
        if (!o->get("Name", &v) || v.null || v.s.empty()) std::abort();
      }
    }
  }
  plat::set_host_root("");
  return 0;
}
