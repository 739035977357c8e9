// The request "System_information_initialization_data": read into its
// parameters, and built from a scenario.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "application_services/ha_info.h"
#include "platform/utf.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/typed_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

const char* const ha_request_root_tag = "System_information_initialization_data";
const char* const ha_request_platforms[] = {"HyperV", "Esx", "vSphere", "Xen", "EC2"};
const char* const ha_request_applications[] = {"FileServer", "Exchange", "Oracle",     "DB2",     "SQL",
                                               "IIS",        "ControlService", "HyperV", "SharePoint", "vCenter",
                                               "CRM",        "FullSystem",     "CustomApp"};
constexpr uint32_t ha_request_product_ha = 1;
constexpr uint32_t ha_request_mode_regular = 1;
constexpr uint32_t ha_request_mode_recovery = 5;

xml_item_c* ha_request_find(xml_item_c* start, const char* name) { return xml_tree_find(start, name, true); }

const char* ha_request_attr(const xml_item_c* item, const char* name) {
  return item ? item->attribute_text(name) : nullptr;
}

void ha_request_read_u32(const xml_item_c* item, const char* name, uint32_t* out) {
  const char* text = ha_request_attr(item, name);
  unsigned int v = 0;
  if (text && std::sscanf(text, "%u", &v) == 1) *out = v;
}

// A "val" of the request is true only as "True".
bool ha_request_true(const xml_item_c* item, const char* name) {
  const char* text = ha_request_attr(item, name);
  return text && std::strcmp(text, "True") == 0;
}

// "True"/"False" in any case, or the number 1 or 0 (a value's reading as a
// flag; the parsed attribute is text, which the value alone reads only as words).
bool ha_request_bool(const xml_item_c* item, const char* name) {
  const char* text = ha_request_attr(item, name);
  return text && (strcasecmp(text, "True") == 0 || std::strcmp(text, "1") == 0);
}

void ha_request_copy(const xml_item_c* item, const char* name, std::string* out) {
  const char* text = ha_request_attr(item, name);
  *out = text ? text : "";
}

std::u16string ha_request_wide(const xml_item_c* item, const char* name) {
  const char* text = ha_request_attr(item, name);
  return text ? plat::utf8_to_utf16(text) : std::u16string();
}

// The first "data" element at or below start whose "type" is the text.
xml_item_c* ha_request_db_tree(xml_item_c* start, const char* type) {
  if (!start) return nullptr;
  if (start->name_equals("data")) {
    const char* t = start->attribute_text("type");
    if (t && std::strcmp(t, type) == 0) return start;
  }
  for (xml_item_c* c = start->first_child_item(); c; c = c->next_sibling_item())
    if (xml_item_c* hit = ha_request_db_tree(c, type)) return hit;
  return nullptr;
}

xml_item_c* ha_request_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

const char* ha_request_bool_text(bool v) { return v ? "True" : "False"; }

xml_item_c* ha_request_new_root(xml_tree_c& tree) {
  tree.clear();
  tree.set_version("1.0");
  auto* root = new xml_item_c(ha_request_root_tag);
  root->set_attribute("version", "");
  root->set_attribute("label", "");
  tree.add_child(root, nullptr, true);
  return root;
}

// "rep_config" with "host" and "DBServerType"; the host element.
xml_item_c* ha_request_scenario_host(scenario_conf_c& conf, xml_item_c* root, uint64_t host_index) {
  xml_item_c* rep = ha_request_child(root, "rep_config");
  rep->set_attribute("name", conf.scenario_text(scenario_row::scenario_name).c_str());
  vkf_value_c id;
  conf.get_scenario_data(scenario_row::scenario_id, id);
  rep->set_attribute("id", id.lookup_failed() ? 0u : id.as_uint());
  xml_item_c* host = ha_request_child(rep, "host");
  host->set_attribute("name", conf.host_text(host_row::host, host_index).c_str());
  host->set_attribute("id", "1");
  utl_stream_c ip;
  host->set_attribute("ip", conf.get_host_data_ip(host_index, ip));
  host->set_attribute("index", static_cast<unsigned int>(host_index));
  ha_info_c::_make_p2v_init_xml(conf, host, host_index);
  xml_item_c* type = ha_request_child(host, "DBServerType");
  const uint32_t application = conf.application();
  type->set_attribute("label", application < 13 ? ha_request_applications[application] : "");
  type->set_attribute("val", application);
  return host;
}

