// The implementation of the host's generation chosen when the management
// utility is built, and the registration of a scenario's machine from its
// replicated files in each generation's way.
#include "hyperv_mng/hyperv_util_impl.h"

#include <strings.h>

#include "hyperv_mng/hyperv_mng.h"
#include "hyperv_mng/hyperv_switchover.h"
#include "platform/clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace {

// Steps 1 and 2 of either registration: the machine as this host holds it.
bool registration_detail(scenario_conf_c& conf, failover_vm_detail_s& detail, uint64_t host, bool on_replica) {
  ZKTR_ENTRY("hyperv_mng_util_i::register_vm");
  if (!hyperv_mng_util_c::get_failover_vm_detail(conf, detail, host, on_replica)) {
    ZKTR_PRINT(TR_ERROR, "Could not get root directories for failover\n");
    return false;
  }
  if (!win32::file_system::is_file(utf8_to_wstring(detail.definition_path))) {
    ZKTR_PRINT(TR_ERROR, "XML definition file for VM %s not found on replica\n", detail.definition_path.c_str());
    return false;
  }
  return true;
}

}  // namespace

hyperv_mng_util_c::hyperv_mng_util_c(hyperv_server c, int32_t os) : server(std::move(c)), os_version(os) {
  if (hyperv::is_v2(os_version))
    impl = std::make_unique<hyperv_util_v2_impl>(os_version, server, this);
  else
    impl = std::make_unique<hyperv_util_v1_impl>(server, this);
}

hyperv_mng_util_c::~hyperv_mng_util_c() { impl.reset(); }

// ---- the first generation ----------------------------------------------------------------------

void hyperv_util_v1_impl::getNetworks(const std::u16string& vm_name, const hyperv_server& wmi,
                                      std::vector<hyperv_vm_network_s>& out) {
  hyperv_mng_util_c::getNetworks_v1(vm_name, wmi, out);
}

bool hyperv_util_v1_impl::remove_physical_cd_dvd_disk(const char* vm_guid) {
  return owner->remove_physical_cd_dvd_disk_v1(vm_guid);
}

bool hyperv_util_v1_impl::remove_VM_NIC(const char* vm_guid, std::vector<std::string>& macs) {
  return owner->remove_VM_NIC_v1(vm_guid, macs);
}

bool hyperv_util_v1_impl::modify_VM_NIC(const char* vm_guid, const char* from, const char* to) {
  return owner->modify_VM_NIC_v1(vm_guid, from ? from : "", to ? to : "");
}

std::string hyperv_util_v1_impl::vm_folder_of(const std::string& definition_path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= definition_path.size()) {
    size_t end = definition_path.find('\\', start);
    if (end == std::string::npos) end = definition_path.size();
    if (end > start) parts.push_back(definition_path.substr(start, end - start));
    start = end + 1;
  }
  std::string folder;
  for (size_t i = 0; i + 2 < parts.size(); ++i) folder += (i ? "\\" : "") + parts[i];
  return folder;
}

bool hyperv_util_v1_impl::register_vm(scenario_conf_c& conf, bool on_replica, uint64_t host) {
  ZKTR_ENTRY("hyperv_util_v1_impl::register_vm");
  failover_vm_detail_s detail;
  if (!registration_detail(conf, detail, host, on_replica)) return false;
  ZKTR_PRINT(TR_DEBUG, "Creating snapshot symbolic link\n");
  std::vector<std::string> snapshot_links;
  if (!hyperv_mng_n::create_snapshot_link(detail, snapshot_links)) {
    ZKTR_PRINT(TR_ERROR, "Create snapshot link for VM %s failed!\n", detail.definition_path.c_str());
    return false;
  }
  std::u16string vm_link;
  if (!hyperv_mng_n::create_vm_link(detail, vm_link)) {
    ZKTR_PRINT(TR_ERROR, "Create vm link for VM %s failed!\n", detail.definition_path.c_str());
    return false;
  }
  for (int32_t i = 0; i < defined_checks && !hyperv_mng_n::is_vm_defined(detail.vm_guid.c_str()); ++i)
    plat::sleep_for_ms(defined_pause_ms);
  if (!hyperv_mng_n::is_vm_defined(detail.vm_guid.c_str())) return false;  // the links stay

  const char* guid = detail.vm_guid.c_str();
  for (const std::string& link : snapshot_links)
    if (!hyperv_mng_util_c::add_service_sid_full_access(guid, link.c_str(), true))
      ZKTR_PRINT(TR_ERROR, "Could not add service SID full access for link file: %s\n", link.c_str());
  const std::string folder = vm_folder_of(detail.definition_path);
  if (!hyperv_mng_util_c::add_service_sid_full_access(guid, folder.c_str(), false))
    ZKTR_PRINT(TR_ERROR, "Could not add service SID full access for VM folder\n");
  if (!hyperv_mng_util_c::add_service_sid_full_access(guid, wstring_to_utf8(vm_link).c_str(), true))
    ZKTR_PRINT(TR_ERROR, "Could not add service SID full access for symbolic_file\n");

  if (!hyperv_mng_n::reconfig_vm_network(conf, detail, on_replica)) {
    ZKTR_PRINT(TR_ERROR, "Reconfig network for VM %s failed!\n", detail.definition_path.c_str());
    return false;
  }
  if (!owner->impl->remove_physical_cd_dvd_disk(guid)) {
    ZKTR_PRINT(TR_DEBUG, "remove_physical_cd_dvd_disk failed\n");
    return false;
  }
  if (!owner->fix_failover_vm_paths(detail)) {
    ZKTR_PRINT(TR_ERROR, "Could not update VM directories for failover\n");
    return false;
  }
  return true;
}

