// The full-system record of the host HA information and its "P2V_root" form.
#include "application_services/p2v_ha_info.h"

#include <strings.h>

#include <cstdlib>
#include <string>

#include "application_services/p2v_util.h"
#include "platform/utf.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr int32_t p2v_rec_platform_ec2 = 4;
constexpr int32_t p2v_rec_ec2_failed = 17;

const char* p2v_rec_flag(bool b) { return b ? "True" : "False"; }

// A new element carrying its own name as "type", the last child of parent.
xml_item_c* p2v_rec_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  item->set_attribute("type", name);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

void p2v_rec_set(xml_item_c* item, const char* name, const std::string& text) {
  item->set_attribute(name, text.c_str());
}

std::string p2v_rec_narrow(const std::u16string& text) { return plat::utf16_to_utf8(text); }

const char* p2v_rec_text(const xml_item_c* item, const char* name) {
  const char* t = item->attribute_text(name);
  return t ? t : "";
}

std::u16string p2v_rec_wide(const xml_item_c* item, const char* name) {
  return plat::utf8_to_utf16(p2v_rec_text(item, name));
}

bool p2v_rec_bool(const xml_item_c* item, const char* name) { return strcasecmp(p2v_rec_text(item, name), "True") == 0; }

int32_t p2v_rec_i32(const xml_item_c* item, const char* name) {
  return static_cast<int32_t>(std::strtol(p2v_rec_text(item, name), nullptr, 10));
}

int64_t p2v_rec_i64(const xml_item_c* item, const char* name) {
  return static_cast<int64_t>(std::strtoll(p2v_rec_text(item, name), nullptr, 10));
}

uint64_t p2v_rec_u64(const xml_item_c* item, const char* name) {
  return static_cast<uint64_t>(std::strtoull(p2v_rec_text(item, name), nullptr, 10));
}

bool p2v_rec_present(const xml_item_c* item, const char* name) { return *p2v_rec_text(item, name) != '\0'; }

}  // namespace

void p2v_ha_info_c::clear() {
  info.adapters.clear();
  info.volumes.clear();
  info.disks.clear();
  info.error_services.clear();
  info.cpu_number = 0;
  info.memory_size = 0;
  info.error_code = 0;
}

std::string p2v_ha_info_c::status_text() const {
  return "P2V_root: platform " + std::to_string(info.platform) + " " + info.platform_version + ", " +
         std::to_string(info.cpu_number) + " processors, " + std::to_string(info.adapters.size()) + " adapters, " +
         std::to_string(info.volumes.size()) + " volumes, " + std::to_string(info.disks.size()) + " disks, error " +
         std::to_string(info.error_code) + " " + info.error_message + "\n";
}

// ----- the controller

bool p2v_ha_info_c::init(uint32_t scenario_id, uint64_t host_index, bool check_for_restore, bool bmr_restore,
                         bool bmr_reverse_replication, const p2v_platform_info_s& platform, bool source_side,
                         const std::string& recovery_instance_id) {
  ZKTR_ENTRY("p2v_ha_info_c::init");
  const std::string scenario = std::to_string(scenario_id);
  vkf_value_c folder_value;
  const std::string folder = p2v_util_c::get_vm_folder(scenario_id, folder_value);

  if (check_for_restore && !bmr_reverse_replication && host_index == 1) {
    std::unique_ptr<p2v_controller_i> dr =
        _controllers ? _controllers->new_dr_controller(scenario, 1, folder, platform) : nullptr;
    if (!dr || !dr->uni_host_restore_info(recovery_instance_id, info, bmr_restore)) {
      ZKTR_PRINT(TR_ERROR, "Cannot initiate p2v restore information: %s\n",
                 dr ? dr->get_last_error_message().c_str() : no_controller_text);
      return false;
    }
    return true;
  }

  const bool source = bmr_reverse_replication || source_side;
  std::unique_ptr<p2v_controller_i> c;
  if (_controllers)
    c = source ? _controllers->new_controller(scenario, host_index, nullptr, nullptr, true)
               : _controllers->new_controller(scenario, host_index, &folder, &platform, false);
  if (!c || !c->is_initialized()) {
    ZKTR_PRINT(TR_ERROR, "Fail to initialize p2v_controller (without load configuration)\n");
    info.error_code = c ? c->get_last_error() : no_controller_error;
    if (!c) info.error_message = no_controller_text;
    return false;
  }
  if (!c->uni_host_ha_info(source, info)) {
    ZKTR_PRINT(TR_ERROR, "Cannot initiate p2v HA information: %s\n", c->get_last_error_message().c_str());
    info.error_code = c->get_last_error();
    if (!source_side && info.platform == p2v_rec_platform_ec2) {
      info.error_code = p2v_rec_ec2_failed;
      info.error_message = c->get_platform_name();
    }
    return false;
  }
  return true;
}

