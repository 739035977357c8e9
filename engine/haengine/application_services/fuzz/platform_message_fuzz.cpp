// The virtual-platform keys come in a peer's engine message: any data part
// read into a platform record without harm; the record written and read
// again gives the same placement.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_services/p2v_util.h"
#include "fuzz_host_root.h"
#include "transport/z_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("platform_message_fuzz");
  (void)root;
  const std::string text(reinterpret_cast<const char*>(data), size);
  z_data_c message;
  if (!message.load_from_str(text.c_str(), false, true)) return 0;
  p2v_platform_info_s info;
  p2v_util_c::read_virtual_platform_info(message, info);
  if (info.platform_type < 0 || info.platform_type > 5) std::abort();
  z_data_c out;
  p2v_util_c::write_virtual_platform_info(out, info);
  p2v_platform_info_s back;
  p2v_util_c::read_virtual_platform_info(out, back);
  if (back.platform_type != info.platform_type || back.server != info.server || back.appliance != info.appliance ||
      back.port != info.port || back.use_ssl != info.use_ssl || back.storage_name != info.storage_name)
    std::abort();
  return 0;
}
