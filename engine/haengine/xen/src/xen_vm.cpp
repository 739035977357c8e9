#include "xen/xen_vm.h"

#include <strings.h>

#include <climits>
#include <cstdlib>

#include "tlog/zktr.h"

#define XEN_VM_FIELD(name, kind) XMLRPC_FIELD(xen_vm_record_s, #name, kind, name)

const xmlrpc_field_s xen_vm_fields[] = {
    XMLRPC_FIELD(xen_vm_record_s, "Value", xmlrpc_string, value),
    XMLRPC_FIELD(xen_vm_record_s, "Value", xmlrpc_string_list, value_list),
    XEN_VM_FIELD(uuid, xmlrpc_string),
    XEN_VM_FIELD(allowed_operations, xmlrpc_string_list),
    XEN_VM_FIELD(guest_metrics, xmlrpc_string),
    XEN_VM_FIELD(user_version, xmlrpc_int64),
    XEN_VM_FIELD(snapshot_time, xmlrpc_string),
    XEN_VM_FIELD(name_label, xmlrpc_string),
    XEN_VM_FIELD(name_description, xmlrpc_string),
    XEN_VM_FIELD(is_a_template, xmlrpc_boolean),
    XEN_VM_FIELD(memory_target, xmlrpc_int64),
    XEN_VM_FIELD(memory_static_max, xmlrpc_int64),
    XEN_VM_FIELD(memory_dynamic_max, xmlrpc_int64),
    XEN_VM_FIELD(memory_dynamic_min, xmlrpc_int64),
    XEN_VM_FIELD(memory_static_min, xmlrpc_int64),
    XEN_VM_FIELD(VCPUs_params, xmlrpc_map_written),
    XEN_VM_FIELD(VCPUs_max, xmlrpc_int32),
    XEN_VM_FIELD(VCPUs_at_startup, xmlrpc_int32),
    XEN_VM_FIELD(actions_after_shutdown, xmlrpc_string),
    XEN_VM_FIELD(actions_after_reboot, xmlrpc_string),
    XEN_VM_FIELD(actions_after_crash, xmlrpc_string),
    XEN_VM_FIELD(affinity, xmlrpc_string),
    XEN_VM_FIELD(HVM_boot_policy, xmlrpc_string),
    XEN_VM_FIELD(HVM_boot_params, xmlrpc_map_written),
    XEN_VM_FIELD(HVM_shadow_multiplier, xmlrpc_double),
    XEN_VM_FIELD(platform, xmlrpc_map_written),
    XEN_VM_FIELD(PV_bootloader, xmlrpc_string),
    XEN_VM_FIELD(PV_kernel, xmlrpc_string),
    XEN_VM_FIELD(PV_ramdisk, xmlrpc_string),
    XEN_VM_FIELD(PV_args, xmlrpc_string),
    XEN_VM_FIELD(PV_bootloader_args, xmlrpc_string),
    XEN_VM_FIELD(PV_legacy_args, xmlrpc_string),
    XEN_VM_FIELD(PCI_bus, xmlrpc_string),
    XEN_VM_FIELD(other_config, xmlrpc_map_written),
    XEN_VM_FIELD(domid, xmlrpc_int64),
    XEN_VM_FIELD(domarch, xmlrpc_string),
    XEN_VM_FIELD(is_control_domain, xmlrpc_boolean),
    XEN_VM_FIELD(recommendations, xmlrpc_string),
    XEN_VM_FIELD(is_a_snapshot, xmlrpc_boolean),
    XEN_VM_FIELD(ha_always_run, xmlrpc_boolean),
    XEN_VM_FIELD(ha_restart_priority, xmlrpc_string),
    XEN_VM_FIELD(transportable_snapshot_id, xmlrpc_string),
};
const size_t xen_vm_field_count = sizeof xen_vm_fields / sizeof xen_vm_fields[0];

