#include "xen/xen_vbd.h"

#include <strings.h>

#include "tlog/zktr.h"

const xmlrpc_field_s xen_vbd_fields[] = {
    XMLRPC_FIELD(xen_vbd_record_s, "Value", xmlrpc_string, value),
    XMLRPC_FIELD(xen_vbd_record_s, "Value", xmlrpc_string_list, value_list),
    XMLRPC_FIELD(xen_vbd_record_s, "uuid", xmlrpc_string, uuid),
    XMLRPC_FIELD(xen_vbd_record_s, "VM", xmlrpc_string, VM),
    XMLRPC_FIELD(xen_vbd_record_s, "VDI", xmlrpc_string, VDI),
    XMLRPC_FIELD(xen_vbd_record_s, "userdevice", xmlrpc_string, userdevice),
    XMLRPC_FIELD(xen_vbd_record_s, "bootable", xmlrpc_boolean, bootable),
    XMLRPC_FIELD(xen_vbd_record_s, "mode", xmlrpc_string, mode),
    XMLRPC_FIELD(xen_vbd_record_s, "type", xmlrpc_string, type),
    XMLRPC_FIELD(xen_vbd_record_s, "unpluggable", xmlrpc_boolean, unpluggable),
    XMLRPC_FIELD(xen_vbd_record_s, "empty", xmlrpc_boolean, empty),
    XMLRPC_NESTED("other_config"),
    XMLRPC_FIELD(xen_vbd_record_s, "qos_algorithm_type", xmlrpc_string, qos_algorithm_type),
    XMLRPC_NESTED("qos_algorithm_params"),
};
const size_t xen_vbd_field_count = sizeof xen_vbd_fields / sizeof xen_vbd_fields[0];

int32_t xen_vbd_c::operation_from_name(const char* name) {
  static const char* const names[] = {"attach", "eject", "insert", "plug", "unplug", "unplug_force", "pause", "unpause"};
  return xen_operation_from_name(name, names, xen_vbd_op_other);
}

int32_t xen_vbd_c::type_from_name(const char* type) {
  if (type && !::strcasecmp(type, "CD")) return xen_vbd_cd;
  if (type && !::strcasecmp(type, "Disk")) return xen_vbd_disk;
  return xen_vbd_other;
}

bool xen_vbd_c::get_record(xen_session_c& s, const char* vbd_ref, xen_vbd_c& vbd) {
  ZKTR_ENTRY("xen_vbd_c::get_record");
  return xen_call_record(s, "VBD.get_record", vbd_ref, vbd.record, xen_vbd_fields, xen_vbd_field_count);
}

bool xen_vbd_c::create(xen_session_c& s, const xen_vbd_record_s& device, utl_stream_c& vbd_ref) {
  ZKTR_ENTRY("xen_vbd_c::create");
  xen_request_c req(s, "VBD.create");
  req.add_struct(device, xen_vbd_fields, xen_vbd_field_count);
  return xen_call(s, req, xen_read_text(vbd_ref));
}

bool xen_vbd_c::get_allowed_operations(xen_session_c& s, const char* vbd_ref, std::vector<int32_t>& operations) {
  ZKTR_ENTRY("xen_vbd_c::get_allowed_operations");
  xen_vbd_record_s got;
  if (!xen_call_record(s, "VBD.get_allowed_operations", vbd_ref, got, xen_vbd_fields, xen_vbd_field_count,
                       xmlrpc_read_list))
    return false;
  for (size_t i = 0; i < got.value_list.count(); ++i) operations.push_back(operation_from_name(got.value_list.at(i)));
  return true;
}

bool xen_vbd_c::get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& vbd_ref) {
  ZKTR_ENTRY("xen_vbd_c::get_by_uuid");
  return xen_call_text(s, "VBD.get_by_uuid", uuid, vbd_ref);
}

bool xen_vbd_c::get_all_records(xen_session_c& s, xen_record_map_ct<xen_vbd_record_s>& records) {
  ZKTR_ENTRY("xen_vbd_c::get_all_records");
  const xen_request_c req(s, "VBD.get_all_records");
  return xen_call(s, req, xen_read_records(records, xen_vbd_fields, xen_vbd_field_count));
}

bool xen_vbd_c::plug(xen_session_c& s, const char* vbd_ref) {
  ZKTR_ENTRY("xen_vbd_c::plug");
  return xen_call_status(s, "VBD.plug", vbd_ref);
}

bool xen_vbd_c::unplug(xen_session_c& s, const char* vbd_ref) {
  ZKTR_ENTRY("xen_vbd_c::unplug");
  return xen_call_status(s, "VBD.unplug", vbd_ref);
}

bool xen_vbd_c::destroy(xen_session_c& s, const char* vbd_ref) {
  ZKTR_ENTRY("xen_vbd_c::destroy");
  return xen_call_status(s, "VBD.destroy", vbd_ref);
}

bool xen_vbd_c::get_VDI(xen_session_c& s, const char* vbd_ref, utl_stream_c& vdi_ref) {
  ZKTR_ENTRY("xen_vbd_c::get_VDI");
  xen_request_c req(s, "VBD.get_VDI");
  req.add_string(vbd_ref);
  return xen_call_once(s, req, xen_read_text(vdi_ref));
}
