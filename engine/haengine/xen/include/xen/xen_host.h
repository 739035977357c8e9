// XenAPI host calls: references, metrics, memory, processors, records and
// the software version.
#pragma once
#include "utl/array.h"
#include "utl/stream.h"
#include "xen/xen_call.h"

struct xen_host_record_s : xmlrpc_record_s {
  utl_stream_c value;         // a plain result
  string_array_c value_list;  // a plain list result
  utl_stream_c uuid, name_label;
};
extern const xmlrpc_field_s xen_host_fields[];
extern const size_t xen_host_field_count;

class xen_host_c {
 public:
  virtual ~xen_host_c() = default;
  static std::unique_ptr<xmlrpc_record_s> new_record() { return std::make_unique<xen_host_record_s>(); }

  static bool get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& host_ref);
  static bool get_metrics(xen_session_c& s, const char* host_ref, utl_stream_c& metrics_ref);
  // Into host.record.value; "host.compute_free_memory" when the metrics
  // cannot tell, the value then that call's alone.
  static bool get_free_memory(xen_session_c& s, const char* host_ref, xen_host_c& host);
  static bool get_memory_total(xen_session_c& s, const char* host_ref, xen_host_c& host);
  // Into host.record.value_list.
  static bool get_host_CPUs(xen_session_c& s, const char* host_ref, xen_host_c& host);
  static bool get_all_records(xen_session_c& s, xen_record_map_ct<xen_host_record_s>& records);
  static bool get_software_version(xen_session_c& s, const char* host_ref, xmlrpc_string_map_t& version);

  xen_host_record_s record;
};