void ha_request_customized_services(scenario_conf_c& conf, xml_item_c* root) {
  ptr_list_ct<service_entry_s> services;
  if (!conf.get_monitor_service_list(services) || services.num() == 0) return;
  std::string names;
  for (service_entry_s* e = services.first(); e; e = services.next(e))
    if (e->critical) names += (names.empty() ? "" : "|") + e->name;
  ha_request_child(root, "customized_services")->set_attribute("val", names.c_str());
}

void ha_request_script(xml_item_c* parent, const char* name, bool status, const std::string& path,
                       const std::string& args) {
  xml_item_c* s = ha_request_child(parent, name);
  s->set_attribute("val", status ? path.c_str() : "");
  s->set_attribute("status", status ? 1u : 0u);
  s->set_attribute("args", status ? args.c_str() : "");
}

void ha_request_fqdn(xml_item_c* parent, const char* name, const std::string& fqdn) {
  ha_request_child(parent, name)->set_attribute("FullQualifiedName", fqdn.c_str());
}

}  // namespace

bool ha_info_c::read_init_params(xml_item_c* start, ha_info_params_s& params) {
  ZKTR_ENTRY("ha_info_c::read_init_params");
  params.exclude_pf = false;
  xml_item_c* root = ha_request_find(start, ha_request_root_tag);
  if (!root) return false;
  ha_request_read_u32(root, "get_info_flags", &params.get_info_flags);
  params.exclude_pf = ha_request_true(ha_request_find(root, "exclude_PF"), "val");
  params.check_for_restore = ha_request_true(ha_request_find(root, "CheckForRestore"), "val");
  params.bmr_restore = ha_request_true(ha_request_find(root, "IsBMRRestore"), "val");
  xml_item_c* reverse = ha_request_find(root, "IsBMRReverseReplication");
  params.bmr_reverse_replication = ha_request_true(reverse, "val");
  if (params.bmr_reverse_replication) {
    ha_request_copy(reverse, "domain_admin_name", &params.domain_admin_name);
    // Stays protected: only the directory call that needs it opens it.
    ha_request_copy(reverse, "domain_password", &params.domain_password);
  }
  ha_request_copy(ha_request_find(root, "vmFQDName"), "val", &params.vm_fqdn);

  xml_item_c* rep = ha_request_find(root, "rep_config");
  ha_request_read_u32(rep, "id", &params.config_id);
  if (params.config_id == ha_info_params_s::unset) {
    ZKTR_PRINT(TR_DEBUG, "Unable to receive config id from ha_info_c input\n");
    return false;
  }
  ha_request_copy(ha_request_find(root, "customized_services"), "val", &params.customized_services);

  xml_item_c* host = ha_request_find(rep, "host");
  if (host) {
    ha_request_read_u32(host, "id", &params.host_id);
    if (const char* ip = host->attribute_text("ip")) {
      params.host_ip = ip;
      params.has_host_ip = true;
    }
    ha_request_read_u32(host, "index", &params.host_index);
    ha_request_read_u32(host, "p2v_sc_id", &params.p2v_sc_id);
    ZKTR_PRINT(TR_DEBUG, "Get p2v sc id is %u in read_init_params. \n", params.p2v_sc_id);
    params.local_dir = ha_request_wide(host, "local_dir");
    params.platform = 5;
    if (const char* p = host->attribute_text("platform"))
      for (int32_t i = 0; i < 5; ++i)
        if (std::strcmp(p, ha_request_platforms[i]) == 0) params.platform = i;
    params.virtual_server = ha_request_wide(host, "virtual_server");
    params.virtual_appliance = ha_request_wide(host, "virtual_appliance");
    int port = 0;
    const char* port_text = host->attribute_text("virtual_server_port");
    if (!port_text || std::sscanf(port_text, "%d", &port) != 1) port = 0;
    params.virtual_server_port = port;
    params.virtual_server_use_ssl = ha_request_bool(host, "virtual_server_use_ssl");
    params.datacenter_id = ha_request_wide(host, "datacenter_id");
    params.platform_host_id = ha_request_wide(host, "host_id");
    params.host_system_id = ha_request_wide(host, "host_system_id");
    params.storage_id = ha_request_wide(host, "storage_id");
    params.storage_name = ha_request_wide(host, "storage_name");
    params.resource_id = ha_request_wide(host, "resource_id");
    params.preferred_name = ha_request_wide(host, "perfer_name");
    auto cloud = [host](const char* name, std::u16string* out) {
      const char* t = host->attribute_text(name);
      if (t && *t) *out = plat::utf8_to_utf16(t);
    };
    cloud("virtual_cloud_account", &params.cloud_account);
    cloud("virtual_cloud_instance", &params.cloud_instance);
    cloud("virtual_cloud_region", &params.cloud_region);
    params.recovery_instance_id = ha_request_wide(host, "recovery_instance_id");
  }
  if (!params.has_host_ip) {
    ZKTR_PRINT(TR_DEBUG, "Unable to receive host IP from ha_info_c input\n");
    return false;
  }
  if (params.host_id == ha_info_params_s::unset) {
    ZKTR_PRINT(TR_DEBUG, "Unable to receive host index from ha_info_c input\n");
    return false;
  }
  uint32_t type = static_cast<uint32_t>(params.server_type);
  ha_request_read_u32(ha_request_find(host, "DBServerType"), "val", &type);
  params.server_type = static_cast<int32_t>(type);
  if (params.server_type == 13) {
    ZKTR_PRINT(TR_DEBUG, "Unable to receive server type from ha_info_c input\n");
    return false;
  }

  if (xml_item_c* failover = ha_request_find(root, "failover")) {
    if (xml_item_c* s = ha_request_find(failover, "ScriptCheck")) {
      uint32_t status = 0;
      ha_request_read_u32(s, "status", &status);
      if (status != 0) {
        ha_request_copy(s, "val", &params.check_script);
        ha_request_copy(s, "args", &params.check_script_args);
      }
    }
    params.get_dns_settings = ha_request_bool(ha_request_find(failover, "GetDNSSettings"), "val");
    if (xml_item_c* dns = ha_request_find(failover, "TryUpdateDNSRecord")) {
      params.try_dns_update = true;
      ha_request_copy(dns, "DNSKeyFileName", &params.dns_key_file_name);
      if (const char* list = dns->attribute_text("PublicDnsList")) {
        const std::string text = list;
        for (size_t at = 0; at <= text.size();) {
          size_t semi = text.find(';', at);
          if (semi == std::string::npos) semi = text.size();
          if (semi > at) params.public_dns_list.push_back(text.substr(at, semi - at));
          at = semi + 1;
        }
      }
    }
    if (xml_item_c* ping = ha_request_find(failover, "PingCheck")) {
      params.ping_check = true;
      ha_request_copy(ping, "PingIP", &params.ping_ip);
    }
    if (xml_item_c* s = ha_request_find(failover, "NetworkResourceVerifyScript")) {
      uint32_t status = 0;
      ha_request_read_u32(s, "status", &status);
      if (status != 0) {
        ha_request_copy(s, "val", &params.verify_script);
        ha_request_copy(s, "args", &params.verify_script_args);
      }
    }
    ha_request_copy(ha_request_find(failover, "Master"), "FullQualifiedName", &params.master_fqdn);
    ha_request_copy(ha_request_find(failover, "Replica"), "FullQualifiedName", &params.replica_fqdn);
    uint32_t check = 0, run = 0;
    ha_request_read_u32(ha_request_find(failover, "AutoDBCheck"), "val", &check);
    ha_request_read_u32(ha_request_find(failover, "AutoDBRun"), "val", &run);
    params.auto_db_check = check != 0;
    params.auto_db_run = run != 0;
  }
  const bool by_instance = params.server_type == 7 || params.server_type == 5;
  if (xml_item_c* tree = ha_request_db_tree(root, by_instance ? "dbinstance" : "db_root"))
    params.db_conf.load_from_item(tree);
  return true;
}