namespace {

constexpr const char* hide_key = "HideFromXenCenter";

// One argument, one try, read plainly into a temporary record: the result
// text, or false after the failure step.
bool single_text(xen_session_c& s, const char* method, const char* vm_ref, std::string* text) {
  xen_request_c req(s, method);
  req.add_string(vm_ref);
  xen_vm_record_s got;
  if (!xen_call_once(s, req, xen_read_record(got, xen_vm_fields, xen_vm_field_count, xmlrpc_read_plain))) return false;
  *text = got.value.c_str();
  return true;
}

bool single_list(xen_session_c& s, const char* method, const char* vm_ref, xen_vm_record_s& got) {
  xen_request_c req(s, method);
  req.add_string(vm_ref);
  return xen_call_once(s, req, xen_read_record(got, xen_vm_fields, xen_vm_field_count, xmlrpc_read_list));
}

bool numbers(xen_session_c& s, const char* method, const char* vm_ref, std::vector<int32_t>& out) {
  xen_vm_record_s got;
  if (!single_list(s, method, vm_ref, got)) return false;
  for (size_t i = 0; i < got.value_list.count(); ++i)
    out.push_back(static_cast<int32_t>(xen_decimal(got.value_list.at(i))));
  return true;
}

bool references(xen_session_c& s, const char* method, const char* vm_ref, string_array_c& out) {
  xen_vm_record_s got;
  const bool ok = single_list(s, method, vm_ref, got);
  out.clear();
  for (size_t i = 0; i < got.value_list.count(); ++i) out.add(got.value_list.at(i));
  return ok;
}

bool with_number(xen_session_c& s, const char* method, const char* vm_ref, const std::vector<int64_t>& values) {
  xen_request_c req(s, method);
  req.add_string(vm_ref);
  for (int64_t v : values) req.add_string(std::to_string(v).c_str());
  return xen_call(s, req, xen_read_status(), true);
}

bool with_name(xen_session_c& s, const char* method, const char* vm_ref, const char16_t* name,
               const xen_reader_t& read, bool once) {
  xen_request_c req(s, method);
  req.add_string(vm_ref);
  req.add_string(xen_utf8_param(name).c_str());
  return once ? xen_call_once(s, req, read) : xen_call(s, req, read, true);
}

}  // namespace

std::string xen_utf8_param(const char16_t* text) {
  if (!text) return {};
  std::string utf8 = xen_to_utf8(text);
  if (utf8.size() + 1 > 0x3fffffff) return {};
  return utf8;
}

int64_t xen_decimal(const char* text) {
  if (!text) return 0;
  return std::strtoll(text, nullptr, 10);
}

int32_t xen_vm_c::power_state_from_name(const std::u16string& name) {
  static const char16_t* const names[] = {u"Halted", u"Paused", u"Running", u"Suspended"};
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  for (int32_t i = 0; i < 4; ++i) {
    const std::u16string n = names[i];
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k) same = lower(n[k]) == lower(name[k]);
    if (same) return i;
  }
  return xen_vm_power_unknown;
}

int32_t xen_vm_c::operation_from_name(const char* name) {
  if (!name) return xen_vm_op_none;
  if (!::strcasecmp(name, "clean_shutdown")) return xen_vm_op_clean_shutdown;
  if (!::strcasecmp(name, "hard_shutdown")) return xen_vm_op_hard_shutdown;
  return xen_vm_op_other;
}

bool xen_vm_c::get_all_records(xen_session_c& s, xen_record_map_ct<xen_vm_record_s>& records) {
  ZKTR_ENTRY("xen_vm_c::get_all_records");
  const xen_request_c req(s, "VM.get_all_records");
  return xen_call(s, req, xen_read_records(records, xen_vm_fields, xen_vm_field_count));
}

bool xen_vm_c::get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& vm_ref) {
  ZKTR_ENTRY("xen_vm_c::get_by_uuid");
  return xen_call_text(s, "VM.get_by_uuid", uuid, vm_ref);
}

bool xen_vm_c::get_record(xen_session_c& s, const char* vm_ref, xen_vm_c& vm) {
  ZKTR_ENTRY("xen_vm_c::get_record");
  return xen_call_record(s, "VM.get_record", vm_ref, vm.record, xen_vm_fields, xen_vm_field_count);
}

bool xen_vm_c::get_record_by_uuid(xen_session_c& s, const char* uuid, xen_vm_c& vm) {
  ZKTR_ENTRY("xen_vm_c::get_record_by_uuid");
  utl_stream_c ref;
  if (!get_by_uuid(s, uuid, ref)) return false;
  return get_record(s, ref.c_str(), vm);
}

bool xen_vm_c::create(xen_session_c& s, const xen_vm_record_s& machine, utl_stream_c& vm_ref) {
  ZKTR_ENTRY("xen_vm_c::create");
  xen_request_c req(s, "VM.create");
  req.add_struct(machine, xen_vm_fields, xen_vm_field_count);
  return xen_call(s, req, xen_read_text(vm_ref));
}

