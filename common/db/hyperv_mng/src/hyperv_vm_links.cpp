// The first generation's links to a registered machine's definition and
// snapshot files in Hyper-V's own folders, and the machine's adapters moved
// onto the replica's networks.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "hyperv_mng/hyperv.h"
#include "hyperv_mng/hyperv_switchover.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vm_network_mapping.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_document.h"

namespace hyperv_mng_n {
namespace {

constexpr long most_snapshots = 1024;

// A snapshot id names one file: letters, digits and '-' only.
bool plain_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

std::u16string widened(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

bool create_vm_link(const failover_vm_detail_s& detail, std::u16string& link) {
  ZKTR_ENTRY("hyperv_mng_n::create_vm_link");
  const std::u16string target = utf8_to_wstring(detail.definition_path);
  link = widened(detail.link_path);
  if (link == target) return false;
  return hyperv_mng_util_c::create_VM_link(detail.definition_path.c_str(), detail.link_path.c_str());
}

bool create_vm_link(scenario_conf_c& scenario) {
  ZKTR_ENTRY("hyperv_mng_n::create_vm_link");
  utl_stream_c uuid, config, folder;
  if (!scenario.get_hyper_v_vm_uuid(uuid) || !uuid.c_str() || !*uuid.c_str()) {
    ZKTR_PRINT(TR_ERROR, "Failed to obtain GUID of VM\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "VM GUID for restore is %s\n", uuid.c_str());
  if (!scenario.get_hyper_v_vm_master_config_folder(config) || !config.c_str() ||
      !win32::file_system::path_exists(utf8_to_wstring(config.c_str()))) {
    ZKTR_PRINT(TR_ERROR, "XML definition file for VM %s not found \n", config.c_str() ? config.c_str() : "");
    return false;
  }
  if (!hyperv_mng_util_c::get_hyperv_vm_folder(folder)) return false;
  const std::string link = std::string(folder.c_str()) + "\\" + uuid.c_str() + ".XML";
  return hyperv_mng_util_c::create_VM_link(config.c_str(), link.c_str());
}

bool create_snapshot_link(const failover_vm_detail_s& detail, std::vector<std::string>& links) {
  ZKTR_ENTRY("hyperv_mng_n::create_snapshot_link");
  std::unique_ptr<char[]> text(hyperv_mng_util_c::load_VM_config_in_utf8(detail.definition_path.c_str()));
  if (!text) return false;
  xml_document_c doc;
  if (!doc.load_from_str(text.get(), true, false)) return false;
  utl_stream_c size_path;
  size_path << "configuration/global_settings/snapshots/list/size";
  const xml_node_c* size = doc.get_node_by_path(size_path);
  if (!size) return true;
  const long count = std::strtol(size->text().c_str() ? size->text().c_str() : "0", nullptr, 10);
  utl_stream_c folder;
  if (count > 0 && !hyperv_mng_util_c::get_hyperv_snapshot_folder(folder)) return true;
  for (long i = 0; i < count && i < most_snapshots; ++i) {
    utl_stream_c path;
    path << ("configuration/global_settings/snapshots/list/node" + std::to_string(i) + "/guid").c_str();
    const xml_node_c* guid = doc.get_node_by_path(path);
    if (!guid) continue;
    const std::string id = guid->text().c_str() ? guid->text().c_str() : "";
    if (!plain_id(id)) {
      ZKTR_PRINT(TR_ERROR, "Could not create Symbolic link for snapshot\n");
      continue;
    }
    const std::string target = detail.snapshot_folder + "\\" + id + ".xml";
    const std::string link = std::string(folder.c_str()) + "\\" + id + ".xml";
    if (!hyperv_mng_util_c::create_VM_link(target.c_str(), link.c_str())) {
      ZKTR_PRINT(TR_ERROR, "Could not create Symbolic link for snapshot\n");
      continue;
    }
    links.push_back(link);
  }
  return true;
}

bool reconfig_vm_network(scenario_conf_c& scenario, const failover_vm_detail_s& detail, bool on_replica) {
  ZKTR_ENTRY("hyperv_mng_n::reconfig_vm_network");
  if (on_replica) return true;
  network_mapping_list_c list;
  if (!scenario.get_hyper_v_vm_network_mapping_list(list, false, 0)) return true;
  const int32_t os = int32_t(win32::get_os_version());
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  const bool backward = scenario.config_mode() == VKF_MODE_BACKWARD;
  for (network_mapping_s* m = list.first(); m; m = list.next()) {
    const std::string& master = m->master_network_uuid;
    const std::string& replica = m->replica_network_uuid;
    ZKTR_PRINT(TR_DEBUG, backward ? "Backward Scenario - Adding VM %s to network %s\n"
                                  : "Forward Scenario - Adding VM %s to network %s\n",
               detail.vm_guid.c_str(), (backward ? replica : master).c_str());
    const bool moved = backward ? util.modify_VM_NIC(detail.vm_guid.c_str(), master.c_str(), replica.c_str())
                                : util.modify_VM_NIC(detail.vm_guid.c_str(), replica.c_str(), master.c_str());
    if (!moved) return false;
  }
  return true;
}

}  // namespace hyperv_mng_n
