// The IIS settings text a relation document carries, applied on the fuzz
// host: malformed texts are refused before the metabase is touched, and
// whatever happens no copy of an apply in progress is left behind.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_services/auto_configuration.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("iis_settings_apply_fuzz");
  (void)root;
  const std::string settings(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree(new xml_item_c("migration_doc_root"));
  auto* config = new xml_item_c("rep_config_info");
  xml_tree_attach(config, tree.root());
  config->set_attribute("iis_setting", settings.c_str());
  utl_stream_c text;
  tree.save_to_stream(text, true);
  auto_configuration_iis_c iis;
  utl_stream_c message;
  iis._autoconfig_replica(text, message);
  if (::access(plat::host_path("iis/metabase.autocfg").c_str(), F_OK) == 0) std::abort();
  return 0;
}
