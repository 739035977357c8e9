// The management side's full-system host commands: a scenario's system-state
// snapshot files and the replica machine's restore points listed, the
// replica's resources cleaned up (held in the scenario's operation
// registration for the whole run), an assured-recovery test ended, and the
// control services' addresses kept. Credentials of a request reach only the
// platform connection, never a trace or an answer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <memory>
#include <string>
#include <vector>

#include "application_services/p2v_util.h"
#include "exec_util.h"
#include "executor/rep_comm_exec.h"
#include "full_system/p2v_dr_controller.h"
#include "ha_core/scenario_ops.h"
#include "haengine_notifier/notifier.h"
#include "mtk/mix.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "service/replicators_repository.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"

namespace rep_comm_exec_n {
namespace {

// "<id>_<12 digits>...<anything>.11": a system-state file of the scenario.
bool system_state_file(const std::string& name, uint32_t scenario) {
  const std::string head = std::to_string(scenario) + "_";
  if (name.size() < head.size() + 3 || name.compare(0, head.size(), head) != 0) return false;
  if (name.compare(name.size() - 3, 3, ".11") != 0) return false;
  return name.find('.', head.size()) < name.size() - 3;
}

// "20YY/MM/DD hh:mm:ss" of the twelve characters after the first underscore.
std::string snapshot_time(const std::string& name) {
  const size_t u = name.find('_');
  std::string d = u == std::string::npos ? std::string() : name.substr(u + 1, 12);
  d.resize(12, '0');
  return "20" + d.substr(0, 2) + "/" + d.substr(2, 2) + "/" + d.substr(4, 2) + " " + d.substr(6, 2) + ":" +
         d.substr(8, 2) + ":" + d.substr(10, 2);
}

xml_item_c* add_item(z_data_c& data, const char* name) {
  xml_item_c* root = data._get_generic_node();
  if (!root) return nullptr;
  auto* item = new xml_item_c(name);
  if (!xml_tree_attach(item, root)) {
    delete item;
    return nullptr;
  }
  return item;
}

bool sys_snap_list(uint32_t scenario, z_command_c& request, z_data_c& out) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_sys_snap_list");
  std::string folder;
  get_text(*request.data(), "SpoolDir", &folder);
  if (folder.empty()) folder = std::string(mix_n::get_exe_dir()) + "/system_state";
  xml_item_c* list = add_item(out, "sys_snap_list");
  if (!list) return false;
  list->set_attribute("spool_directory", folder.c_str());
  list->set_attribute("scenario_id", std::to_string(scenario).c_str());
  std::string host;
  if (!plat::map_engine_path(folder, &host, false)) return true;
  DIR* dir = ::opendir(host.c_str());
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    ZKTR_PRINT(TR_ERROR, "Failed to enumerate system state files \n");
    list->set_attribute("spool_directory", "");
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    if (!system_state_file(e->d_name, scenario)) continue;
    if (::fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    auto* entry = new xml_item_c("entry");
    entry->set_attribute("name", n.c_str());
    entry->set_attribute("timestamp", snapshot_time(n).c_str());
    if (!xml_tree_attach(entry, list)) delete entry;
  }
  return true;
}

bool vm_snapshot_list(uint32_t scenario, z_command_c& request, z_data_c& out) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_p2v_virtual_machine_snapshot_list");
  p2v_platform_info_s platform;
  _read_platform_info(platform, request);
  unsigned long long host = 0;
  request.data()->get_generic_value("HostIndex", host);
  vkf_value_c folder_value;
  const char* folder = p2v_util_c::get_vm_folder(scenario, folder_value);
  ::p2v_dr_controller c(std::to_string(scenario).c_str(), host, folder, &platform);
  if (!c.is_initialized()) return false;
  std::vector<p2v::snapshot_s> points;
  if (!c.get_restore_point_list(points)) points.clear();
  ::p2v_dr_controller::write_restore_point_list(points, out._get_generic_node());
  return true;
}

}  // namespace

bool _get_app_snapshot_list(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_app_snapshot_list");
  unsigned int scenario = 0;
  unsigned long type = 99;
  request.data()->get_generic_value("ScenarioID", scenario);
  request.data()->get_generic_value("app_snapshot_type", type);
  if (type == 0) return sys_snap_list(scenario, request, *answer.data());
  if (type == 1) return vm_snapshot_list(scenario, request, *answer.data());
  return false;
}

