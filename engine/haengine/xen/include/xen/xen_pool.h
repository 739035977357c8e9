// XenAPI pool calls.
#pragma once
#include "utl/stream.h"
#include "xen/xen_call.h"

// Target of the pool calls: a plain result goes to value, separate from the uuid and name_label of
// a full record.
struct xen_pool_record_s : xmlrpc_record_s {
  utl_stream_c value;
  utl_stream_c uuid, name_label;
};
extern const xmlrpc_field_s xen_pool_fields[];
extern const size_t xen_pool_field_count;

class xen_pool_c {
 public:
  virtual ~xen_pool_c() = default;
  // Factory for reading record maps; pair it with xen_pool_fields, whose entries describe this
  // type.
  static std::unique_ptr<xmlrpc_record_s> new_record() { return std::make_unique<xen_pool_record_s>(); }

  // Into pool.record.value.
  static bool get_name_label(xen_session_c& s, const char* pool_ref, xen_pool_c& pool);
  static bool get_all_records(xen_session_c& s, xen_record_map_ct<xen_pool_record_s>& records);

  xen_pool_record_s record;
};
