// The vCenter Server record of the host HA information.
#include "application_services/vtc_ha_info.h"

#include <cstdio>
#include <cstring>

#include "application_discovery/vtc_mng.h"
#include "application_services/app_record_services.h"
#include "platform/last_error.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "tlog/zktr.h"
#include "utl/system_text.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// The attributes in the order they are written; the password is written but never printed.
enum class vtc_record_kind { text, flag, number };
struct vtc_record_attribute_s {
  const char* name;
  vtc_record_kind kind;
  std::string vtc_ha_info_c::* text;
  bool vtc_ha_info_c::* flag;
};

constexpr vtc_record_attribute_s vtc_record_text(const char* name, std::string vtc_ha_info_c::* m) {
  return {name, vtc_record_kind::text, m, nullptr};
}
constexpr vtc_record_attribute_s vtc_record_flag(const char* name, bool vtc_ha_info_c::* m) {
  return {name, vtc_record_kind::flag, nullptr, m};
}

const vtc_record_attribute_s vtc_record_written[] = {
    vtc_record_text("vtc_version", &vtc_ha_info_c::version),
    vtc_record_text("vtc_install_path", &vtc_ha_info_c::install_path),
    vtc_record_text("vtc_odbc_dsn", &vtc_ha_info_c::odbc_dsn),
    vtc_record_flag("vtc_is_trusted_connection_for_sql", &vtc_ha_info_c::trusted_connection),
    vtc_record_flag("vtc_is_db_distributed", &vtc_ha_info_c::db_distributed),
    {"vtc_db_type", vtc_record_kind::number, nullptr, nullptr},
    vtc_record_text("vtc_db_name", &vtc_ha_info_c::db_name),
    vtc_record_text("vtc_db_server_name", &vtc_ha_info_c::db_server_name),
    vtc_record_text("vtc_db_instance_name", &vtc_ha_info_c::db_instance_name),
    vtc_record_text("vtc_db_password", &vtc_ha_info_c::db_password),
    vtc_record_text("vtc_db_user_name", &vtc_ha_info_c::db_user_name),
    vtc_record_text("vtc_web_center_port", &vtc_ha_info_c::web_center_port),
    vtc_record_text("vtc_heart_beat_port", &vtc_ha_info_c::heart_beat_port),
    vtc_record_text("vtc_http_proxy_port", &vtc_ha_info_c::http_proxy_port),
    vtc_record_text("vtc_https_proxy_port", &vtc_ha_info_c::https_proxy_port),
    vtc_record_flag("vtc_is_lic_used", &vtc_ha_info_c::lic_used),
    vtc_record_flag("vtc_is_lic_distributed", &vtc_ha_info_c::lic_distributed),
    vtc_record_text("vtc_lic_port", &vtc_ha_info_c::lic_port),
    vtc_record_text("vtc_lic_server_name", &vtc_ha_info_c::lic_server_name),
    vtc_record_text("vtc_lic_path_name", &vtc_ha_info_c::lic_path_name),
    vtc_record_text("vtc_managed_ip_in_registry", &vtc_ha_info_c::managed_ip_in_registry),
    vtc_record_text("vtc_real_managed_ip", &vtc_ha_info_c::real_managed_ip),
};

// The printed order: the members' order, without the password.
const char* const vtc_record_printed[] = {
    "vtc_version",         "vtc_install_path",       "vtc_odbc_dsn",         "vtc_is_trusted_connection_for_sql",
    "vtc_is_db_distributed", "vtc_db_type",          "vtc_db_name",          "vtc_db_server_name",
    "vtc_db_instance_name", "vtc_db_user_name",      "vtc_web_center_port",  "vtc_heart_beat_port",
    "vtc_http_proxy_port", "vtc_https_proxy_port",   "vtc_is_lic_used",      "vtc_is_lic_distributed",
    "vtc_lic_port",        "vtc_lic_server_name",    "vtc_lic_path_name",    "vtc_managed_ip_in_registry",
    "vtc_real_managed_ip",
};

const vtc_record_attribute_s& vtc_record_attribute(const char* name) {
  for (const auto& a : vtc_record_written)
    if (std::strcmp(a.name, name) == 0) return a;
  return vtc_record_written[0];
}

std::string vtc_record_last_error() {
  const uint32_t code = plat::last_error();
  return system_text(code) + " (" + std::to_string(code) + ")";
}

const char* vtc_record_where(bool remote) { return remote ? "distributed" : "local"; }

}  // namespace