bool xen_vm_c::destroy(xen_session_c& s, const char* vm_ref) {
  ZKTR_ENTRY("xen_vm_c::destroy");
  return xen_call_status(s, "VM.destroy", vm_ref);
}

bool xen_vm_c::start(xen_session_c& s, const char* vm_ref) {
  ZKTR_ENTRY("xen_vm_c::start");
  xen_request_c req(s, "VM.start");
  req.add_string(vm_ref);
  // Not paused, forced.
  utl_stream_c flags;
  xmlrpc_add_param(flags, "0", xmlrpc_param_boolean);
  xmlrpc_add_param(flags, "1", xmlrpc_param_boolean);
  req.add_raw(flags);
  return xen_call(s, req, xen_read_status(), true);
}

bool xen_vm_c::clean_shutdown(xen_session_c& s, const char* vm_ref) {
  ZKTR_ENTRY("xen_vm_c::clean_shutdown");
  return xen_call_status(s, "VM.clean_shutdown", vm_ref);
}

bool xen_vm_c::hard_shutdown(xen_session_c& s, const char* vm_ref) {
  ZKTR_ENTRY("xen_vm_c::hard_shutdown");
  return xen_call_status(s, "VM.hard_shutdown", vm_ref);
}

bool xen_vm_c::set_name_label(xen_session_c& s, const char* vm_ref, const char16_t* name) {
  ZKTR_ENTRY("xen_vm_c::set_name_label");
  return with_name(s, "VM.set_name_label", vm_ref, name, xen_read_status(), false);
}

bool xen_vm_c::set_VCPUs_max(xen_session_c& s, const char* vm_ref, int32_t count) {
  ZKTR_ENTRY("xen_vm_c::set_VCPUs_max");
  return with_number(s, "VM.set_VCPUs_max", vm_ref, {count});
}

bool xen_vm_c::set_VCPUs_at_startup(xen_session_c& s, const char* vm_ref, int32_t count) {
  ZKTR_ENTRY("xen_vm_c::set_VCPUs_at_startup");
  return with_number(s, "VM.set_VCPUs_at_startup", vm_ref, {count});
}

bool xen_vm_c::set_VCPUs_number_live(xen_session_c& s, const char* vm_ref, int32_t count) {
  ZKTR_ENTRY("xen_vm_c::set_VCPUs_number_live");
  return with_number(s, "VM.set_VCPUs_number_live", vm_ref, {count});
}

bool xen_vm_c::set_memory_limits(xen_session_c& s, const char* vm_ref, int64_t static_min, int64_t static_max,
                                 int64_t dynamic_min, int64_t dynamic_max) {
  ZKTR_ENTRY("xen_vm_c::set_memory_limits");
  return with_number(s, "VM.set_memory_limits", vm_ref, {static_min, static_max, dynamic_min, dynamic_max});
}

bool xen_vm_c::set_memory_dynamic_max(xen_session_c& s, const char* vm_ref, int64_t bytes) {
  ZKTR_ENTRY("xen_vm_c::set_memory_dynamic_max");
  return with_number(s, "VM.set_memory_dynamic_max", vm_ref, {bytes});
}

bool xen_vm_c::set_memory_static_max(xen_session_c& s, const char* vm_ref, int64_t bytes) {
  ZKTR_ENTRY("xen_vm_c::set_memory_static_max");
  return with_number(s, "VM.set_memory_static_max", vm_ref, {bytes});
}

bool xen_vm_c::get_other_config(xen_session_c& s, const char* vm_ref, xmlrpc_string_map_t& config) {
  ZKTR_ENTRY("xen_vm_c::get_other_config");
  xen_request_c req(s, "VM.get_other_config");
  req.add_string(vm_ref);
  return xen_call(s, req, xen_read_strings(config));
}

bool xen_vm_c::remove_from_other_config(xen_session_c& s, const char* vm_ref) {
  ZKTR_ENTRY("xen_vm_c::remove_from_other_config");
  xen_request_c req(s, "VM.remove_from_other_config");
  req.add_string(vm_ref);
  req.add_string(hide_key);
  return xen_call(s, req, xen_read_status(), true);
}

