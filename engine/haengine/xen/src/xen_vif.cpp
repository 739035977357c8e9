#include "xen/xen_vif.h"

#include "tlog/zktr.h"

const xmlrpc_field_s xen_vif_fields[] = {
    XMLRPC_FIELD(xen_vif_record_s, "Value", xmlrpc_string_list, value_list),
    XMLRPC_FIELD(xen_vif_record_s, "VM", xmlrpc_string, VM),
    XMLRPC_FIELD(xen_vif_record_s, "network", xmlrpc_string, network),
    XMLRPC_FIELD(xen_vif_record_s, "MAC", xmlrpc_string, MAC),
    XMLRPC_FIELD(xen_vif_record_s, "MTU", xmlrpc_int64, MTU),
    XMLRPC_FIELD(xen_vif_record_s, "device", xmlrpc_string, device),
    XMLRPC_NESTED("other_config"),
    XMLRPC_FIELD(xen_vif_record_s, "qos_algorithm_type", xmlrpc_string, qos_algorithm_type),
    XMLRPC_NESTED("qos_algorithm_params"),
};
const size_t xen_vif_field_count = sizeof xen_vif_fields / sizeof xen_vif_fields[0];

int32_t xen_vif_c::operation_from_name(const char* name) {
  static const char* const names[] = {"attach", "plug", "unplug"};
  return xen_operation_from_name(name, names, xen_vif_op_other);
}

bool xen_vif_c::create(xen_session_c& s, const xen_vif_record_s& interface, utl_stream_c& vif_ref) {
  ZKTR_ENTRY("xen_vif_c::create");
  xen_request_c req(s, "VIF.create");
  req.add_struct(interface, xen_vif_fields, xen_vif_field_count);
  return xen_call(s, req, xen_read_text(vif_ref));
}

bool xen_vif_c::get_allowed_operations(xen_session_c& s, const char* vif_ref, std::vector<int32_t>& operations) {
  ZKTR_ENTRY("xen_vif_c::get_allowed_operations");
  xen_vif_record_s got;
  if (!xen_call_record(s, "VIF.get_allowed_operations", vif_ref, got, xen_vif_fields, xen_vif_field_count,
                       xmlrpc_read_list))
    return false;
  for (size_t i = 0; i < got.value_list.count(); ++i) operations.push_back(operation_from_name(got.value_list.at(i)));
  return true;
}

bool xen_vif_c::plug(xen_session_c& s, const char* vif_ref) {
  ZKTR_ENTRY("xen_vif_c::plug");
  return xen_call_status(s, "VIF.plug", vif_ref);
}

bool xen_vif_c::unplug(xen_session_c& s, const char* vif_ref) {
  ZKTR_ENTRY("xen_vif_c::unplug");
  return xen_call_status(s, "VIF.unplug", vif_ref);
}

bool xen_vif_c::destroy(xen_session_c& s, const char* vif_ref) {
  ZKTR_ENTRY("xen_vif_c::destroy");
  return xen_call_status(s, "VIF.destroy", vif_ref);
}

bool xen_vif_c::get_network(xen_session_c& s, const char* vif_ref, utl_stream_c& network_ref) {
  ZKTR_ENTRY("xen_vif_c::get_network");
  xen_request_c req(s, "VIF.get_network");
  req.add_string(vif_ref);
  return xen_call_once(s, req, xen_read_text(network_ref));
}
