#include "xen/xen_host.h"

#include "tlog/zktr.h"

const xmlrpc_field_s xen_host_fields[] = {
    XMLRPC_FIELD(xen_host_record_s, "Value", xmlrpc_string, value),
    XMLRPC_FIELD(xen_host_record_s, "Value", xmlrpc_string_list, value_list),
    XMLRPC_FIELD(xen_host_record_s, "uuid", xmlrpc_string, uuid),
    XMLRPC_FIELD(xen_host_record_s, "name_label", xmlrpc_string, name_label),
};
const size_t xen_host_field_count = sizeof xen_host_fields / sizeof xen_host_fields[0];

bool xen_host_c::get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& host_ref) {
  ZKTR_ENTRY("xen_host_c::get_by_uuid");
  return xen_call_text(s, "host.get_by_uuid", uuid, host_ref);
}

bool xen_host_c::get_metrics(xen_session_c& s, const char* host_ref, utl_stream_c& metrics_ref) {
  ZKTR_ENTRY("xen_host_c::get_metrics");
  return xen_call_text(s, "host.get_metrics", host_ref, metrics_ref);
}

bool xen_host_c::get_free_memory(xen_session_c& s, const char* host_ref, xen_host_c& host) {
  ZKTR_ENTRY("xen_host_c::get_free_memory");
  utl_stream_c metrics;
  get_metrics(s, host_ref, metrics);
  if (xen_call_text(s, "host_metrics.get_memory_free", metrics.c_str(), host.record.value)) return true;
  host.record.value << char(1);
  return xen_call_text(s, "host.compute_free_memory", host_ref, host.record.value);
}

bool xen_host_c::get_memory_total(xen_session_c& s, const char* host_ref, xen_host_c& host) {
  ZKTR_ENTRY("xen_host_c::get_memory_total");
  utl_stream_c metrics;
  get_metrics(s, host_ref, metrics);
  return xen_call_text(s, "host_metrics.get_memory_total", metrics.c_str(), host.record.value);
}

bool xen_host_c::get_host_CPUs(xen_session_c& s, const char* host_ref, xen_host_c& host) {
  ZKTR_ENTRY("xen_host_c::get_host_CPUs");
  return xen_call_record(s, "host.get_host_CPUs", host_ref, host.record, xen_host_fields, xen_host_field_count,
                         xmlrpc_read_list);
}

bool xen_host_c::get_all_records(xen_session_c& s, xen_record_map_ct<xen_host_record_s>& records) {
  ZKTR_ENTRY("xen_host_c::get_all_records");
  const xen_request_c req(s, "host.get_all_records");
  return xen_call(s, req, xen_read_records(records, xen_host_fields, xen_host_field_count));
}

bool xen_host_c::get_software_version(xen_session_c& s, const char* host_ref, xmlrpc_string_map_t& version) {
  ZKTR_ENTRY("xen_host_c::get_software_version");
  xen_request_c req(s, "host.get_software_version");
  req.add_string(host_ref);
  return xen_call(s, req, xen_read_strings(version));
}
