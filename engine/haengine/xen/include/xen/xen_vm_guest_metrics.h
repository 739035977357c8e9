// XenAPI guest metrics: whether the guest's agent is live and its addresses.
#pragma once
#include <cstdint>

#include "utl/array.h"
#include "utl/stream.h"
#include "xen/xen_call.h"

struct xen_vm_guest_metrics_record_s : xmlrpc_record_s {
  utl_stream_c value;
  string_array_c value_list;
  utl_stream_c uuid;
  uint8_t live = 0;
  xmlrpc_string_map_t networks;  // "0/ip" -> address, as the answer gives them
};
extern const xmlrpc_field_s xen_vm_guest_metrics_fields[];
extern const size_t xen_vm_guest_metrics_field_count;

class xen_vm_guest_metrics_c {
 public:
  virtual ~xen_vm_guest_metrics_c() = default;
  static std::unique_ptr<xmlrpc_record_s> new_record() { return std::make_unique<xen_vm_guest_metrics_record_s>(); }

  static bool get_record(xen_session_c& s, const char* metrics_ref, xen_vm_guest_metrics_c& metrics);

  xen_vm_guest_metrics_record_s record;
};
