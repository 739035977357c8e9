// Any IIS configuration document applied to a small metabase: the import
// never crashes, never writes a key outside "/LM", never touches the site a
// skip path names, and leaves a metabase that loads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_host_root.h"
#include "iis/metabase.h"
#include "sharepoint_iis/iis_support.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_root("iis_config_import_fuzz");
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  iis::metabase_c seed;
  seed.put({"/LM/W3SVC", "IIsWebService", {}});
  seed.put({"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "keep"}}});
  seed.put({"/LM/W3SVC/2", "IIsWebServer", {{"ServerComment", "other"}}});
  if (!seed.save()) std::abort();
  {
    iis_auto_config_c config;
    if (!config.init(nullptr, "localhost")) std::abort();
    config._set_all_keys(tree.root(), {"/LM/W3SVC/1"});
  }
  iis::metabase_c after;
  if (!after.load(nullptr)) std::abort();
  const iis::node_s* kept = after.find("/LM/W3SVC/1");
  if (!kept || kept->keys.at("ServerComment") != "keep" || after.subtree("/LM/W3SVC/1").size() != 1) std::abort();
  for (const iis::node_s* n : after.subtree("/LM"))
    if (!iis::valid_path(n->path)) std::abort();
  return 0;
}
