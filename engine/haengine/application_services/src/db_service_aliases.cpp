// The SQL client aliases of Dynamics CRM, its Reporting Services and
// SharePoint, and the CRM web sites, around a switch-over.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "application_db/crm_db_tree.h"
#include "application_db/rs_mng.h"
#include "application_db/sqlmng.h"
#include "application_discovery/moss_discovery.h"
#include "application_services/db_service_mng.h"
#include "platform/registry.h"
#include "scenario_conf/db_conf.h"
#include "sharepoint_iis/iis_mng.h"
#include "sharepoint_iis/sps_support.h"
#include "sharepoint_iis/sql_client_alias.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace {

void alias_add_message(ptr_string_list_c& messages, const char* id, std::initializer_list<const char*> params) {
  message_c m(id);
  for (const char* p : params) m << (p ? p : "");
  messages.append(m.text(), db_service_mng_c::as_data(db_service_mng_c::no_value));
}

// The instance's configured TCP port; 0 when it has none or it is no port.
int32_t alias_instance_port(const std::string& target) {
  utl_stream_c path;
  sql_mng_c::_get_port_key_path(target.c_str(), path);
  plat::hkey_t key = nullptr;
  if (sql_mng_c::_reg_open_key_ex(plat::HKEY_LOCAL_MACHINE, path.c_str(), 0, plat::KEY_QUERY_VALUE, &key) != 0)
    return 0;
  char16_t value[8] = {};
  uint32_t size = sizeof value, type = 0;
  const uint32_t rc = plat::reg_query_value(key, u"TcpPort", &type, value, &size);
  plat::reg_close_key(key);
  if (rc != 0 || (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ)) return 0;
  int32_t port = 0;
  size_t n = 0;
  for (; n < size / 2 && n < 8 && value[n]; ++n) {
    if (value[n] < u'0' || value[n] > u'9' || port > 6553) return 0;
    port = port * 10 + (value[n] - u'0');
  }
  return n > 0 && port <= 65535 ? port : 0;
}

// Target: "localhost", or "localhost\" and the alias's instance part.
bool alias_step(bool create, const std::string& alias, const std::string& target, const char* id,
                ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::alias_step");
  const int32_t port = alias_instance_port(target);
  if (update_sql_client_alias(create, alias.c_str(), target.c_str(), port)) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to %s the SQL alias of server [%s] to server [%s]. Port: %d\n",
             create ? "create" : "delete", alias.c_str(), target.c_str(), port);
  alias_add_message(messages, id, {alias.c_str()});
  return false;
}

std::string alias_local_target(const std::string& host, const std::string& alias) {
  const size_t slash = alias.find('\\');
  return slash == std::string::npos ? host : host + alias.substr(slash);
}

bool alias_has_root(db_conf_c* tree) { return tree && tree->tree().root(); }

}  // namespace

bool db_service_mng_c::_start_stop_crm_db_alias(db_conf_c* tree, ptr_string_list_c& messages, bool create) {
  ZKTR_ENTRY("db_service_mng_c::_start_stop_crm_db_alias");
  if (!alias_has_root(tree)) return true;
  std::vector<std::string> names;
  crm_get_checked_names(tree, names);
  bool result = true;
  for (const std::string& n : names)
    if (!alias_step(create, n, alias_local_target("localhost", n), "ER00645", messages)) result = false;
  return result;
}