bool xen_vm_c::add_to_other_config(xen_session_c& s, const char* vm_ref, const char* value) {
  ZKTR_ENTRY("xen_vm_c::add_to_other_config");
  xen_request_c req(s, "VM.add_to_other_config");
  req.add_string(vm_ref);
  req.add_string(hide_key);
  req.add_string(value ? value : "");
  return xen_call(s, req, xen_read_status(), true);
}

bool xen_vm_c::get_allowed_operations(xen_session_c& s, const char* vm_ref, std::vector<int32_t>& operations) {
  ZKTR_ENTRY("xen_vm_c::get_allowed_operations");
  xen_vm_record_s got;
  if (!xen_call_record(s, "VM.get_allowed_operations", vm_ref, got, xen_vm_fields, xen_vm_field_count,
                       xmlrpc_read_list))
    return false;
  for (size_t i = 0; i < got.value_list.count(); ++i) operations.push_back(operation_from_name(got.value_list.at(i)));
  return true;
}

int32_t xen_vm_c::get_power_state(xen_session_c& s, const char* vm_ref) {
  ZKTR_ENTRY("xen_vm_c::get_power_state");
  std::string text;
  if (!single_text(s, "VM.get_power_state", vm_ref, &text)) return xen_vm_power_unknown;
  return power_state_from_name(xen_to_utf16(text.c_str()));
}

std::u16string xen_vm_c::get_name_label(xen_session_c& s, const char* vm_ref) {
  ZKTR_ENTRY("xen_vm_c::get_name_label");
  std::string text;
  if (!single_text(s, "VM.get_name_label", vm_ref, &text)) return {};
  return xen_to_utf16(text.c_str());
}

int32_t xen_vm_c::get_VCPUs_max(xen_session_c& s, const char* vm_ref) {
  ZKTR_ENTRY("xen_vm_c::get_VCPUs_max");
  std::string text;
  if (!single_text(s, "VM.get_VCPUs_max", vm_ref, &text)) return -1;
  const int64_t n = xen_decimal(text.c_str());
  return n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : static_cast<int32_t>(n);
}

int64_t xen_vm_c::get_memory_static_max(xen_session_c& s, const char* vm_ref) {
  ZKTR_ENTRY("xen_vm_c::get_memory_static_max");
  std::string text;
  if (!single_text(s, "VM.get_memory_static_max", vm_ref, &text)) return -1;
  return xen_decimal(text.c_str());
}

bool xen_vm_c::snapshot(xen_session_c& s, const char* vm_ref, const char16_t* name, utl_stream_c& snapshot_ref) {
  ZKTR_ENTRY("xen_vm_c::snapshot");
  return with_name(s, "VM.snapshot", vm_ref, name, xen_read_text(snapshot_ref), true);
}

bool xen_vm_c::snapshot_with_quiesce(xen_session_c& s, const char* vm_ref, const char16_t* name,
                                     utl_stream_c& snapshot_ref) {
  ZKTR_ENTRY("xen_vm_c::snapshot_with_quiesce");
  return with_name(s, "VM.snapshot_with_quiesce", vm_ref, name, xen_read_text(snapshot_ref), true);
}

bool xen_vm_c::get_allowed_VBD_devices(xen_session_c& s, const char* vm_ref, std::vector<int32_t>& devices) {
  ZKTR_ENTRY("xen_vm_c::get_allowed_VBD_devices");
  return numbers(s, "VM.get_allowed_VBD_devices", vm_ref, devices);
}

bool xen_vm_c::get_allowed_VIF_devices(xen_session_c& s, const char* vm_ref, std::vector<int32_t>& devices) {
  ZKTR_ENTRY("xen_vm_c::get_allowed_VIF_devices");
  return numbers(s, "VM.get_allowed_VIF_devices", vm_ref, devices);
}

bool xen_vm_c::get_snapshots(xen_session_c& s, const char* vm_ref, string_array_c& refs) {
  ZKTR_ENTRY("xen_vm_c::get_snapshots");
  return references(s, "VM.get_snapshots", vm_ref, refs);
}

bool xen_vm_c::get_VBDs(xen_session_c& s, const char* vm_ref, string_array_c& refs) {
  ZKTR_ENTRY("xen_vm_c::get_VBDs");
  return references(s, "VM.get_VBDs", vm_ref, refs);
}

bool xen_vm_c::get_VIFs(xen_session_c& s, const char* vm_ref, string_array_c& refs) {
  ZKTR_ENTRY("xen_vm_c::get_VIFs");
  return references(s, "VM.get_VIFs", vm_ref, refs);
}