// ----- "P2V_root"

void p2v_ha_info_c::write_text_list(xml_item_c* parent, const std::vector<std::u16string>& list,
                                    const char* list_name, const char* item_name, const char* value_name) {
  xml_item_c* nodes = p2v_rec_child(parent, list_name);
  if (!nodes) return;
  for (const std::u16string& text : list)
    if (xml_item_c* item = p2v_rec_child(nodes, item_name)) p2v_rec_set(item, value_name, p2v_rec_narrow(text));
}

bool p2v_ha_info_c::read_text_list(xml_item_c* start, std::vector<std::u16string>& list, const char* list_name,
                                   const char* item_name, const char* value_name) {
  xml_item_c* nodes = xml_tree_find(start, list_name, true);
  if (!nodes) return false;
  for (xml_item_c* item = nodes->first_child_item(); item; item = item->next_sibling_item())
    if (item->name_equals(item_name)) list.push_back(p2v_rec_wide(item, value_name));
  return true;
}

bool p2v_ha_info_c::_write(xml_item_c* root) {
  const p2v::host_ha_info_s& r = info;
  p2v_rec_set(root, "type", element());
  p2v_rec_set(root, "P2V_is_first_run", p2v_rec_flag(r.is_first_run));
  p2v_rec_set(root, "P2V_cpu_number", std::to_string(r.cpu_number));
  p2v_rec_set(root, "P2V_memory_size", std::to_string(r.memory_size));
  p2v_rec_set(root, "P2V_total_memory_size", std::to_string(r.total_memory_size));
  p2v_rec_set(root, "P2V_is_appliance_in_server", p2v_rec_flag(r.is_appliance_in_server));
  p2v_rec_set(root, "p2v_switchover_vm_state", std::to_string(r.switchover_vm_state));
  p2v_rec_set(root, "p2v_x64os_support_avaiable", p2v_rec_flag(r.x64os_support_available));
  p2v_rec_set(root, "P2V_free_disks_num", std::to_string(r.free_disks_num));
  p2v_rec_set(root, "P2V_free_storage_size", std::to_string(r.free_storage_size));
  p2v_rec_set(root, "P2V_max_file_size", std::to_string(r.max_file_size));
  p2v_rec_set(root, "existed_size", std::to_string(r.existed_size));
  p2v_rec_set(root, "P2V_Platform", std::to_string(r.platform));
  p2v_rec_set(root, "P2V_Platform_ver", r.platform_version);
  p2v_rec_set(root, "P2V_sys_os_version", std::to_string(r.sys_os_version));
  p2v_rec_set(root, "P2V_is_64bit_os", p2v_rec_flag(r.is_64bit_os));
  p2v_rec_set(root, "P2V_is_uefi_supported", p2v_rec_flag(r.is_uefi_supported));
  p2v_rec_set(root, "P2V_is_uefi_boot", p2v_rec_flag(r.is_uefi_boot));
  p2v_rec_set(root, "p2v_is_vm_os_uefi_boot", p2v_rec_flag(r.is_vm_os_uefi_boot));
  p2v_rec_set(root, "p2v_is_dedup_supported", p2v_rec_flag(r.is_dedup_supported));
  p2v_rec_set(root, "P2V_hal", std::to_string(r.hal));
  p2v_rec_set(root, "P2V_hal_desc", r.hal_desc);
  p2v_rec_set(root, "P2V_os_version", r.os_version);
  p2v_rec_set(root, "P2V_smss_version", r.smss_version);
  p2v_rec_set(root, "P2V_vm_default_folder", r.vm_default_folder);
  p2v_rec_set(root, "P2V_virtualmachine_setting", r.virtualmachine_setting);
  p2v_rec_set(root, "P2V_prefer_name_vm_exist", p2v_rec_flag(r.prefer_name_vm_exist));
  p2v_rec_set(root, "P2V_prefer_name_vm_identity", r.prefer_name_vm_identity);
  p2v_rec_set(root, "P2V_is_service_good", p2v_rec_flag(r.is_service_good));
  p2v_rec_set(root, "P2V_is_remote_desktop_enabled", p2v_rec_flag(r.is_remote_desktop_enabled));
  p2v_rec_set(root, "p2v_is_dotnet35_or_above_installed", p2v_rec_flag(r.is_dotnet35_or_above_installed));
  p2v_rec_set(root, "p2v_is_KB3071740_installed", p2v_rec_flag(r.is_kb3071740_installed));

  xml_item_c* adapters = p2v_rec_child(root, "P2V_adapter_nodes");
  if (!adapters) return false;
  for (const p2v::adapter_info& a : r.adapters) {
    xml_item_c* item = p2v_rec_child(adapters, "P2V_adapter");
    if (!item) return false;
    p2v_rec_set(item, "P2V_adapter_use_dhcp", p2v_rec_flag(a.use_dhcp));
    p2v_rec_set(item, "P2V_adapter_dns_use_dhcp", p2v_rec_flag(a.dns_use_dhcp));
    p2v_rec_set(item, "P2V_adapter_id", p2v_rec_narrow(a.adapter_id));
    p2v_rec_set(item, "P2V_adapter_name", p2v_rec_narrow(a.adapter_name));
    p2v_rec_set(item, "P2V_adapter_mac_address", p2v_rec_narrow(a.mac_address));
    p2v_rec_set(item, "P2V_adapter_wins_parimary", p2v_rec_narrow(a.wins_primary));
    p2v_rec_set(item, "P2V_adapter_wins_secondary", p2v_rec_narrow(a.wins_secondary));
    write_text_list(item, a.gateways, "P2V_adapter_getway_nodes", "P2V_adapter_getway", "P2V_adapter_getway_value");
    write_text_list(item, a.ip_addresses, "P2V_adapter_ip_nodes", "P2V_adapter_ip", "P2V_adapter_ip_value");
    write_text_list(item, a.subnet_masks, "P2V_adapter_subnet_nodes", "P2V_adapter_subnet",
                    "P2V_adapter_subnet_value");
    write_text_list(item, a.dns_servers, "P2V_adapter_dns_nodes", "P2V_adapter_dns", "P2V_adapter_dns_value");
  }

  xml_item_c* volumes = p2v_rec_child(root, "P2V_volume_nodes");
  if (!volumes) return false;
  volumes->set_attribute("os", "windows");
  for (const p2v::volume_info& v : r.volumes) {
    auto* item = new xml_item_c("P2V_volume");
    if (!xml_tree_attach(item, volumes)) {
      delete item;
      return false;
    }
    item->set_attribute("os", "windows");
    p2v_rec_set(item, "is_lvm", p2v_rec_flag(v.is_lvm));
    item->set_attribute("type", "P2V_volume");
    p2v_rec_set(item, "P2V_volume_name", p2v_rec_narrow(v.name));
    p2v_rec_set(item, "P2V_volume_drive_letter", p2v_rec_narrow(v.drive_letter));
    p2v_rec_set(item, "P2V_volume_label", p2v_rec_narrow(v.label));
    p2v_rec_set(item, "P2V_volume_cluster_size", std::to_string(v.cluster_size));
    p2v_rec_set(item, "P2V_is_boot", p2v_rec_flag(v.is_boot));
    p2v_rec_set(item, "P2V_is_system", p2v_rec_flag(v.is_system));
    p2v_rec_set(item, "P2V_volume_fs_type", std::to_string(v.fs_type));
    p2v_rec_set(item, "P2V_volume_total_size", std::to_string(v.total_size));
    p2v_rec_set(item, "P2V_volume_used_size", std::to_string(v.used_size));
    p2v_rec_set(item, "p2v_volume_has_dedup_metadata", p2v_rec_flag(v.has_dedup_metadata));
    p2v_rec_set(item, "P2V_volume_disk_index", std::to_string(v.disk_indexes.empty() ? 0 : v.disk_indexes.front()));
  }

  xml_item_c* disks = p2v_rec_child(root, "P2V_disk_nodes");
  if (!disks) return false;
  for (const p2v::disk_info& d : r.disks) {
    xml_item_c* item = p2v_rec_child(disks, "P2V_disk");
    if (!item) return false;
    p2v_rec_set(item, "P2V_disk_index", std::to_string(d.index));
    p2v_rec_set(item, "P2V_disk_size", std::to_string(d.size));
    p2v_rec_set(item, "P2V_disk_signature", d.signature);
  }

  xml_item_c* services = p2v_rec_child(root, "P2V_error_services_nodes");
  if (!services) return false;
  for (const std::string& name : r.error_services)
    if (xml_item_c* item = p2v_rec_child(services, "P2V_error_service"))
      p2v_rec_set(item, "P2V_error_service_name", name);

  auto* error = new xml_item_c("error_code");
  if (!xml_tree_attach(error, root)) {
    delete error;
    return false;
  }
  p2v_rec_set(error, "value", std::to_string(r.error_code));
  p2v_rec_set(error, "message", r.error_message);
  return true;
}

