#include "xen/xen_vm_guest_metrics.h"

#include "tlog/zktr.h"

const xmlrpc_field_s xen_vm_guest_metrics_fields[] = {
    XMLRPC_FIELD(xen_vm_guest_metrics_record_s, "Value", xmlrpc_string, value),
    XMLRPC_FIELD(xen_vm_guest_metrics_record_s, "Value", xmlrpc_string_list, value_list),
    XMLRPC_FIELD(xen_vm_guest_metrics_record_s, "uuid", xmlrpc_string, uuid),
    XMLRPC_FIELD(xen_vm_guest_metrics_record_s, "live", xmlrpc_boolean, live),
    XMLRPC_FIELD(xen_vm_guest_metrics_record_s, "networks", xmlrpc_map_read, networks),
};
const size_t xen_vm_guest_metrics_field_count =
    sizeof xen_vm_guest_metrics_fields / sizeof xen_vm_guest_metrics_fields[0];

bool xen_vm_guest_metrics_c::get_record(xen_session_c& s, const char* metrics_ref, xen_vm_guest_metrics_c& metrics) {
  ZKTR_ENTRY("xen_vm_guest_metrics_c::get_record");
  return xen_call_record(s, "VM_guest_metrics.get_record", metrics_ref, metrics.record, xen_vm_guest_metrics_fields,
                         xen_vm_guest_metrics_field_count);
}
