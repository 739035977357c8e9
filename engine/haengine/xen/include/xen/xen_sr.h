// XenAPI storage repository calls.
#pragma once
#include <vector>

#include "utl/array.h"
#include "utl/stream.h"
#include "xen/xen_call.h"

struct xen_sr_record_s : xmlrpc_record_s {
  utl_stream_c value;
  string_array_c value_list;
  utl_stream_c uuid, name_label, name_description, type, content_type;
  uint8_t shared = 0;
  utl_stream_c virtual_allocation, physical_utilisation, physical_size;
};
extern const xmlrpc_field_s xen_sr_fields[];
extern const size_t xen_sr_field_count;

enum xen_sr_operation_t : int32_t {
  xen_sr_op_forget = 0,
  xen_sr_op_plug,
  xen_sr_op_destroy,
  xen_sr_op_vdi_destroy,
  xen_sr_op_scan,
  xen_sr_op_vdi_clone,
  xen_sr_op_unplug,
  xen_sr_op_unknown,
};

class xen_sr_c {
 public:
  virtual ~xen_sr_c() = default;
  static std::unique_ptr<xmlrpc_record_s> new_record() { return std::make_unique<xen_sr_record_s>(); }
  static int32_t operation_from_name(const char* name);

  static bool get_record(xen_session_c& s, const char* sr_ref, xen_sr_c& sr);
  static bool get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& sr_ref);
  static bool get_all_records(xen_session_c& s, xen_record_map_ct<xen_sr_record_s>& records);
  // Appended to operations, only on success.
  static bool get_allowed_operations(xen_session_c& s, const char* sr_ref, std::vector<int32_t>& operations);

  xen_sr_record_s record;
};
