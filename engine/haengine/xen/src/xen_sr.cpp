#include "xen/xen_sr.h"

#include "tlog/zktr.h"

const xmlrpc_field_s xen_sr_fields[] = {
    XMLRPC_FIELD(xen_sr_record_s, "Value", xmlrpc_string, value),
    XMLRPC_FIELD(xen_sr_record_s, "Value", xmlrpc_string_list, value_list),
    XMLRPC_FIELD(xen_sr_record_s, "uuid", xmlrpc_string, uuid),
    XMLRPC_FIELD(xen_sr_record_s, "name_label", xmlrpc_string, name_label),
    XMLRPC_FIELD(xen_sr_record_s, "name_description", xmlrpc_string, name_description),
    XMLRPC_FIELD(xen_sr_record_s, "type", xmlrpc_string, type),
    XMLRPC_FIELD(xen_sr_record_s, "content_type", xmlrpc_string, content_type),
    XMLRPC_FIELD(xen_sr_record_s, "shared", xmlrpc_boolean, shared),
    XMLRPC_FIELD(xen_sr_record_s, "virtual_allocation", xmlrpc_string, virtual_allocation),
    XMLRPC_FIELD(xen_sr_record_s, "physical_utilisation", xmlrpc_string, physical_utilisation),
    XMLRPC_FIELD(xen_sr_record_s, "physical_size", xmlrpc_string, physical_size),
};
const size_t xen_sr_field_count = sizeof xen_sr_fields / sizeof xen_sr_fields[0];

int32_t xen_sr_c::operation_from_name(const char* name) {
  static const char* const names[] = {"forget", "plug", "destroy", "vdi_destroy", "scan", "vdi_clone", "unplug"};
  return xen_operation_from_name(name, names, xen_sr_op_unknown);
}

bool xen_sr_c::get_record(xen_session_c& s, const char* sr_ref, xen_sr_c& sr) {
  ZKTR_ENTRY("xen_sr_c::get_record");
  return xen_call_record(s, "SR.get_record", sr_ref, sr.record, xen_sr_fields, xen_sr_field_count);
}

bool xen_sr_c::get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& sr_ref) {
  ZKTR_ENTRY("xen_sr_c::get_by_uuid");
  return xen_call_text(s, "SR.get_by_uuid", uuid, sr_ref);
}

bool xen_sr_c::get_all_records(xen_session_c& s, xen_record_map_ct<xen_sr_record_s>& records) {
  ZKTR_ENTRY("xen_sr_c::get_all_records");
  const xen_request_c req(s, "SR.get_all_records");
  return xen_call(s, req, xen_read_records(records, xen_sr_fields, xen_sr_field_count));
}

bool xen_sr_c::get_allowed_operations(xen_session_c& s, const char* sr_ref, std::vector<int32_t>& operations) {
  ZKTR_ENTRY("xen_sr_c::get_allowed_operations");
  xen_sr_record_s got;
  if (!xen_call_record(s, "SR.get_allowed_operations", sr_ref, got, xen_sr_fields, xen_sr_field_count,
                       xmlrpc_read_list))
    return false;
  for (size_t i = 0; i < got.value_list.count(); ++i) operations.push_back(operation_from_name(got.value_list.at(i)));
  return true;
}