bool db_service_mng_c::_start_stop_rs_db_alias(db_conf_c* tree, ptr_string_list_c& messages, bool create) {
  ZKTR_ENTRY("db_service_mng_c::_start_stop_rs_db_alias");
  if (!alias_has_root(tree)) return true;
  std::vector<rs_instance_info_s> infos;
  rs_mng_c rs;
  if (rs._init()) rs.get_instance_infos(infos);
  std::vector<std::string> wanted;
  if (!crm_get_checked_rs_instances(tree, wanted, true)) return false;
  std::vector<std::string> servers;
  for (const std::string& w : wanted) {
    for (auto it = infos.begin(); it != infos.end(); ++it) {
      if (strcasecmp(it->name.c_str(), w.c_str()) != 0) continue;
      bool known = false;
      for (const std::string& s : servers) known = known || strcasecmp(s.c_str(), it->db_server.c_str()) == 0;
      if (!known) servers.push_back(it->db_server);
      infos.erase(it);
      break;
    }
  }
  bool result = true;
  for (const std::string& s : servers)
    if (!alias_step(create, s, alias_local_target("localhost", s), "ER00645", messages)) result = false;
  return result;
}

bool db_service_mng_c::_start_stop_sharepoint_db_alias(db_conf_c* tree, ptr_string_list_c& messages, bool create) {
  ZKTR_ENTRY("db_service_mng_c::_start_stop_sharepoint_db_alias");
  if (!alias_has_root(tree)) return true;
  std::vector<std::string> instances;
  if (!moss_discovery_c::get_db_instance_list(tree->tree().root(), &instances) || instances.empty()) return true;
  sps_config_c config;
  sps_farm_config_s farm;
  if (!config.initialize(farm)) {
    ZKTR_PRINT(TR_ERROR, "Failed to initialize the SharePoint config for SQL alias.\n");
    return false;
  }
  bool result = true;
  for (const std::string& i : instances) {
    const std::string target = alias_local_target(config.host_name(), i);
    if (strcasecmp(target.c_str(), i.c_str()) == 0) continue;
    if (!alias_step(create, i, target, "ER00634", messages)) result = false;
  }
  return result;
}

bool db_service_mng_c::_start_stop_crm_sites(db_conf_c* tree, ptr_string_list_c& messages, bool start) {
  ZKTR_ENTRY("db_service_mng_c::_start_stop_crm_sites");
  ZKTR_PRINT(TR_LOG, start ? "Trying to start CRM Sites...\n" : "Trying to stop CRM Sites...\n");
  std::vector<std::string> sites;
  if (!crm_get_iis_sites(tree, sites)) {
    alias_add_message(messages, "SF00165", {"Failed to read CRM configuratins."});
    ZKTR_PRINT(TR_ERROR, "Unable to retrieve local IIS information. Failed to read CRM configuratins.\n");
    return false;
  }
  for (const std::string& s : sites) {
    if (s.empty()) continue;
    utl_stream_c err;
    if (start) {
      if (iis_mng_c::is_iis_site_stoped(s.c_str(), err) && !iis_mng_c::iis_site_start(s.c_str(), err)) {
        alias_add_message(messages, "SF00168", {s.c_str(), err.c_str()});
        ZKTR_PRINT(TR_ERROR, "Unable to start site \"%s\": %s\n", s.c_str(), err.c_str());
        return false;
      }
      ZKTR_PRINT(TR_LOG, "Start Site \"%s\" successfully.\n", s.c_str());
      continue;
    }
    if (iis_mng_c::is_iis_site_running(s.c_str(), err) && !iis_mng_c::iis_site_stop(s.c_str(), err)) {
      alias_add_message(messages, "SF00169", {s.c_str(), err.c_str()});
      ZKTR_PRINT(TR_ERROR, "Unable to stop site \"%s\": %s\n", s.c_str(), err.c_str());
      return false;
    }
    ZKTR_PRINT(TR_LOG, "Stop Site \"%s\" successfully.\n", s.c_str());
    if (!iis_mng_c::iis_site_auto(s.c_str(), err)) {
      alias_add_message(messages, "SF00170", {s.c_str(), err.c_str()});
      ZKTR_PRINT(TR_ERROR, "Unable to set site \"%s\" to start automatically: %s\n", s.c_str(), err.c_str());
      return false;
    }
    ZKTR_PRINT(TR_LOG, "Set 'AutoStart' for Site \"%s\" successfully.\n", s.c_str());
  }
  return true;
}