void ha_info_c::_make_p2v_init_xml(scenario_conf_c& conf, xml_item_c* host, uint64_t host_index) {
  ZKTR_ENTRY("ha_info_c::_make_p2v_init_xml");
  const bool recovery = conf.config_mode() == ha_request_mode_recovery;
  const uint64_t h = recovery ? 2 : host_index;
  const uint64_t c = conf.config_mode() == ha_request_mode_regular ? h : scenario_conf_c::master_index;
  vkf_value_c id;
  conf.get_scenario_data(recovery ? scenario_row::original_id : scenario_row::scenario_id, id);
  const unsigned int sc_id = id.lookup_failed() ? 0u : id.as_uint();
  host->set_attribute("p2v_sc_id", sc_id);
  ZKTR_PRINT(TR_DEBUG, "Get p2v sc id is %u in _make_p2v_init_xml. \n", sc_id);
  vkf_value_c local;
  host->set_attribute("local_dir", conf.get_vm_local_directory(h, local));
  host->set_attribute("platform", conf.host_text(host_row::virtual_platform_type, h).c_str());
  host->set_attribute("virtual_server", conf.host_text(host_row::virtual_platform, h).c_str());
  vkf_value_c port;
  conf.get_host_data(host_row::virtual_platform_port, h, port);
  host->set_attribute("virtual_server_port", port.lookup_failed() ? 0u : port.as_uint());
  host->set_attribute("virtual_server_use_ssl", ha_request_bool_text(conf.host_flag(host_row::ssl_connection, h)));
  host->set_attribute("datacenter_id", conf.host_text(host_row::dc_id, h).c_str());
  host->set_attribute("host_id", conf.host_text(host_row::host_server_id, h).c_str());
  host->set_attribute("host_system_id", conf.host_text(host_row::host_system_id, h).c_str());
  host->set_attribute("resource_id", conf.host_text(host_row::resource_id, h).c_str());
  host->set_attribute("storage_id", conf.host_text(host_row::storage_id, h).c_str());
  host->set_attribute("storage_name", conf.host_text(host_row::vm_storage, h).c_str());
  host->set_attribute("perfer_name", conf.host_text(host_row::virtual_machine_name, h).c_str());
  utl_stream_c ip;
  host->set_attribute("virtual_appliance", conf.get_host_data_ip(c, ip));
  host->set_attribute("virtual_cloud_account", conf.host_text(host_row::cloud_account, c).c_str());
  host->set_attribute("virtual_cloud_instance", conf.host_text(host_row::cloud_instance_id, c).c_str());
  host->set_attribute("virtual_cloud_region", conf.host_text(host_row::cloud_region, c).c_str());
  host->set_attribute("recovery_instance_id",
                      recovery ? conf.scenario_text(scenario_row::recovery_p2v_snapshot).c_str() : "");
}

