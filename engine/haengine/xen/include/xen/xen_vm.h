// XenAPI virtual machine calls: listing and look-up, creation from a full
// record, power, processors, memory, names, snapshots, devices and the
// "HideFromXenCenter" mark of other_config.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "utl/array.h"
#include "utl/stream.h"
#include "xen/xen_call.h"

struct xen_vm_record_s : xmlrpc_record_s {
  utl_stream_c value;
  string_array_c value_list;
  utl_stream_c uuid;
  string_array_c allowed_operations;
  utl_stream_c guest_metrics, snapshot_time, name_label, name_description;
  uint8_t is_a_template = 0;
  int64_t user_version = 0;
  int64_t memory_target = 0, memory_static_max = 0, memory_dynamic_max = 0, memory_dynamic_min = 0,
          memory_static_min = 0;
  xmlrpc_string_map_t VCPUs_params;
  int32_t VCPUs_max = 0, VCPUs_at_startup = 0;
  utl_stream_c actions_after_shutdown, actions_after_reboot, actions_after_crash, affinity, HVM_boot_policy;
  xmlrpc_string_map_t HVM_boot_params;
  double HVM_shadow_multiplier = 0;
  xmlrpc_string_map_t platform;
  utl_stream_c PV_bootloader, PV_kernel, PV_ramdisk, PV_args, PV_bootloader_args, PV_legacy_args, PCI_bus;
  xmlrpc_string_map_t other_config;
  int64_t domid = 0;
  utl_stream_c domarch;
  uint8_t is_control_domain = 0;
  utl_stream_c recommendations;
  uint8_t is_a_snapshot = 0, ha_always_run = 0;
  utl_stream_c ha_restart_priority, transportable_snapshot_id;
};
// 42 entries; "user_version" fourth after the two "Value" ones: the member
// order of "VM.create".
extern const xmlrpc_field_s xen_vm_fields[];
extern const size_t xen_vm_field_count;

enum xen_vm_power_state_t : int32_t {
  xen_vm_halted = 0,
  xen_vm_paused,
  xen_vm_running,
  xen_vm_suspended,
  xen_vm_power_unknown,
};

enum xen_vm_operation_t : int32_t {
  xen_vm_op_clean_shutdown = 0,
  xen_vm_op_hard_shutdown = 1,
  xen_vm_op_none = 2,
  xen_vm_op_other = 3,
};

class xen_vm_c {
 public:
  virtual ~xen_vm_c() = default;
  static std::unique_ptr<xmlrpc_record_s> new_record() { return std::make_unique<xen_vm_record_s>(); }
  static int32_t power_state_from_name(const std::u16string& name);
  static int32_t operation_from_name(const char* name);

  static bool get_all_records(xen_session_c& s, xen_record_map_ct<xen_vm_record_s>& records);
  static bool get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& vm_ref);
  static bool get_record(xen_session_c& s, const char* vm_ref, xen_vm_c& vm);
  static bool get_record_by_uuid(xen_session_c& s, const char* uuid, xen_vm_c& vm);
  static bool create(xen_session_c& s, const xen_vm_record_s& machine, utl_stream_c& vm_ref);
  static bool destroy(xen_session_c& s, const char* vm_ref);
  static bool start(xen_session_c& s, const char* vm_ref);
  static bool clean_shutdown(xen_session_c& s, const char* vm_ref);
  static bool hard_shutdown(xen_session_c& s, const char* vm_ref);
  static bool set_name_label(xen_session_c& s, const char* vm_ref, const char16_t* name);
  static bool set_VCPUs_max(xen_session_c& s, const char* vm_ref, int32_t count);
  static bool set_VCPUs_at_startup(xen_session_c& s, const char* vm_ref, int32_t count);
  static bool set_VCPUs_number_live(xen_session_c& s, const char* vm_ref, int32_t count);
  static bool set_memory_limits(xen_session_c& s, const char* vm_ref, int64_t static_min, int64_t static_max,
                                int64_t dynamic_min, int64_t dynamic_max);
  static bool set_memory_dynamic_max(xen_session_c& s, const char* vm_ref, int64_t bytes);
  static bool set_memory_static_max(xen_session_c& s, const char* vm_ref, int64_t bytes);
  static bool get_other_config(xen_session_c& s, const char* vm_ref, xmlrpc_string_map_t& config);
  static bool remove_from_other_config(xen_session_c& s, const char* vm_ref);
  static bool add_to_other_config(xen_session_c& s, const char* vm_ref, const char* value);
  static bool get_allowed_operations(xen_session_c& s, const char* vm_ref, std::vector<int32_t>& operations);

  // One try each. The state, 4 on failure; the name, empty on failure; the
  // counts, -1 on failure.
  static int32_t get_power_state(xen_session_c& s, const char* vm_ref);
  static std::u16string get_name_label(xen_session_c& s, const char* vm_ref);
  static int32_t get_VCPUs_max(xen_session_c& s, const char* vm_ref);
  static int64_t get_memory_static_max(xen_session_c& s, const char* vm_ref);
  // One try each: the snapshot's reference appended.
  static bool snapshot(xen_session_c& s, const char* vm_ref, const char16_t* name, utl_stream_c& snapshot_ref);
  static bool snapshot_with_quiesce(xen_session_c& s, const char* vm_ref, const char16_t* name,
                                    utl_stream_c& snapshot_ref);
  // One try each: the numbers appended, nothing on failure.
  static bool get_allowed_VBD_devices(xen_session_c& s, const char* vm_ref, std::vector<int32_t>& devices);
  static bool get_allowed_VIF_devices(xen_session_c& s, const char* vm_ref, std::vector<int32_t>& devices);
  // One try each: the list replaced, empty after a failure.
  static bool get_snapshots(xen_session_c& s, const char* vm_ref, string_array_c& refs);
  static bool get_VBDs(xen_session_c& s, const char* vm_ref, string_array_c& refs);
  static bool get_VIFs(xen_session_c& s, const char* vm_ref, string_array_c& refs);

  xen_vm_record_s record;
};

// The UTF-8 form of a name sent to the host; empty for none or one too long.
std::string xen_utf8_param(const char16_t* text);
// A decimal as the host writes one: leading blanks and a sign, up to the
// first other character, 0 without a digit.
int64_t xen_decimal(const char* text);