bool _p2v_cleanup_cloud_resources(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_p2v_cleanup_cloud_resources");
  p2v_platform_info_s platform;
  _read_platform_info(platform, request);
  ZKTR_PRINT(TR_DEBUG, "Cleaning up full system resources command is operating against EC2 cloud platform:[%s].\n",
             platform.platform_type == 4 ? "Yes" : "No");
  z_data_c& data = *request.data();
  std::string scenario, host_name, cs;
  unsigned long long host = 0;
  get_text(data, "ScenarioID", &scenario);
  get_text(data, "HostName", &host_name);
  get_text(data, "IpString", &cs);
  data.get_generic_value("HostIndex", host);
  std::vector<notifier_c::host_ip_s> addresses;
  if (!notifier_c::cs_config_info_from_xml(cs.c_str(), addresses)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get control service info from xml.\n");
    addresses.clear();
  }
  // The text names the controller's files: only a 32-bit decimal is taken.
  bool numeric = !scenario.empty() && scenario.size() <= 10;
  uint64_t n = 0;
  for (char ch : scenario) {
    if (ch < '0' || ch > '9') numeric = false;
    n = n * 10 + uint64_t(ch >= '0' && ch <= '9' ? ch - '0' : 0);
  }
  numeric = numeric && n <= 0xFFFFFFFFull;
  const uint32_t number = numeric ? uint32_t(n) : 0;
  const auto tell = [&](const message_c& m) {
    if (number != 0 && !addresses.empty())
      notifier_c::send_notify_msg_directly(addresses, int32_t(number), host, host_name, m, nullptr);
  };
  notify_agent_s agent;
  agent.scenario_id = number;
  agent.host_index = int64_t(host);
  agent.host_name = host_name;
  agent.addresses = addresses;
  // Kept while the agent names its connection.
  std::shared_ptr<replicator_c> descendant;
  if (std::unique_ptr<scenario_conf_c> conf = numeric ? _load_scenario_conf_by_id(number) : nullptr)
    descendant = hold_event_receiver(*conf, host, agent);
  scenario_op_lock_c held(number, host, z_cmd::cleanup_cloud_resources, true);
  if (!held.registered_by_me(nullptr)) {
    const char* mine = scenario_op_lock_c::display_message(z_cmd::cleanup_cloud_resources);
    const char* theirs = scenario_op_lock_c::display_message(held.holder_code());
    if (mine && theirs) tell(message_c("WM04500") << message_c(mine).text() << message_c(theirs).text());
    return false;
  }
  replicators_repository_c* repository = engine_env().repository.load();
  if (repository && repository->is_scenario_running(number, host)) {
    tell(message_c("WM04505"));
    return false;
  }
  vkf_value_c folder_value;
  const char* folder = numeric ? p2v_util_c::get_vm_folder(number, folder_value) : nullptr;
  ::p2v_controller c(scenario.c_str(), host, folder, &platform, false);
  if (!numeric || !c.is_initialized()) {
    ZKTR_PRINT(TR_ERROR, "Fail to initialize p2v_controller (load configuration). \n");
    answer.data()->add_generic_value("Result", true);
    return false;
  }
  c.set_notify_agent(agent);
  c.notify(message_c("IR06037"));
  bool vm_failed = false;
  if (c.clean_up_all_resources(vm_failed)) {
    c.notify(message_c("IR06038"));
    answer.data()->add_generic_value("Result", true);
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Error occured in cleaning up command for %s.\n", vm_failed ? "VM resources" : "DAT files");
  c.notify(message_c("ER09306"));
  answer.data()->add_generic_value("Result", false);
  return false;
}

bool _stop_ar_from_cs(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_stop_ar_from_cs");
  z_data_c& data = *request.data();
  unsigned int scenario = 0;
  unsigned long long host = 0;
  bool suspend = false;
  data.get_generic_value("ScenarioID", scenario);
  data.get_generic_value("HostIndex", host);
  data.get_generic_value("SuspendMode", suspend);
  utl_stream_c user;
  apply_cmd_user_name(data, user);
  z_command_c resume(z_cmd::resume, 'P', 0);
  resume.data()->add_generic_value("SuspendMode", suspend);
  resume.data()->add_generic_value("cmd_user_name_ex", user.c_str() ? user.c_str() : "");
  replicators_repository_c* repository = engine_env().repository.load();
  const bool result = repository && repository->send_command_to_replicator(resume, scenario, host);
  answer.data()->add_generic_value("Result", result);
  return result;
}

bool _set_p2v_cs_info(z_command_c& request, z_command_c&) {
  ZKTR_ENTRY("rep_comm_exec_n::_set_p2v_cs_info");
  std::string cs;
  get_text(*request.data(), "IpString", &cs);
  std::vector<notifier_c::host_ip_s> parsed;
  if (!notifier_c::cs_config_info_from_xml(cs.c_str(), parsed)) {
    // Nothing saved: a document that does not parse must not empty the stored list.
    ZKTR_PRINT(TR_ERROR, "Failed to get control service info from xml.\n");
    return false;
  }
  std::vector<p2v_cs_address_s> list;
  for (const notifier_c::host_ip_s& h : parsed) list.push_back({h.ip, h.port, h.object_type});
  if (!p2v_util_c::save_cs_config_info(list)) {
    ZKTR_PRINT(TR_ERROR, "Failed to save control service info.\n");
    return false;
  }
  return true;
}

}  // namespace rep_comm_exec_n
