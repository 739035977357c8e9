// Host, engine and scenario queries: the engine's version and the user's
// rights on root directories, the host's protectable volumes, its services,
// process states, scenario states and rewind progress. They change nothing.
#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "exec_util.h"
#include "executor/exec_subsystems.h"
#include "executor/process_status.h"
#include "executor/rep_comm_exec.h"
#include "authentication/logon_user.h"
#include "mtk/sync.h"
#include "platform/last_error.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/settings_mng.h"
#include "system_wrappers/service.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/xml_document.h"

namespace rep_comm_exec_n {
namespace {

constexpr int32_t application_none = 13;
constexpr int32_t application_custom = 12;
// The application types in the order the service list walks them.
constexpr const char* application_names[] = {"FileServer", "Exchange",   "Oracle",     "DB2", "SQL",
                                             "IIS",        "ControlService", "HyperV", "SharePoint", "vCenter",
                                             "CRM",        "FullSystem", "CustomApp"};
// The maker's own services are never offered for management.
constexpr const char* own_services[] = {"QVKeldraneTDXEngine", "QVVSSSoftProv", "QVKeldraneTDXSPSComApp"};

std::string turned_slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

const char* true_false(bool v) { return v ? "True" : "False"; }

std::string message_text(const char* id) { return message_c(id).text(); }

}  // namespace

// ----- GetHostEngineInformation

bool _get_host_engine_info(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_host_engine_info");
  z_data_c& data = *request.data();
  z_data_c& reply = *answer.data();
  const char* version = engine_version();
  const int32_t os_version = sys_info_n::os_ver();
  const bool is_64 = sys_info_n::is_64_os();
  utl_stream_c account;
  if (!sys_info_n::get_startup_user_account(account)) {
    ZKTR_PRINT(TR_ERROR, "Get engine startup user account!\n");
    account.truncate(0);
  }
  const bool winpe = sys_info_n::is_winpe();
  bool result = true;
  std::string credential;
  std::vector<std::string> roots;
  if (enable_auth() && !winpe && get_text(data, "credential", &credential) &&
      get_string_list(data, "RootDirPath", &roots) && !roots.empty()) {
    plat::token_t token = credential_logon(data, std::move(credential));
    if (!token) {
      ZKTR_PRINT(TR_ERROR, "The user or password is wrong");
      reply.add_generic_value("has_permission", false);
      return false;
    }
    std::vector<std::string> refused;
    for (const std::string& root : roots) {
      const std::string parent = path_n::parent_dir_path(root.c_str());
      if (!user_has_full_access(token, parent.c_str())) {
        ZKTR_PRINT(TR_ERROR, "The user has no permission to access the root directory %s", root.c_str());
        refused.push_back(parent);
      }
    }
    logon_user_n::logoff(token);
    if (!refused.empty()) {
      reply.add_generic_value("has_permission", false);
      add_string_list(reply, "RootDirPath", refused);
      result = false;
    }
  }
  reply.add_generic_value("host_OS_64bit", is_64);
  reply.add_generic_value("engine_version", version);
  reply.add_generic_value("sys_OS_version", static_cast<int>(os_version));
  reply.add_generic_value("process_startup_user", account.c_str());
  reply.add_generic_value("is_winpe", winpe);
  reply.add_generic_value("winpe_version", sys_info_n::winpe_ver());
  reply.add_generic_value("system_start_time", static_cast<unsigned long>(sys_info_n::get_system_start_time()));
  reply.add_generic_value("system_rest_time", static_cast<unsigned long>(sys_info_n::get_system_rest_time()));
  const std::string label = std::string("r16.5(") + version + ")";
  message_c full("IR04015");
  full << label.c_str() << 64u;
  reply.add_generic_value("engine_version_full_string", full.text());
  return result;
}

// ----- GetHostVolumeInformation

bool _get_host_volume_info(z_command_c&, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_host_volume_info");
  p2v_controller* p2v = subsystems().p2v();
  std::vector<fixed_volume_s> volumes;
  int32_t dynamic_disks = 0;
  if (!p2v || !p2v->host_fixed_volume_info(&volumes, &dynamic_disks)) {
    ZKTR_PRINT(TR_ERROR, "host_fixed_volume_info() failed.\n");
    return false;
  }
  xml_item_c* list = attach_item(*answer.data(), "volume_list");
  if (!list) return false;
  list->set_attribute("num_of_dynamic_disk", static_cast<int>(dynamic_disks));
  list->set_attribute("os", "windows");
  for (const fixed_volume_s& v : volumes) {
    if (v.fs_type != 4 && v.fs_type != 9) continue;  // NTFS and ReFS only
    auto* item = new xml_item_c("volume");
    if (!xml_tree_attach(item, list)) {
      delete item;
      return false;
    }
    item->set_attribute("name", v.name.empty() ? "" : v.name.substr(0, v.name.size() - 1).c_str());
    item->set_attribute("type", "volume");
    item->set_attribute("mount_to", turned_slashes(v.mount_to).c_str());
    item->set_attribute("guid", v.guid.c_str());
    item->set_attribute("dos_device_name", v.dos_device_name.c_str());
    item->set_attribute("is_system", true_false(v.is_system));
    item->set_attribute("is_boot", true_false(v.is_boot));
    item->set_attribute("is_dynamic", true_false(v.is_dynamic));
    item->set_attribute("label", v.label.c_str());
    item->set_attribute("total_size", static_cast<unsigned long long>(v.total_size));
    item->set_attribute("free_size", static_cast<unsigned long long>(v.total_size - std::min(v.used_size, v.total_size)));
    item->set_attribute("fs_type", static_cast<int>(v.fs_type));
    item->set_attribute("supported", v.supported);
    item->set_attribute("cluster_size", static_cast<unsigned long long>(v.cluster_size));
    item->set_attribute("is_lvm", v.is_lvm);
    item->set_attribute("os", "windows");
    auto add_child = [&](const char* name, const char* attribute, const std::string& value) {
      auto* c = new xml_item_c(name);
      c->set_attribute(attribute, turned_slashes(value).c_str());
      if (!xml_tree_attach(c, item)) delete c;
    };
    for (const std::string& m : v.mount_points)
      if (m != v.mount_to) add_child("mount_points", "mount_point", m);
    for (const std::string& m : v.exclude_mount_points) add_child("exclude_mount_points", "exclude_mount_point", m);
  }
  return true;
}

// ----- GetServiceList

bool _get_service_list(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_service_list");
  xml_item_c* list = attach_item(*answer.data(), "ServiceList");
  if (!list) return false;
  int application = application_none;
  request.data()->get_generic_value("DBType", application);
  std::string db_tree;
  get_text(*request.data(), "db_name", &db_tree);
  if (!db_tree.empty()) {
    // Only a tree that loads is handed on.
    xml_tree_c check;
    if (!check.load_from_str(db_tree.c_str(), xml_declared(db_tree.c_str()), true)) db_tree.clear();
  }
  db_service_mng_c* db = subsystems().db_services();
  std::vector<std::string> managed;
  if (application != application_custom && db) db->collect_managed_services(application, db_tree, &managed);

  const win32::service::manager services_manager;
  const std::vector<win32::service::service_record_s> services = services_manager.enum_services();
  const std::string running = message_text("IG03131"), stopped = message_text("IG03133"),
                    automatic = message_text("IG03134"), manual = message_text("IG03135"),
                    unknown = message_text("IG03136");
  for (const auto& s : services) {
    using namespace win32::service;
    if (s.start_type == start_disabled) continue;
    const std::string name = wstring_to_utf8(s.name);
    bool can_access = s.can_access;
    for (const char* own : own_services)
      if (strcasecmp(own, name.c_str()) == 0) can_access = false;
    bool is_managed = false;
    for (const std::string& m : managed)
      if (m == name) is_managed = true;
    auto* item = new xml_item_c("Service");
    if (!xml_tree_attach(item, list)) {
      delete item;
      return false;
    }
    item->set_attribute("name", name.c_str());
    item->set_attribute("display_name", wstring_to_utf8(s.display_name).c_str());
    item->set_attribute("status", (s.state == service_running ? running : stopped).c_str());
    item->set_attribute("start_type", (s.start_type == start_automatic ? automatic
                                       : s.start_type == start_manual ? manual
                                                                      : unknown)
                                          .c_str());
    item->set_attribute("desc", wstring_to_utf8(s.description).c_str());
    item->set_attribute("logon", wstring_to_utf8(s.logon_account).c_str());
    item->set_attribute("can_access", can_access ? "true" : "false");
    item->set_attribute("is_managed", is_managed ? "true" : "false");
  }
  if (!db) return true;
  for (int type = 0; type <= application_custom; ++type) {
    std::vector<db_service_mng_c::app_service_s> app;
    db->get_application_services(type, type == application ? db_tree : std::string(), &app);
    if (app.empty()) continue;
    auto* item = new xml_item_c("Application");
    if (!xml_tree_attach(item, list)) {
      delete item;
      return false;
    }
    item->set_attribute("type", application_names[type]);
    for (const auto& a : app) {
      auto* s = new xml_item_c("AppService");
      s->set_attribute("name", a.name.c_str());
      s->set_attribute("critical", a.value == 255 ? "true" : "false");
      if (!xml_tree_attach(s, item)) delete s;
    }
  }
  return true;
}

// ----- QueryProcessStatus

bool _query_process_status(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_query_process_status");
  std::string kind;
  if (!get_text(*request.data(), "process_type", &kind)) {
    ZKTR_PRINT(TR_ERROR, "_query_process_status() : 'process type' is missed in the z-data.\n");
    return false;
  }
  int32_t status = 0;
  if (process_status_data::get(kind.c_str(), &status)) {
    answer.data()->add_generic_value("Result", true);
    answer.data()->add_generic_value("process_status", static_cast<int>(status));
  } else {
    answer.data()->add_generic_value("Result", false);
  }
  return true;
}

// ----- GetAllStates

bool _get_all_states(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_all_states");
  bool skip_stopped = true;
  unsigned int left_out = 0;
  request.data()->get_generic_value("skip_stopped", skip_stopped);
  request.data()->get_generic_value("ScenarioID", left_out);
  replicators_repository_c* repository = engine_env().repository.load();
  if (!repository) {
    ZKTR_PRINT(TR_ERROR, "No scenario repository on this host\n");
    return false;
  }
  xml_item_c* all = attach_item(*answer.data(), "AllSt");
  if (!all) return false;
  // A scenario whose statistics do not write is left out; the rest are answered.
  repository->get_scenario_states(all, skip_stopped, left_out);
  return true;
}

// ----- GetScenarioInfo

int _match_scenario_info(replicator_c& scenario, z_command_c& answer) {
  z_data_c& reply = *answer.data();
  unsigned int id = 0;
  unsigned long long host = 0;
  if (!reply.get_generic_value("ScenarioID", id) || !reply.get_generic_value("HostIndex", host)) return -1;
  if (scenario.scenario_id() != id || scenario.host_index() != host ||
      scenario.stats.get_state() != scenario_stats_c::st_running)
    return -1;
  xml_item_c* item = attach_item(reply, "Scenario");
  if (!item) return -1;
  mtk_lock_c l(&scenario.conf_lock());
  scenario_conf_c* conf = scenario.conf();
  if (!conf) return -1;
  const char* name = conf->get_scenario_name();
  item->set_attribute("ScenarioName", name ? name : "");
  item->set_attribute("ScenarioID", id);
  // Depth-first over the host tree; a tree that loops ends at its size.
  uint64_t steps = 0;
  for (uint64_t i = 1; i != 0 && steps < 65536; i = conf->next_host_index(i), ++steps) {
    vkf_value_c v;
    const char* host_name = conf->get_host_data(host_row::host, i, v).as_text();
    auto* h = new xml_item_c("host");
    h->set_attribute("HostIndex", static_cast<unsigned long long>(i));
    h->set_attribute("HostName", host_name ? host_name : "");
    // Where the host's engine listens (the data address its peers connect to): a client
    // that reached a replica can name its master's.
    utl_stream_c ip;
    vkf_value_c port;
    const char* ip_text = conf->get_host_data_ip(i, ip);
    h->set_attribute("IP", ip_text ? ip_text : "");
    conf->get_host_data(host_row::port, i, port);
    h->set_attribute("Port", static_cast<unsigned int>(port.lookup_failed() ? 0 : port.as_ushort()));
    if (!xml_tree_attach(h, item)) delete h;
  }
  return 0;
}

namespace {
struct match_s {
  z_command_c* answer;
};
bool match(replicator_c* scenario, void* data) {
  return _match_scenario_info(*scenario, *static_cast<match_s*>(data)->answer) == 0;
}
}  // namespace

bool _get_scenario_info(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_scenario_info");
  unsigned int id = 0;
  unsigned long long host = 0;
  if (!request.data()->get_generic_value("ScenarioID", id) || !request.data()->get_generic_value("HostIndex", host))
    return false;
  answer.data()->add_generic_value("ScenarioID", id);
  answer.data()->add_generic_value("HostIndex", host);
  replicators_repository_c* repository = engine_env().repository.load();
  match_s m{&answer};
  return repository && repository->find_if(match, &m);
}

// ----- GetRewindProcessStatus

bool _get_rewind_process_status(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_rewind_process_status");
  unsigned int id = 0;
  unsigned long long host = 0;
  request.data()->get_generic_value("ScenarioID", id);
  request.data()->get_generic_value("HostIndex", host);
  bool result = false;
  replicators_repository_c* repository = engine_env().repository.load();
  if (std::shared_ptr<replicator_c> scenario = repository ? repository->hold_replicator(id, host) : nullptr)
    result = scenario->rewind_process_status(answer.data()->_get_generic_node());
  answer.data()->add_generic_value("Result", result);
  return result;
}

}  // namespace rep_comm_exec_n

// ----- the process-wide status values

namespace process_status_data {
namespace {
struct store_s {
  mtk_crit_section_c lock;
  z_data_c values;
};
store_s& store() {
  static store_s s;
  return s;
}
}  // namespace

void set(const char* name, int32_t value) {
  store_s& s = store();
  mtk_lock_c l(&s.lock);
  s.values.add_generic_value(name, static_cast<int>(value));
}

bool get(const char* name, int32_t* value) {
  store_s& s = store();
  int v = 0;
  mtk_lock_c l(&s.lock);
  if (!name || !s.values.get_generic_value(name, v)) return false;
  *value = v;
  return true;
}

void clear() {
  store_s& s = store();
  mtk_lock_c l(&s.lock);
  s.values.clear();
}

}  // namespace process_status_data
