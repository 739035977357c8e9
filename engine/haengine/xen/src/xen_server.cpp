// The Xen server connection: log-in, networks, machines, disks, power,
// processors, memory and the look-up by address.
#include "xen/xen_server.h"

#include <openssl/crypto.h>
#include <strings.h>

#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "xen/xen_host.h"
#include "xen/xen_network.h"
#include "xen/xen_pool.h"
#include "xen/xen_sr.h"
#include "xen/xen_vdi.h"
#include "xen/xen_vm.h"
#include "xen/xen_vm_guest_metrics.h"

namespace {

constexpr size_t vm_uuid_room = 200;
constexpr int64_t halted_poll_ms = 1000;

std::u16string wide(const utl_stream_c& text) { return xen_to_utf16(text.c_str()); }

}  // namespace

xen_server_c::xen_server_c(const std::u16string& host, const std::u16string& user_name, std::u16string password,
                           int32_t port, bool tls)
    : _host(host), _user_name(user_name), _port(port), _tls(tls), _session(host, port, tls) {
  ZKTR_ENTRY("xen_server_c::xen_server_c");
  std::string user = xen_utf8_param(_user_name.c_str());
  std::string secret = xen_utf8_param(password.c_str());
  _session.error_log_callback = &xen_server_c::output_errlog;
  _logged_in = _session.login_with_password(user.c_str(), secret.c_str());
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
  if (!_logged_in) ZKTR_PRINT(TR_ERROR, "Log-in to the Xen host failed, kind %d\n", _session.last_error_kind);
}

xen_server_c::~xen_server_c() {
  ZKTR_ENTRY("xen_server_c::~xen_server_c");
  release();
}

void xen_server_c::release() {
  if (_released) return;
  _released = true;
  if (_logged_in) _session.logout();
}

void xen_server_c::output_errlog(const char* request, const char* answer) {
  ZKTR_ENTRY("output_errlog");
  const std::string closed = std::string(request ? request : "") + "</params></methodCall>";
  ZKTR_PRINT(TR_DEBUG, "parameters are %s; return values are %s", closed.c_str(), answer ? answer : "");
}

std::u16string xen_server_c::get_last_error_text() const {
  return xmlrpc_error_description(_session.last_error.c_str());
}

bool xen_server_c::is_null_ref(const char* ref) { return !ref || !*ref || !::strcasecmp(ref, "OpaqueRef:NULL"); }

int32_t xen_server_c::get_vbd_device_type(const xen_vbd_c& vbd) {
  return xen_vbd_c::type_from_name(vbd.record.type.c_str());
}

void xen_server_c::_set_vm_uuid(const std::u16string& uuid) {
  OPENSSL_cleanse(_vm_uuid.data(), _vm_uuid.size());
  _vm_uuid = xen_to_utf8(uuid);
  if (_vm_uuid.size() + 1 > vm_uuid_room) _vm_uuid.clear();
}

bool xen_server_c::_vm_ref(const std::u16string& uuid, utl_stream_c& ref) {
  _set_vm_uuid(uuid);
  return xen_vm_c::get_by_uuid(_session, _vm_uuid.c_str(), ref);
}

bool xen_server_c::get_pool_refs(utl_stream_c& refs) {
  ZKTR_ENTRY("xen_server_c::get_pool_refs");
  xen_record_map_ct<xen_pool_record_s> pools;
  if (!xen_pool_c::get_all_records(_session, pools)) return false;
  for (const auto& [ref, record] : pools) refs << ref.c_str();
  return true;
}

std::u16string xen_server_c::get_pool_name(const char* pool_ref) {
  ZKTR_ENTRY("xen_server_c::get_pool_name");
  xen_pool_c pool;
  if (!xen_pool_c::get_name_label(_session, pool_ref, pool)) return {};
  return wide(pool.record.value);
}

std::u16string xen_server_c::create_inner_virtual_network(const std::u16string& name) {
  ZKTR_ENTRY("xen_server_c::create_inner_virtual_network");
  const std::string label = xen_utf8_param(name.c_str());
  xen_record_map_ct<xen_network_record_s> networks;
  if (!xen_network_c::get_all_records(_session, networks)) return {};
  utl_stream_c ref;
  for (const auto& [r, record] : networks)
    if (!::strcasecmp(record->name_label.c_str(), label.c_str())) {
      ref << r.c_str();
      break;
    }
  if (!ref.is_not_empty()) {
    xen_network_record_s made;
    made.other_config = {{"automatic", "false"}};
    made.name_label << label.c_str();
    if (!xen_network_c::create(_session, made, ref)) return {};
  }
  xen_network_c network;
  if (!xen_network_c::get_record(_session, ref.c_str(), network)) return {};
  return wide(network.record.uuid);
}

bool xen_server_c::get_virtual_networks(std::map<std::u16string, std::u16string>& out) {
  ZKTR_ENTRY("xen_server_c::get_virtual_networks");
  out.clear();
  xen_record_map_ct<xen_network_record_s> networks;
  if (!xen_network_c::get_all_records(_session, networks)) return false;
  for (const auto& [ref, record] : networks) out[wide(record->uuid)] = wide(record->name_label);
  return true;
}

