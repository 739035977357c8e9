#include "xen/xen_network.h"

#include "tlog/zktr.h"

const xmlrpc_field_s xen_network_fields[] = {
    XMLRPC_FIELD(xen_network_record_s, "Value", xmlrpc_string, value),
    XMLRPC_FIELD(xen_network_record_s, "uuid", xmlrpc_string, uuid),
    XMLRPC_FIELD(xen_network_record_s, "name_label", xmlrpc_string, name_label),
    XMLRPC_FIELD(xen_network_record_s, "name_description", xmlrpc_string, name_description),
    XMLRPC_FIELD(xen_network_record_s, "other_config", xmlrpc_map_written, other_config),
};
const size_t xen_network_field_count = sizeof xen_network_fields / sizeof xen_network_fields[0];

bool xen_network_c::get_uuid(xen_session_c& s, const char* network_ref, utl_stream_c& uuid) {
  ZKTR_ENTRY("xen_network_c::get_uuid");
  return xen_call_text_whole(s, "network.get_uuid", network_ref, uuid);
}

bool xen_network_c::get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& network_ref) {
  ZKTR_ENTRY("xen_network_c::get_by_uuid");
  return xen_call_text(s, "network.get_by_uuid", uuid, network_ref);
}

bool xen_network_c::get_record(xen_session_c& s, const char* network_ref, xen_network_c& network) {
  ZKTR_ENTRY("xen_network_c::get_record");
  return xen_call_record(s, "network.get_record", network_ref, network.record, xen_network_fields,
                         xen_network_field_count);
}

bool xen_network_c::create(xen_session_c& s, const xen_network_record_s& network, utl_stream_c& network_ref) {
  ZKTR_ENTRY("xen_network_c::create");
  xen_request_c req(s, "network.create");
  req.add_struct(network, xen_network_fields, xen_network_field_count);
  return xen_call(s, req, xen_read_text(network_ref));
}

bool xen_network_c::destroy(xen_session_c& s, const char* network_ref) {
  ZKTR_ENTRY("xen_network_c::destroy");
  return xen_call_status(s, "network.destroy", network_ref);
}

bool xen_network_c::get_all_records(xen_session_c& s, xen_record_map_ct<xen_network_record_s>& records) {
  ZKTR_ENTRY("xen_network_c::get_all_records");
  const xen_request_c req(s, "network.get_all_records");
  return xen_call(s, req, xen_read_records(records, xen_network_fields, xen_network_field_count));
}

std::u16string xen_network_c::get_wide_uuid() const { return xen_to_utf16(record.uuid.c_str()); }
