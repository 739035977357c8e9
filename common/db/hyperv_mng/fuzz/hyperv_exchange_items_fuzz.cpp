// A guest publishes its key-value items itself: whatever their texts, the
// walk ends with a result, and what it takes from them is no longer than
// they are.
// Input: the item texts, separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hyperv_mng/hyperv_mng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string doc = "<vmdetail>";
  for (size_t i = 0; i < size; ++i)
    if (data[i]) doc.push_back(char(data[i]));
  doc += "</vmdetail>";
  hyperv_mng_n::vm_host_s host;
  if (!hyperv_mng_n::read_exchange_items(doc, &host)) return 0;
  if (host.host_name.size() + host.os_name.size() + host.os_version.size() > doc.size()) std::abort();
  return 0;
}
