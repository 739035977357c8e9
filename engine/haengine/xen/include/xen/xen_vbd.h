// XenAPI virtual block device calls: a VM joined to a disk image or a CD drive.
#pragma once
#include <cstdint>
#include <vector>

#include "utl/array.h"
#include "utl/stream.h"
#include "xen/xen_call.h"

struct xen_vbd_record_s : xmlrpc_record_s {
  utl_stream_c value;
  string_array_c value_list;
  utl_stream_c uuid, VM, VDI, type, userdevice, mode;
  uint8_t unpluggable = 0, bootable = 0, empty = 0;
  utl_stream_c qos_algorithm_type;
};
// "userdevice" and "bootable" before "mode" and "type": the member order of "VBD.create".
extern const xmlrpc_field_s xen_vbd_fields[];
extern const size_t xen_vbd_field_count;

enum xen_vbd_operation_t : int32_t {
  xen_vbd_op_attach = 0,
  xen_vbd_op_eject,
  xen_vbd_op_insert,
  xen_vbd_op_plug,
  xen_vbd_op_unplug,
  xen_vbd_op_unplug_force,
  xen_vbd_op_pause,
  xen_vbd_op_unpause,
  xen_vbd_op_other,
};

enum xen_vbd_type_t : int32_t { xen_vbd_cd = 0, xen_vbd_disk = 1, xen_vbd_other = 2 };

class xen_vbd_c {
 public:
  virtual ~xen_vbd_c() = default;
  static std::unique_ptr<xmlrpc_record_s> new_record() { return std::make_unique<xen_vbd_record_s>(); }
  static int32_t operation_from_name(const char* name);
  static int32_t type_from_name(const char* type);

  static bool get_record(xen_session_c& s, const char* vbd_ref, xen_vbd_c& vbd);
  static bool create(xen_session_c& s, const xen_vbd_record_s& device, utl_stream_c& vbd_ref);
  static bool get_allowed_operations(xen_session_c& s, const char* vbd_ref, std::vector<int32_t>& operations);
  static bool get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& vbd_ref);
  static bool get_all_records(xen_session_c& s, xen_record_map_ct<xen_vbd_record_s>& records);
  static bool plug(xen_session_c& s, const char* vbd_ref);
  static bool unplug(xen_session_c& s, const char* vbd_ref);
  static bool destroy(xen_session_c& s, const char* vbd_ref);
  // One try.
  static bool get_VDI(xen_session_c& s, const char* vbd_ref, utl_stream_c& vdi_ref);

  xen_vbd_record_s record;
};
