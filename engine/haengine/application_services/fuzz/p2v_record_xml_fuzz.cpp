// A peer's host HA information carries the full-system record: any text reads
// into it without harm, and what was read writes an element that reads back
// to the same lists and numbers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_services/p2v_ha_info.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

bool p2v_record_fuzz_same(const p2v::host_ha_info_s& a, const p2v::host_ha_info_s& b) {
  return a.cpu_number == b.cpu_number && a.memory_size == b.memory_size && a.max_file_size == b.max_file_size &&
         a.platform == b.platform && a.sys_os_version == b.sys_os_version && a.hal == b.hal &&
         a.error_code == b.error_code && a.adapters.size() == b.adapters.size() &&
         a.volumes.size() == b.volumes.size() && a.disks.size() == b.disks.size() &&
         a.error_services.size() == b.error_services.size() && a.is_service_good == b.is_service_good;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true)) return 0;
  p2v_ha_info_c record;
  if (!record.read_from_xml(tree.root())) return 0;
  xml_tree_c written(new xml_item_c("System_information_data"));
  if (!record.save_to_xml(written.root())) std::abort();
  utl_stream_c out;
  written.save_to_stream(out, false);
  xml_tree_c again;
  if (!again.load_from_str(out.c_str(), false, true)) std::abort();
  p2v_ha_info_c back;
  if (!back.read_from_xml(again.root()) || !p2v_record_fuzz_same(record.info, back.info)) std::abort();
  return 0;
}
