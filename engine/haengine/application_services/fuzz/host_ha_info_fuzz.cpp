// "System_information_data" is a peer's document: any text read into a host
// HA information object without harm, and what was read writes a document
// that reads back to the same one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_services/ha_info.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {
std::string host_ha_text(ha_info_c& info) {
  xml_tree_c tree;
  info.save_to_xml(tree);
  utl_stream_c out;
  tree.save_to_stream(out, false);
  return std::string(out.c_str(), out.length());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  ha_info_c info;
  if (!info.read_from_xml(tree.root())) return 0;
  if (info.user_name.size() > ha_info_c::user_name_limit) std::abort();
  const std::string written = host_ha_text(info);
  xml_tree_c again;
  if (!again.load_from_str(written.c_str(), false, true)) std::abort();
  ha_info_c back;
  if (!back.read_from_xml(again.root()) || host_ha_text(back) != written) std::abort();
  return 0;
}