bool ha_info_c::make_init_xml_from_cfg(scenario_conf_c& conf, xml_tree_c& tree, uint64_t host_index, bool exclude_pf,
                                       bool try_dns_update, bool check_for_restore, bool bmr_restore) {
  ZKTR_ENTRY("ha_info_c::make_init_xml_from_cfg");
  xml_item_c* root = ha_request_new_root(tree);
  ha_request_scenario_host(conf, root, host_index);
  ha_request_child(root, "exclude_PF")->set_attribute("val", ha_request_bool_text(exclude_pf));
  ha_request_child(root, "CheckForRestore")->set_attribute("val", ha_request_bool_text(check_for_restore));
  ha_request_child(root, "IsBMRRestore")->set_attribute("val", ha_request_bool_text(bmr_restore));
  const bool p2p = conf.scenario_flag(scenario_row::is_p2p);
  xml_item_c* reverse = ha_request_child(root, "IsBMRReverseReplication");
  reverse->set_attribute("val", ha_request_bool_text(p2p));
  if (p2p) {
    reverse->set_attribute("domain_admin_name", conf.scenario_text(scenario_row::redirect_dns_domain_admin_name).c_str());
    // The stored, protected form.
    reverse->set_attribute("domain_password",
                           conf.scenario_text(scenario_row::redirect_dns_domain_admin_password).c_str());
  }
  ha_request_child(root, "vmFQDName")
      ->set_attribute("val", conf.scenario_text(scenario_row::switchover_virtual_machine_fq_name).c_str());
  ha_request_customized_services(conf, root);
  if (conf.product() == ha_request_product_ha || p2p) {
    xml_item_c* failover = ha_request_child(root, "failover");
    const bool redirect_dns = conf.scenario_flag(scenario_row::redirect_dns_status);
    ha_request_child(failover, "GetDNSSettings")->set_attribute("val", ha_request_bool_text(redirect_dns));
    ha_request_script(failover, "ScriptCheck", conf.scenario_flag(scenario_row::on_active_status),
                      conf.scenario_text(scenario_row::on_active_path), conf.scenario_text(scenario_row::on_active_args));
    ha_request_script(failover, "NetworkResourceVerifyScript", conf.scenario_flag(scenario_row::identify_traffic_status),
                      conf.scenario_text(scenario_row::identify_traffic_path),
                      conf.scenario_text(scenario_row::identify_traffic_args));
    ha_request_child(failover, "AutoDBCheck")
        ->set_attribute("val", conf.scenario_flag(scenario_row::switchover_connect_to_db) ? 1u : 0u);
    ha_request_child(failover, "AutoDBRun")
        ->set_attribute("val", conf.scenario_flag(scenario_row::switchover_automatic) ? 1u : 0u);
    ha_request_fqdn(failover, "Master", conf.scenario_text(scenario_row::switchover_master_fq_name));
    ha_request_fqdn(failover, "Replica", conf.scenario_text(scenario_row::switchover_replica_fq_name));
    if (try_dns_update && redirect_dns) {
      xml_item_c* dns = ha_request_child(failover, "TryUpdateDNSRecord");
      dns->set_attribute("DNSKeyFileName", conf.scenario_text(scenario_row::redirect_dns_dns_key_filename).c_str());
      if (host_index != scenario_conf_c::master_index) {
        vkf_value_c v;
        conf.get_scenario_data(scenario_row::redirect_dns_dns_server_ips, v);
        std::string list;
        if (const vkf_string_array_c* servers = v.string_array())
          for (size_t i = 0; i < servers->count(); ++i) list += std::string(servers->at(i) ? servers->at(i) : "") + ";";
        dns->set_attribute("PublicDnsList", list.c_str());
      }
    }
    if (conf.scenario_flag(scenario_row::switchover_send_ping)) {
      const uint32_t row = conf.scenario_flag(scenario_row::trafic_redirection_move_ip) ? scenario_row::switchover_ping_ip
                           : host_index == scenario_conf_c::master_index ? scenario_row::switchover_from_master_ping_ip
                                                                          : scenario_row::switchover_from_replica_ping_ip;
      ha_request_child(failover, "PingCheck")->set_attribute("PingIP", conf.scenario_text(row).c_str());
    }
  }
  if (conf_c* db = conf.get_generic_object(db_conf_c::object_id))
    if (auto* tree = dynamic_cast<db_conf_c*>(db)) attach_db_tree_to_item(*tree, root);
  return true;
}

