#include "xen/xen_vdi.h"

#include "tlog/zktr.h"

// SR after sharable: the order a created disk's struct lists its members in.
const xmlrpc_field_s xen_vdi_fields[] = {
    XMLRPC_FIELD(xen_vdi_record_s, "Value", xmlrpc_string, value),
    XMLRPC_FIELD(xen_vdi_record_s, "Value", xmlrpc_string_list, value_list),
    XMLRPC_FIELD(xen_vdi_record_s, "uuid", xmlrpc_string, uuid),
    XMLRPC_FIELD(xen_vdi_record_s, "name_label", xmlrpc_string, name_label),
    XMLRPC_FIELD(xen_vdi_record_s, "name_description", xmlrpc_string, name_description),
    XMLRPC_FIELD(xen_vdi_record_s, "type", xmlrpc_string, type),
    XMLRPC_FIELD(xen_vdi_record_s, "read_only", xmlrpc_boolean, read_only),
    XMLRPC_FIELD(xen_vdi_record_s, "sharable", xmlrpc_boolean, sharable),
    XMLRPC_FIELD(xen_vdi_record_s, "SR", xmlrpc_string, SR),
    XMLRPC_FIELD(xen_vdi_record_s, "virtual_size", xmlrpc_int64, virtual_size),
    XMLRPC_NESTED("other_config"),
};
const size_t xen_vdi_field_count = sizeof xen_vdi_fields / sizeof xen_vdi_fields[0];

int32_t xen_vdi_c::operation_from_name(const char* name) {
  static const char* const names[] = {"scan",     "clone",  "copy",         "resize",          "resize_online",
                                      "snapshot", "destroy", "forget",      "update",          "force_unlock",
                                      "generate_config", "blocked"};
  return xen_operation_from_name(name, names, xen_vdi_op_unknown);
}

bool xen_vdi_c::get_record(xen_session_c& s, const char* vdi_ref, xen_vdi_c& vdi) {
  ZKTR_ENTRY("xen_vdi_c::get_record");
  return xen_call_record(s, "VDI.get_record", vdi_ref, vdi.record, xen_vdi_fields, xen_vdi_field_count);
}

bool xen_vdi_c::get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& vdi_ref) {
  ZKTR_ENTRY("xen_vdi_c::get_by_uuid");
  return xen_call_text(s, "VDI.get_by_uuid", uuid, vdi_ref);
}

bool xen_vdi_c::get_allowed_operations(xen_session_c& s, const char* vdi_ref, std::vector<int32_t>& operations) {
  ZKTR_ENTRY("xen_vdi_c::get_allowed_operations");
  xen_vdi_record_s got;
  if (!xen_call_record(s, "VDI.get_allowed_operations", vdi_ref, got, xen_vdi_fields, xen_vdi_field_count,
                       xmlrpc_read_list))
    return false;
  for (size_t i = 0; i < got.value_list.count(); ++i) operations.push_back(operation_from_name(got.value_list.at(i)));
  return true;
}

bool xen_vdi_c::get_all_records(xen_session_c& s, xen_record_map_ct<xen_vdi_record_s>& records) {
  ZKTR_ENTRY("xen_vdi_c::get_all_records");
  const xen_request_c req(s, "VDI.get_all_records");
  return xen_call(s, req, xen_read_records(records, xen_vdi_fields, xen_vdi_field_count));
}

bool xen_vdi_c::get_uuid(xen_session_c& s, const char* vdi_ref, utl_stream_c& uuid) {
  ZKTR_ENTRY("xen_vdi_c::get_uuid");
  return xen_call_text_whole(s, "VDI.get_uuid", vdi_ref, uuid);
}

bool xen_vdi_c::destroy(xen_session_c& s, const char* vdi_ref) {
  ZKTR_ENTRY("xen_vdi_c::destroy");
  return xen_call_status(s, "VDI.destroy", vdi_ref);
}

bool xen_vdi_c::create(xen_session_c& s, const xen_vdi_record_s& disk, utl_stream_c& vdi_ref) {
  ZKTR_ENTRY("xen_vdi_c::create");
  xen_request_c req(s, "VDI.create");
  req.add_struct(disk, xen_vdi_fields, xen_vdi_field_count);
  return xen_call(s, req, xen_read_text(vdi_ref));
}
