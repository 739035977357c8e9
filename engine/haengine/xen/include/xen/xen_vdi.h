// XenAPI virtual disk image calls.
#pragma once
#include <cstdint>
#include <vector>

#include "utl/array.h"
#include "utl/stream.h"
#include "xen/xen_call.h"

struct xen_vdi_record_s : xmlrpc_record_s {
  utl_stream_c value;
  string_array_c value_list;
  utl_stream_c uuid, name_label, name_description, type;
  utl_stream_c SR;  // the storage repository's reference
  uint8_t read_only = 0, sharable = 0;
  int64_t virtual_size = 0;  // bytes; written on create, never read back
};
extern const xmlrpc_field_s xen_vdi_fields[];
extern const size_t xen_vdi_field_count;

enum xen_vdi_operation_t : int32_t {
  xen_vdi_op_scan = 0,
  xen_vdi_op_clone,
  xen_vdi_op_copy,
  xen_vdi_op_resize,
  xen_vdi_op_resize_online,
  xen_vdi_op_snapshot,
  xen_vdi_op_destroy,
  xen_vdi_op_forget,
  xen_vdi_op_update,
  xen_vdi_op_force_unlock,
  xen_vdi_op_generate_config,
  xen_vdi_op_blocked,
  xen_vdi_op_unknown,
};

class xen_vdi_c {
 public:
  virtual ~xen_vdi_c() = default;
  static std::unique_ptr<xmlrpc_record_s> new_record() { return std::make_unique<xen_vdi_record_s>(); }
  static int32_t operation_from_name(const char* name);

  static bool get_record(xen_session_c& s, const char* vdi_ref, xen_vdi_c& vdi);
  static bool get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& vdi_ref);
  static bool get_allowed_operations(xen_session_c& s, const char* vdi_ref, std::vector<int32_t>& operations);
  static bool get_all_records(xen_session_c& s, xen_record_map_ct<xen_vdi_record_s>& records);
  // Appended to uuid only on success.
  static bool get_uuid(xen_session_c& s, const char* vdi_ref, utl_stream_c& uuid);
  static bool destroy(xen_session_c& s, const char* vdi_ref);
  static bool create(xen_session_c& s, const xen_vdi_record_s& disk, utl_stream_c& vdi_ref);

  xen_vdi_record_s record;
};