// ---- the second generation ---------------------------------------------------------------------

std::vector<root_dir_pair_s> hyperv_util_v2_impl::root_pairs(scenario_conf_c& conf, bool on_replica, uint64_t host) {
  const bool recovery = conf.config_mode() == VKF_MODE_RECOVERY;
  uint64_t index = host;
  if (recovery)
    index = conf.next_host_index(1);
  else if (!(conf.product() == VKF_PRODUCT_DR && conf.assured_recovery()))
    index = conf.get_failover_replica_index();
  std::vector<root_dir_pair_s> pairs;
  if (index == 0) return pairs;
  const bool reversed = on_replica || recovery;
  const uint64_t x = reversed ? 1 : index, y = reversed ? index : 1;
  const uint64_t roots = conf.master_root_dir_count();
  for (uint64_t i = 0; i < roots; ++i) {
    const std::string from = conf.get_root_dir_path(i, x), onto = conf.get_root_dir_path(i, y);
    if (strcasecmp(from.c_str(), onto.c_str()) != 0) pairs.push_back({from, onto});
  }
  return pairs;
}

bool hyperv_util_v2_impl::register_vm(scenario_conf_c& conf, bool on_replica, uint64_t host) {
  ZKTR_ENTRY("hyperv_util_v2_impl::register_vm");
  failover_vm_detail_s detail;
  if (!registration_detail(conf, detail, host, on_replica)) return false;
  const std::vector<root_dir_pair_s> pairs = root_pairs(conf, on_replica, host);
  hyperv_vm_reg_util reg(win32::wmi::connect_local(hyperv::v2_namespace));
  // The folder that holds the machine's "\Snapshots".
  const std::string& snapshots = detail.snapshot_folder;
  const std::string snapshot_root = snapshots.substr(0, snapshots.size() >= 10 ? snapshots.size() - 10 : 0);
  if (!reg.register_vm(utf8_to_wstring(detail.vm_guid).c_str(), utf8_to_wstring(detail.definition_path).c_str(),
                       utf8_to_wstring(snapshot_root).c_str(), pairs)) {
    ZKTR_PRINT(TR_ERROR, "Register vm for VM %s failed!\n", detail.definition_path.c_str());
    return false;
  }
  if (!hyperv_mng_n::reconfig_vm_network(conf, detail, on_replica)) {
    ZKTR_PRINT(TR_ERROR, "Reconfig network for VM %s failed!\n", detail.definition_path.c_str());
    return false;
  }
  if (!owner->impl->remove_physical_cd_dvd_disk(detail.vm_guid.c_str())) {
    ZKTR_PRINT(TR_DEBUG, "remove_physical_cd_dvd_disk failed\n");
    return false;
  }
  return true;
}

bool hyperv_util_v2_impl::remove_physical_cd_dvd_disk(const char* vm_guid) {
  ZKTR_ENTRY("hyperv_util_v2_impl::remove_physical_cd_dvd_disk");
  const char* id = vm_guid ? vm_guid : "";
  ZKTR_PRINT(TR_DEBUG, "remove_physical_cd_dvd_disk for vm with guid %s\n", id);
  hyperv_host host(server, os_version);
  const std::u16string wide = utf8_to_wstring(id);
  virtual_machine vm(wide.c_str(), &host);
  if (!*id || get_wmi_object_name(vm).empty()) {
    ZKTR_PRINT(TR_DEBUG, "Failed to find vm obj with GUID %s\n", id);
    return false;
  }
  return vm.remove_all_cdroms(true);
}

// ---- the management calls' registration -----------------------------------------------------

namespace hyperv_mng_n {

bool register_vm(scenario_conf_c& conf, bool on_replica, uint64_t host) {
  const int32_t os = int32_t(win32::get_os_version());
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  return util.register_vm(conf, on_replica, host);
}

}  // namespace hyperv_mng_n