void ha_info_c::make_init_xml_for_host(scenario_conf_c& conf, xml_tree_c& tree, uint64_t host_index, bool exclude_pf,
                                       uint32_t get_info_flags, const char* master_fqdn, const char* replica_fqdn) {
  ZKTR_ENTRY("ha_info_c::make_init_xml_for_host");
  xml_item_c* root = ha_request_new_root(tree);
  root->set_attribute("get_info_flags", get_info_flags);
  ha_request_scenario_host(conf, root, host_index);
  ha_request_customized_services(conf, root);
  xml_item_c* failover = ha_request_child(root, "failover");
  ha_request_child(root, "exclude_PF")->set_attribute("val", ha_request_bool_text(exclude_pf));
  if (host_index == scenario_conf_c::master_index ||
      !conf.host_flag(host_row::assured_recovery_obj_status, host_index)) {
    ha_request_script(failover, "ScriptCheck", false, "", "");
    ha_request_script(failover, "NetworkResourceVerifyScript", false, "", "");
    ha_request_child(failover, "AutoDBCheck")->set_attribute("val", "1");
    ha_request_child(failover, "AutoDBRun")->set_attribute("val", "0");
  } else {
    xml_item_c* s = ha_request_child(failover, "ScriptCheck");
    s->set_attribute("val", conf.host_text(host_row::ar_test_db_script_path, host_index).c_str());
    s->set_attribute("status", conf.host_flag(host_row::ar_test_db_script_status, host_index) ? 1u : 0u);
    s->set_attribute("args", conf.host_text(host_row::ar_test_db_script_args, host_index).c_str());
    ha_request_script(failover, "NetworkResourceVerifyScript", false, "", "");
    ha_request_child(failover, "AutoDBCheck")
        ->set_attribute("val", conf.host_flag(host_row::assured_recovery_obj_automatic_db_test, host_index) ? 1u : 0u);
    ha_request_child(failover, "AutoDBRun")
        ->set_attribute("val", conf.host_flag(host_row::assured_recovery_obj_automatic_start_db, host_index) ? 1u : 0u);
  }
  ha_request_fqdn(failover, "Master",
                  master_fqdn && *master_fqdn ? master_fqdn : conf.scenario_text(scenario_row::full_qualified_name));
  ha_request_fqdn(failover, "Replica",
                  replica_fqdn && *replica_fqdn ? replica_fqdn : conf.host_text(host_row::host, host_index));
  if (conf_c* db = conf.get_generic_object(db_conf_c::object_id))
    if (auto* tree = dynamic_cast<db_conf_c*>(db)) attach_db_tree_to_item(*tree, root);
}
