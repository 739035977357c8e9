// A XenAPI host's answers are hostile: any text reads, within the XML
// reader's bounds, into a record, a record map or a string map, or fails,
// never a crash. The first byte picks the read kind and the table; the rest
// is the answer as the transport collected it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "xen/xen_host.h"
#include "xen/xen_network.h"
#include "xen/xen_pool.h"
#include "xen/xen_sr.h"
#include "xen/xen_vbd.h"
#include "xen/xen_vdi.h"
#include "xen/xen_vif.h"
#include "xen/xen_vm.h"
#include "xen/xen_vm_guest_metrics.h"
#include "xen/xmlrpc.h"

namespace {

struct table_s {
  const xmlrpc_field_s* fields;
  size_t count;
  xmlrpc_record_factory_t factory;
};


std::unique_ptr<xmlrpc_record_s> new_vif_record() { return std::make_unique<xen_vif_record_s>(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  const table_s tables[] = {
      {xen_host_fields, xen_host_field_count, &xen_host_c::new_record},
      {xen_sr_fields, xen_sr_field_count, &xen_sr_c::new_record},
      {xen_vdi_fields, xen_vdi_field_count, &xen_vdi_c::new_record},
      {xen_vm_guest_metrics_fields, xen_vm_guest_metrics_field_count, &xen_vm_guest_metrics_c::new_record},
      {xen_pool_fields, xen_pool_field_count, &xen_pool_c::new_record},
      {xen_network_fields, xen_network_field_count, &xen_network_c::new_record},
      {xen_vm_fields, xen_vm_field_count, &xen_vm_c::new_record},
      {xen_vbd_fields, xen_vbd_field_count, &xen_vbd_c::new_record},
      {xen_vif_fields, xen_vif_field_count, &new_vif_record},
  };
  const table_s& t = tables[(data[0] & 0x0f) % 9];
  static const int32_t kinds[] = {xmlrpc_read_plain, xmlrpc_read_list, xmlrpc_read_record, xmlrpc_read_records,
                                  xmlrpc_read_strings};
  const int32_t kind = kinds[(data[0] >> 4) % 5];
  if (kind == xmlrpc_read_records) {
    xmlrpc_record_map_t records;
    if (xmlrpc_read_value(records, answer.c_str(), t.fields, t.count, t.factory))
      for (const auto& [ref, record] : records)
        if (!record) std::abort();
  } else if (kind == xmlrpc_read_strings) {
    xmlrpc_string_map_t map;
    xmlrpc_read_value(map, answer.c_str());
  } else {
    std::unique_ptr<xmlrpc_record_s> record = t.factory();
    xmlrpc_read_value(*record, answer.c_str(), t.fields, t.count, kind);
    utl_stream_c text;
    xmlrpc_text_record_s whole(text);
    xmlrpc_read_value(whole, answer.c_str(), xmlrpc_text_fields, xmlrpc_text_field_count, kind);
  }
  const std::u16string description = xmlrpc_error_description(answer.c_str());
  if (!description.empty() && description.back() != u' ') std::abort();
  (void)xmlrpc_check_status(answer.c_str());
  return 0;
}