bool xen_server_c::delete_inner_virtual_network(const std::u16string& uuid) {
  ZKTR_ENTRY("xen_server_c::delete_inner_virtual_network");
  utl_stream_c ref;
  if (!xen_network_c::get_by_uuid(_session, xen_to_utf8(uuid).c_str(), ref)) return false;
  return xen_network_c::destroy(_session, ref.c_str());
}

std::u16string xen_server_c::create_vm(const std::u16string& name, const std::u16string& host_uuid) {
  ZKTR_ENTRY("xen_server_c::create_vm");
  const std::string label = xen_utf8_param(name.c_str());
  const std::string host = xen_utf8_param(host_uuid.c_str());
  xen_vm_record_s vm;
  vm.name_label << label.c_str();
  vm.platform = {{"offset", "0"}, {"nx", "true"}, {"acpi", "true"}, {"apic", "true"}, {"pae", "true"},
                 {"viridian", "true"}};
  vm.HVM_boot_params = {{"order", "dc"}};
  vm.HVM_boot_policy << "BIOS order";
  vm.memory_target = vm.memory_static_max = vm.memory_dynamic_max = 536870912;
  vm.memory_dynamic_min = vm.memory_static_min = 268435456;
  vm.VCPUs_max = vm.VCPUs_at_startup = 1;
  vm.HVM_shadow_multiplier = 1.0;
  // " " is the pool's entry: placement is then the pool's to choose.
  if (!host.empty() && host != " ") {
    utl_stream_c host_ref;
    if (xen_host_c::get_by_uuid(_session, host.c_str(), host_ref)) vm.affinity << host_ref;
  }
  vm.actions_after_shutdown << "Destroy";
  vm.actions_after_reboot << "Restart";
  vm.actions_after_crash << "Restart";
  utl_stream_c ref;
  if (!xen_vm_c::create(_session, vm, ref)) return {};
  xen_vm_c made;
  if (!xen_vm_c::get_record(_session, ref.c_str(), made)) return {};
  return wide(made.record.uuid);
}

void xen_server_c::get_storage_repositories(std::vector<xen_sr_entry_s>& list) {
  ZKTR_ENTRY("xen_server_c::get_storage_repositories");
  list.clear();
  xen_record_map_ct<xen_sr_record_s> srs;
  if (!xen_sr_c::get_all_records(_session, srs)) return;
  for (const auto& [ref, sr] : srs) {
    const int64_t size = xen_decimal(sr->physical_size.c_str());
    if (size < 1 || !::strcasecmp(sr->content_type.c_str(), "iso")) continue;
    xen_sr_entry_s e;
    e.name_label = wide(sr->name_label);
    e.uuid = wide(sr->uuid);
    e.type = wide(sr->type);
    e.description = wide(sr->name_description);
    e.shared = sr->shared != 0;
    e.virtual_allocation = xen_decimal(sr->virtual_allocation.c_str()) / 1024 / 1024;
    e.physical_utilisation = xen_decimal(sr->physical_utilisation.c_str()) / 1024 / 1024;
    e.physical_size = size / 1024 / 1024;
    list.push_back(std::move(e));
  }
}

void xen_server_c::get_hosts(std::vector<xen_host_entry_s>& list) {
  ZKTR_ENTRY("xen_server_c::get_hosts");
  list.clear();
  xen_record_map_ct<xen_host_record_s> hosts;
  if (!xen_host_c::get_all_records(_session, hosts)) return;
  for (const auto& [ref, host] : hosts) list.push_back({wide(host->name_label), wide(host->uuid)});
}

std::u16string xen_server_c::create_disk(const std::u16string& name, int64_t size_mb, const std::u16string& sr_uuid) {
  ZKTR_ENTRY("xen_server_c::create_disk");
  utl_stream_c sr_ref;
  if (!xen_sr_c::get_by_uuid(_session, xen_to_utf8(sr_uuid).c_str(), sr_ref)) return {};
  xen_vdi_record_s disk;
  disk.name_label << xen_utf8_param(name.c_str()).c_str();
  disk.SR << sr_ref;
  disk.virtual_size = static_cast<int64_t>(static_cast<uint64_t>(size_mb) << 20);
  disk.type << "system";
  utl_stream_c ref;
  if (!xen_vdi_c::create(_session, disk, ref)) return {};
  xen_vdi_c made;
  if (!xen_vdi_c::get_record(_session, ref.c_str(), made)) return {};
  return wide(made.record.uuid);
}

bool xen_server_c::_set_hidden(const std::u16string& vm_uuid, const char* value) {
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  xen_vm_c::remove_from_other_config(_session, ref.c_str());
  return xen_vm_c::add_to_other_config(_session, ref.c_str(), value);
}

bool xen_server_c::register_vm(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::register_vm");
  return _set_hidden(vm_uuid, "false");
}