bool p2v_ha_info_c::_read(xml_item_c* root) {
  clear();
  p2v::host_ha_info_s& r = info;
  r.is_first_run = p2v_rec_bool(root, "P2V_is_first_run");
  r.cpu_number = static_cast<uint16_t>(std::strtoul(p2v_rec_text(root, "P2V_cpu_number"), nullptr, 10));
  r.memory_size = p2v_rec_i64(root, "P2V_memory_size");
  r.total_memory_size = p2v_rec_i64(root, "P2V_total_memory_size");
  r.is_appliance_in_server = p2v_rec_bool(root, "P2V_is_appliance_in_server");
  r.switchover_vm_state = p2v_rec_i32(root, "p2v_switchover_vm_state");
  r.x64os_support_available = p2v_rec_bool(root, "p2v_x64os_support_avaiable");
  r.free_disks_num = static_cast<uint32_t>(std::strtoul(p2v_rec_text(root, "P2V_free_disks_num"), nullptr, 10));
  r.free_storage_size = p2v_rec_i64(root, "P2V_free_storage_size");
  r.max_file_size = p2v_rec_i64(root, "P2V_max_file_size");
  r.existed_size = p2v_rec_i64(root, "existed_size");
  if (p2v_rec_present(root, "P2V_Platform")) r.platform = p2v_rec_i32(root, "P2V_Platform");
  if (p2v_rec_present(root, "P2V_Platform_ver")) r.platform_version = p2v_rec_text(root, "P2V_Platform_ver");
  if (p2v_rec_present(root, "P2V_sys_os_version")) r.sys_os_version = p2v_rec_i32(root, "P2V_sys_os_version");
  r.is_64bit_os = p2v_rec_bool(root, "P2V_is_64bit_os");
  r.is_uefi_supported = p2v_rec_bool(root, "P2V_is_uefi_supported");
  r.is_uefi_boot = p2v_rec_bool(root, "P2V_is_uefi_boot");
  r.is_vm_os_uefi_boot = p2v_rec_bool(root, "p2v_is_vm_os_uefi_boot");
  r.is_dedup_supported = p2v_rec_bool(root, "p2v_is_dedup_supported");
  if (p2v_rec_present(root, "P2V_hal")) r.hal = p2v_rec_i32(root, "P2V_hal");
  r.hal_desc = p2v_rec_text(root, "P2V_hal_desc");
  r.os_version = p2v_rec_text(root, "P2V_os_version");
  r.smss_version = p2v_rec_text(root, "P2V_smss_version");
  r.vm_default_folder = p2v_rec_text(root, "P2V_vm_default_folder");
  r.virtualmachine_setting = p2v_rec_text(root, "P2V_virtualmachine_setting");
  r.prefer_name_vm_exist = p2v_rec_bool(root, "P2V_prefer_name_vm_exist");
  r.prefer_name_vm_identity = p2v_rec_text(root, "P2V_prefer_name_vm_identity");

  xml_item_c* adapters = xml_tree_find(root, "P2V_adapter_nodes", true);
  if (!adapters) return false;
  for (xml_item_c* item = adapters->first_child_item(); item; item = item->next_sibling_item()) {
    p2v::adapter_info a;
    a.use_dhcp = p2v_rec_bool(item, "P2V_adapter_use_dhcp");
    a.dns_use_dhcp = p2v_rec_bool(item, "P2V_adapter_dns_use_dhcp");
    a.adapter_id = p2v_rec_wide(item, "P2V_adapter_id");
    a.adapter_name = p2v_rec_wide(item, "P2V_adapter_name");
    a.mac_address = p2v_rec_wide(item, "P2V_adapter_mac_address");
    read_text_list(item, a.gateways, "P2V_adapter_getway_nodes", "P2V_adapter_getway", "P2V_adapter_getway_value");
    read_text_list(item, a.ip_addresses, "P2V_adapter_ip_nodes", "P2V_adapter_ip", "P2V_adapter_ip_value");
    read_text_list(item, a.subnet_masks, "P2V_adapter_subnet_nodes", "P2V_adapter_subnet",
                   "P2V_adapter_subnet_value");
    read_text_list(item, a.dns_servers, "P2V_adapter_dns_nodes", "P2V_adapter_dns", "P2V_adapter_dns_value");
    a.wins_primary = p2v_rec_wide(item, "P2V_adapter_wins_parimary");
    a.wins_secondary = p2v_rec_wide(item, "P2V_adapter_wins_secondary");
    r.adapters.push_back(std::move(a));
  }

  xml_item_c* volumes = xml_tree_find(root, "P2V_volume_nodes", true);
  if (!volumes) return false;
  for (xml_item_c* item = volumes->first_child_item(); item; item = item->next_sibling_item()) {
    p2v::volume_info v;
    v.name = p2v_rec_wide(item, "P2V_volume_name");
    v.drive_letter = p2v_rec_wide(item, "P2V_volume_drive_letter");
    v.label = p2v_rec_wide(item, "P2V_volume_label");
    v.cluster_size = p2v_rec_u64(item, "P2V_volume_cluster_size");
    v.fs_type = p2v_rec_i32(item, "P2V_volume_fs_type");
    v.total_size = p2v_rec_u64(item, "P2V_volume_total_size");
    v.used_size = p2v_rec_u64(item, "P2V_volume_used_size");
    if (p2v_rec_present(item, "P2V_volume_disk_index")) v.disk_indexes.push_back(p2v_rec_u64(item, "P2V_volume_disk_index"));
    v.is_boot = p2v_rec_bool(item, "P2V_is_boot");
    v.is_system = p2v_rec_bool(item, "P2V_is_system");
    v.has_dedup_metadata = p2v_rec_bool(item, "p2v_volume_has_dedup_metadata");
    r.volumes.push_back(std::move(v));
  }

  xml_item_c* disks = xml_tree_find(root, "P2V_disk_nodes", true);
  if (!disks) return false;
  for (xml_item_c* item = disks->first_child_item(); item; item = item->next_sibling_item()) {
    p2v::disk_info d;
    d.size = p2v_rec_u64(item, "P2V_disk_size");
    d.index = p2v_rec_u64(item, "P2V_disk_index");
    d.signature = p2v_rec_text(item, "P2V_disk_signature");
    r.disks.push_back(std::move(d));
  }

  r.is_service_good = p2v_rec_bool(root, "P2V_is_service_good");
  r.is_remote_desktop_enabled = p2v_rec_bool(root, "P2V_is_remote_desktop_enabled");
  r.is_dotnet35_or_above_installed = p2v_rec_bool(root, "p2v_is_dotnet35_or_above_installed");
  r.is_kb3071740_installed = p2v_rec_bool(root, "p2v_is_KB3071740_installed");

  xml_item_c* services = xml_tree_find(root, "P2V_error_services_nodes", true);
  if (!services) return false;
  for (xml_item_c* item = services->first_child_item(); item; item = item->next_sibling_item())
    r.error_services.push_back(p2v_rec_text(item, "P2V_error_service_name"));

  if (xml_item_c* error = xml_tree_find(root, "error_code", true)) {
    r.error_code = p2v_rec_i32(error, "value");
    if (error->attribute_text("message")) r.error_message = p2v_rec_text(error, "message");
  }
  return true;
}
