// vCenter: the master's database server, licence server, managed address and
// database password compared with the replica's, and the differences written
// into the replica's vCenter configuration. Passwords travel in the document
// but never reach a trace or the message text.
#include <strings.h>

#include <string>
#include <vector>

#include "application_discovery/vtc_mng.h"
#include "application_services/auto_configuration.h"
#include "application_services/ha_info.h"
#include "tlog/zktr.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

bool autocfg_vtc_iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

xml_item_c* autocfg_vtc_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  xml_tree_attach(item, parent);
  return item;
}

std::string autocfg_vtc_with_instance(const std::string& server, const std::string& instance) {
  return instance.empty() ? server : server + "\\" + instance;
}

std::string autocfg_vtc_licence(const vtc_ha_info_c& v) {
  return v.lic_used ? v.lic_port + "@" + v.lic_server_name : std::string();
}

void autocfg_vtc_host_values(xml_item_c* item, const vtc_ha_info_c& v) {
  item->set_attribute("db_server_info", autocfg_vtc_with_instance(v.db_server_name, v.db_instance_name).c_str());
  item->set_attribute("license_server_info", autocfg_vtc_licence(v).c_str());
  item->set_attribute("managed_ip", v.managed_ip_in_registry.c_str());
  item->set_attribute("db_password", v.db_password.c_str());
}

bool autocfg_vtc_fail(utl_stream_c& message, const utl_stream_c& error, const char* trace, const char* id) {
  ZKTR_ENTRY("autocfg_vtc_fail");
  ZKTR_PRINT(TR_ERROR, "%s", trace);
  if (error.length()) message << error.c_str();
  message_c m(id);
  message << m.text();
  return false;
}

}  // namespace

bool auto_configuration_vtc_c::_compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica,
                                                   utl_stream_c& out, std::vector<message_c>& messages, bool& needed,
                                                   bool& possible) {
  ZKTR_ENTRY("auto_configuration_vtc_c::_compare_db_configs");
  if (!scenario) {
    ZKTR_PRINT(TR_ERROR, "Unknown parameter.  vCenter configurations can't be compared.\n");
    messages.emplace_back("ER00603");
    return false;
  }
  if (!master.initialised || !replica.initialised) {
    ZKTR_PRINT(TR_ERROR, "vCenter HA information is not initialized.\n");
    messages.emplace_back("ER00604");
    return false;
  }
  const vtc_ha_info_c& m = master.vtc_record;
  const vtc_ha_info_c& r = replica.vtc_record;
  if (m.db_type != r.db_type) {
    message_c different("EM00590");
    ZKTR_PRINT(TR_ERROR, "%s\n", different.text());
    messages.push_back(different);
    return false;
  }
  // Where the master's database is as the replica must see it.
  const std::string master_server =
      m.db_distributed ? m.db_server_name : (m.db_type == 2 ? r.db_server_name : std::string("localhost"));
  const std::string master_db = autocfg_vtc_with_instance(master_server, m.db_instance_name);
  const std::string replica_db =
      m.db_instance_name.empty() ? r.db_server_name : autocfg_vtc_with_instance(r.db_server_name, r.db_instance_name);
  const std::string master_licence =
      !m.lic_used ? std::string()
                  : m.lic_port + "@" + (m.lic_distributed ? m.lic_server_name : std::string("localhost"));

  xml_tree_c tree(new xml_item_c("migration_doc_root"));
  xml_item_c* data = autocfg_vtc_child(tree.root(), "migration_data_root");
  autocfg_vtc_host_values(autocfg_vtc_child(data, "migration_source_root"), m);
  xml_item_c* target = autocfg_vtc_child(data, "migration_target_root");
  autocfg_vtc_host_values(target, r);
  xml_item_c* state = autocfg_vtc_child(target, "autoconfig_state_info");
  xml_item_c* config = autocfg_vtc_child(tree.root(), "rep_config_info");
  needed = false;
  auto change = [&](const char* name, const std::string& ours, const std::string& theirs) {
    if (autocfg_vtc_iequal(ours, theirs)) return;
    config->set_attribute(name, ours.c_str());
    state->set_attribute(name, 3u);
    needed = true;
  };
  if (m.db_type == 1 || m.db_type == 2) change("db_server_info", master_db, replica_db);
  change("license_server_info", master_licence, autocfg_vtc_licence(r));
  change("managed_ip", m.managed_ip_in_registry, r.managed_ip_in_registry);
  change("db_password", m.db_password, r.db_password);
  possible = true;
  out.truncate(0);
  tree.save_to_stream(out, true);
  return true;
}

bool auto_configuration_vtc_c::_autoconfig_replica(const utl_stream_c& text, utl_stream_c& message) {
  ZKTR_ENTRY("auto_configuration_vtc_c::_autoconfig_replica");
  xml_tree_c tree;
  if (!_parse_text(text.c_str(), tree)) return true;
  vtc_sys_info sys;
  if (!vtc_mng_c::get_vCenter_sys_info(sys)) ZKTR_PRINT(TR_WARNING, "vCenter's installation cannot be read\n");
  const std::string key = vtc_mng_c::vcenter_key(sys);
  xml_item_c* item = _first_item(tree.root(), {"managed_ip_node", "rep_config_info"});
  if (!item) return true;
  utl_stream_c error;

  if (strcasecmp(item->name(), "managed_ip_node") == 0) {
    if (const char* ip = item->attribute_text("ip"); ip && !vtc_mng_c::set_managed_ip(ip, key, error)) {
      ZKTR_PRINT(TR_ERROR, "Failed to configure Managed IP.\n");
      if (error.length()) message << error.c_str();
      return false;
    }
    const char* is_master = item->attribute_text("is_master");
    if (!is_master || strcasecmp(is_master, "true") != 0) return true;
    const char* user = item->attribute_text("user");
    const char* password = item->attribute_text("password");
    std::string output;
    if (!vtc_mng_c::reconnect_hosts(user ? user : "", password ? password : "", output)) {
      ZKTR_PRINT(TR_ERROR, "The ESX hosts were not reconnected to this vCenter\n");
      return false;
    }
    return true;
  }

  struct step_s {
    const char* attribute;
    bool (*apply)(const std::string&, std::string, utl_stream_c&);
    const char* trace;
    const char* id;
  };
  static const step_s steps[] = {
      {"db_server_info", &vtc_mng_c::set_db_server_info, "Failed to configure DB Server.\n", "ER00605"},
      {"license_server_info", &vtc_mng_c::set_license_info, "Failed to configure License Server.\n", "ER00606"},
      {"managed_ip", &vtc_mng_c::set_managed_ip, "Failed to configure Managed IP.\n", "ER00607"},
      {"db_password", &vtc_mng_c::set_db_password, "Failed to configure DB password.\n", "ER00608"},
      {"web_access_port", &vtc_mng_c::set_web_access_port, "Failed to configure Web Access port.\n", "ER00609"},
  };
  for (const step_s& s : steps) {
    const char* value = item->attribute_text(s.attribute);
    if (!value) continue;
    if (!s.apply(value, key, error)) return autocfg_vtc_fail(message, error, s.trace, s.id);
  }
  return true;
}
