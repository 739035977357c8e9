// XenAPI virtual network interface calls: a VM joined to a network. No
// objects: the caller builds the record it creates an interface from.
#pragma once
#include <cstdint>
#include <vector>

#include "utl/array.h"
#include "utl/stream.h"
#include "xen/xen_call.h"

struct xen_vif_record_s : xmlrpc_record_s {
  utl_stream_c VM, network, device, MAC;
  int64_t MTU = 0;
  string_array_c value_list;
  utl_stream_c qos_algorithm_type;
};
// "MTU" before "device": the member order of "VIF.create".
extern const xmlrpc_field_s xen_vif_fields[];
extern const size_t xen_vif_field_count;

enum xen_vif_operation_t : int32_t { xen_vif_op_attach = 0, xen_vif_op_plug, xen_vif_op_unplug, xen_vif_op_other };

class xen_vif_c {
 public:
  static int32_t operation_from_name(const char* name);

  static bool create(xen_session_c& s, const xen_vif_record_s& interface, utl_stream_c& vif_ref);
  static bool get_allowed_operations(xen_session_c& s, const char* vif_ref, std::vector<int32_t>& operations);
  static bool plug(xen_session_c& s, const char* vif_ref);
  static bool unplug(xen_session_c& s, const char* vif_ref);
  static bool destroy(xen_session_c& s, const char* vif_ref);
  // One try.
  static bool get_network(xen_session_c& s, const char* vif_ref, utl_stream_c& network_ref);
};
