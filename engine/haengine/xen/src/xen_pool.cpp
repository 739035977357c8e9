#include "xen/xen_pool.h"

#include "tlog/zktr.h"

const xmlrpc_field_s xen_pool_fields[] = {
    XMLRPC_FIELD(xen_pool_record_s, "value", xmlrpc_string, value),
    XMLRPC_FIELD(xen_pool_record_s, "uuid", xmlrpc_string, uuid),
    XMLRPC_FIELD(xen_pool_record_s, "name_label", xmlrpc_string, name_label),
};
const size_t xen_pool_field_count = sizeof xen_pool_fields / sizeof xen_pool_fields[0];

bool xen_pool_c::get_name_label(xen_session_c& s, const char* pool_ref, xen_pool_c& pool) {
  ZKTR_ENTRY("xen_pool_c::get_name_label");
  return xen_call_record(s, "pool.get_name_label", pool_ref, pool.record, xen_pool_fields, xen_pool_field_count,
                         xmlrpc_read_plain);
}

bool xen_pool_c::get_all_records(xen_session_c& s, xen_record_map_ct<xen_pool_record_s>& records) {
  ZKTR_ENTRY("xen_pool_c::get_all_records");
  const xen_request_c req(s, "pool.get_all_records");
  return xen_call(s, req, xen_read_records(records, xen_pool_fields, xen_pool_field_count));
}
