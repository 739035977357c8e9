// An account or proxy text as a management connection sends it: read by the
// editing operations that need no answer from EC2 (the manager has no file,
// so nothing is written). A text naming a proxy server is not tried: the
// test of a proxy connects to it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ec2/cloud_account.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cloud_account_mng_c m;
  m.remove_account_xml(text);
  m.set_account_region_xml(text, "us-east-1");
  if (text.find("server") == std::string::npos) {
    std::string error;
    m.set_web_proxy_xml(text, &error);
  }
  std::string out;
  if (!m.get_config_xml(&out) || out.find("<zk_cloud") == std::string::npos) std::abort();
  return 0;
}