bool xen_server_c::unregister_vm(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::unregister_vm");
  return _set_hidden(vm_uuid, "true");
}

bool xen_server_c::destroy_disk(const std::u16string& vdi_uuid) {
  ZKTR_ENTRY("xen_server_c::destroy_disk");
  utl_stream_c ref;
  if (!xen_vdi_c::get_by_uuid(_session, xen_to_utf8(vdi_uuid).c_str(), ref)) return false;
  std::vector<int32_t> ops;
  if (!xen_vdi_c::get_allowed_operations(_session, ref.c_str(), ops)) return false;
  for (int32_t op : ops)
    if (op == xen_vdi_op_destroy) return xen_vdi_c::destroy(_session, ref.c_str());
  ZKTR_PRINT(TR_ERROR, "The disk may not be destroyed now\n");
  return false;
}

std::u16string xen_server_c::get_vm_by_ip(const std::u16string& address) {
  ZKTR_ENTRY("xen_server_c::get_vm_by_ip");
  const std::string wanted = xen_utf8_param(address.c_str());
  xen_record_map_ct<xen_vm_record_s> vms;
  if (!xen_vm_c::get_all_records(_session, vms)) return {};
  for (const auto& [ref, vm] : vms) {
    if (is_null_ref(vm->guest_metrics.c_str())) continue;
    xen_vm_guest_metrics_c metrics;
    if (!xen_vm_guest_metrics_c::get_record(_session, vm->guest_metrics.c_str(), metrics)) continue;
    for (const auto& [key, value] : metrics.record.networks)
      if (!::strcasecmp(value.c_str(), wanted.c_str())) return wide(vm->uuid);
  }
  return {};
}

bool xen_server_c::power_on(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::power_on");
  utl_stream_c ref;
  return _vm_ref(vm_uuid, ref) && xen_vm_c::start(_session, ref.c_str());
}

bool xen_server_c::power_off(const std::u16string& vm_uuid, bool clean) {
  ZKTR_ENTRY("xen_server_c::power_off");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  if (!(clean && xen_vm_c::clean_shutdown(_session, ref.c_str())) && !xen_vm_c::hard_shutdown(_session, ref.c_str()))
    return false;
  // The call's success is not the machine's state: halted within the bound.
  const int64_t deadline = plat::clock().mono_ms() + int64_t(cfg_get_uint("XenPowerOffTimeout", 300)) * 1000;
  for (;;) {
    if (xen_vm_c::get_power_state(_session, ref.c_str()) == xen_vm_halted) return true;
    if (plat::clock().mono_ms() >= deadline) break;
    plat::sleep_for_ms(halted_poll_ms);
  }
  ZKTR_PRINT(TR_ERROR, "The machine did not halt within XenPowerOffTimeout\n");
  return false;
}

bool xen_server_c::is_running(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::is_running");
  utl_stream_c ref;
  return _vm_ref(vm_uuid, ref) && xen_vm_c::get_power_state(_session, ref.c_str()) == xen_vm_running;
}

int32_t xen_server_c::get_cpu_core(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::get_cpu_core");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return -1;
  return xen_vm_c::get_VCPUs_max(_session, ref.c_str());
}

bool xen_server_c::set_cpu_core(const std::u16string& vm_uuid, int32_t count) {
  ZKTR_ENTRY("xen_server_c::set_cpu_core");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  const bool max_set = xen_vm_c::set_VCPUs_max(_session, ref.c_str(), count);
  switch (xen_vm_c::get_power_state(_session, ref.c_str())) {
    case xen_vm_running:
      return xen_vm_c::set_VCPUs_number_live(_session, ref.c_str(), count);
    case xen_vm_halted:
      return xen_vm_c::set_VCPUs_at_startup(_session, ref.c_str(), count);
    default:
      return max_set;
  }
}

int64_t xen_server_c::get_memory_size(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::get_memory_size");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return -1;
  const int64_t bytes = xen_vm_c::get_memory_static_max(_session, ref.c_str());
  return bytes / 1048576;
}

bool xen_server_c::set_memory_size(const std::u16string& vm_uuid, int64_t size_mb) {
  ZKTR_ENTRY("xen_server_c::set_memory_size");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  const int64_t bytes = static_cast<int64_t>(static_cast<uint64_t>(size_mb) << 20);
  return xen_vm_c::set_memory_limits(_session, ref.c_str(), bytes, bytes, bytes, bytes);
}

bool xen_server_c::config_vm(const std::u16string& vm_uuid, const virtualization::vm_settings_s& settings) {
  ZKTR_ENTRY("xen_server_c::config_vm");
  return set_cpu_core(vm_uuid, settings.processors) && set_memory_size(vm_uuid, settings.memory_mb);
}

bool xen_server_c::rename_vm(const std::u16string& vm_uuid, const std::u16string& name) {
  ZKTR_ENTRY("xen_server_c::rename_vm");
  utl_stream_c ref;
  return _vm_ref(vm_uuid, ref) && xen_vm_c::set_name_label(_session, ref.c_str(), name.c_str());
}
