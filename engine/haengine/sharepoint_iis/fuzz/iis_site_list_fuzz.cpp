// Any site-list file applied to a small metabase: read or refused without a
// crash, and the metabase left loads again with valid paths only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "iis/metabase.h"
#include "sharepoint_iis/iis_support.h"
#include "utl/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("iis_site_list_fuzz");
  const std::string file = root + "/sites.xml";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  iis::metabase_c seed;
  seed.put({"/LM/W3SVC", "IIsWebService", {}});
  seed.put({"/LM/W3SVC/2", "IIsWebServer", {{"ServerComment", "Shop"}}});
  if (!seed.save()) std::abort();
  {
    iis_auto_config_c config;
    if (!config.init("localhost", "localhost")) std::abort();
    utl_stream_c report;
    config.exec_cmd_from_cfg_xml(file.c_str(), report);
  }
  iis::metabase_c after;
  if (!after.load(nullptr)) std::abort();
  for (const iis::node_s* n : after.subtree("/LM"))
    if (!iis::valid_path(n->path)) std::abort();
  return 0;
}