void vtc_ha_info_c::init(db_conf_c* conf, app_record_services_i* given) {
  ZKTR_ENTRY("vtc_ha_info_c::init");
  vtc_sys_info sys;
  if (!vtc_mng_c::get_vCenter_sys_info(sys)) {
    ZKTR_PRINT(TR_ERROR, "%s\n", ("Unable to detect vCenter information. " + vtc_record_last_error()).c_str());
    return;
  }
  const std::string key = vtc_mng_c::vcenter_key(sys);
  vtc_config_info config;
  if (!vtc_mng_c::read_vcenter_config(config, key)) {
    ZKTR_PRINT(TR_ERROR, "%s\n", ("Unable to detect vCenter version. " + vtc_record_last_error()).c_str());
    return;
  }
  version = config.version;
  install_path = config.install_path;
  heart_beat_port = config.heartbeat_port;
  http_proxy_port = config.http_proxy_port;
  https_proxy_port = config.https_proxy_port;
  {
    vtc_db_settings db;
    const bool read = vtc_mng_c::get_db_info_from_registry(db, key);
    if (read) {
      db_server_name = db.server;
      db_instance_name = db.instance;
      db_type = db.kind;
      db_distributed = db.remote != 0;
      db_user_name = db.user;
      db_password = db.password;
      db_name = db.db_name;
      trusted_connection = db.trusted != 0;
      odbc_dsn = db.dsn;
    }
    std::fill(db.password.begin(), db.password.end(), '\0');
    if (!read) {
      ZKTR_PRINT(TR_ERROR, "%s\n", ("Unable to detect vCenter DB information. " + vtc_record_last_error()).c_str());
      return;
    }
    ZKTR_PRINT(TR_NOTE, "Detect DB instance: %s\\%s DB name %s type:%d %s\n", db_server_name.c_str(),
               db_instance_name.c_str(), db_name.c_str(), int(db_type), vtc_record_where(db_distributed));
  }
  if (!vtc_mng_c::get_web_access_port(web_center_port, key))
    ZKTR_PRINT(TR_ERROR, "%s\n", ("Unable to detect vCenter WebCenter information. " + vtc_record_last_error()).c_str());
  ZKTR_PRINT(TR_NOTE, "Detect WebCenter port: %s\n", web_center_port.c_str());
  vtc_ls_settings ls;
  if (!vtc_mng_c::get_license_info(ls, key)) ZKTR_PRINT(TR_NOTE, "Can't Detect License Info\n");
  lic_server_name = ls.host;
  lic_port = ls.port;
  lic_path_name = ls.license_path;
  lic_distributed = ls.remote != 0;
  lic_used = ls.configured != 0;
  ZKTR_PRINT(TR_NOTE, "Detect license server installation: %s@%s %s\n", lic_port.c_str(), lic_server_name.c_str(),
             vtc_record_where(lic_distributed));
  if (!vtc_mng_c::get_managed_ip(managed_ip_in_registry, key)) ZKTR_PRINT(TR_NOTE, "Can't Detect Managed IP Info\n");
  ZKTR_PRINT(TR_NOTE, "Detect Managed IP in registry: %s\n", managed_ip_in_registry.c_str());
  if (!vtc_mng_c::get_real_managed_ip(real_managed_ip, key)) ZKTR_PRINT(TR_NOTE, "Can't Detect Real Managed IP Info\n");
  ZKTR_PRINT(TR_NOTE, "Detect Real Managed IP in registry: %s\n", real_managed_ip.c_str());
  services_init(conf, given);
}

void vtc_ha_info_c::services_init(db_conf_c* conf, app_record_services_i* given) {
  ZKTR_ENTRY("vtc_ha_info_c::services_init");
  services.clear();
  own_record_services_c own;
  app_record_services_i& lists = given ? *given : own;
  std::vector<std::string> names;
  lists.vcenter_services(conf, names);
  for (const std::string& n : names) services.push_back(std::make_unique<service_c>(n.c_str()));
}

bool vtc_ha_info_c::save_to_xml(xml_item_c* parent) const {
  if (!parent) return false;
  auto* item = new xml_item_c("vCenter");
  for (const auto& a : vtc_record_written) {
    if (a.kind == vtc_record_kind::text)
      item->set_attribute(a.name, (this->*a.text).c_str());
    else if (a.kind == vtc_record_kind::flag)
      item->set_attribute(a.name, static_cast<unsigned int>((this->*a.flag) ? 1 : 0));
    else
      item->set_attribute(a.name, static_cast<int>(db_type));
  }
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return false;
  }
  auto* root = new xml_item_c("vtc_services_root");
  if (!xml_tree_attach(root, item)) {
    delete root;
    return false;
  }
  for (const auto& s : services) s->save_to_xml(root);
  return true;
}

void vtc_ha_info_c::_clear_attributes() {
  for (const auto& a : vtc_record_written) {
    if (a.kind == vtc_record_kind::text) (this->*a.text).clear();
    if (a.kind == vtc_record_kind::flag) this->*a.flag = false;
  }
  db_type = 0;
}

bool vtc_ha_info_c::read_from_xml(xml_item_c* start) {
  ZKTR_ENTRY("vtc_ha_info_c::read_from_xml");
  xml_item_c* item = start ? xml_tree_find(start, "vCenter", true) : nullptr;
  if (!item) return false;
  _clear_attributes();
  for (const auto& a : vtc_record_written) {
    const char* t = item->attribute_text(a.name);
    if (!t) continue;
    unsigned int u = 0;
    int d = 0;
    if (a.kind == vtc_record_kind::text)
      this->*a.text = t;
    else if (a.kind == vtc_record_kind::flag)
      this->*a.flag = std::sscanf(t, "%u", &u) == 1 && u != 0;
    else
      db_type = std::sscanf(t, "%d", &d) == 1 ? d : 0;
  }
  xml_item_c* root = xml_tree_find(item, "vtc_services_root", true);
  if (!root) return false;
  services.clear();
  for (const xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item()) {
    auto s = std::make_unique<service_c>();
    s->read_from_xml(c);
    services.push_back(std::move(s));
  }
  return true;
}

std::string vtc_ha_info_c::status_text() const {
  std::string out;
  for (const char* name : vtc_record_printed) {
    const vtc_record_attribute_s& a = vtc_record_attribute(name);
    out += std::string(name) + " ";
    if (a.kind == vtc_record_kind::text)
      out += this->*a.text;
    else if (a.kind == vtc_record_kind::flag)
      out += (this->*a.flag) ? "True" : "False";
    else
      out += std::to_string(db_type);
    out += "\n";
  }
  return out;
}

bool vtc_ha_info_c::create_sql_db_tree(db_conf_c* conf, db_conf_c* out) {
  return app_record_sql_db_tree(conf, "vc_db_root", "vc", out);
}
