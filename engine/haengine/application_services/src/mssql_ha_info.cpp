// The SQL Server record of the host HA information.
#include "application_services/mssql_ha_info.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "application_db/sqlmng.h"
#include "application_services/app_record_services.h"
#include "network_services/net_info.h"
#include "network_services/service_mng.h"
#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

// ----- versions

void app_version_info_c::set_product_ver(const char* version) {
  product_ver = version ? version : "";
  parts.clear();
  for (size_t from = 0;;) {
    const size_t dot = product_ver.find('.', from);
    parts.push_back(product_ver.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  if (product_ver.empty()) parts.clear();
}

int app_version_info_c::part(size_t i) const { return i < parts.size() ? std::atoi(parts[i].c_str()) : 0; }

bool app_version_info_c::is_equal(const app_version_info_c& other) const { return product_ver == other.product_ver; }

bool app_version_info_c::print(std::string&) const { return true; }

std::unique_ptr<sql_version_info_c> sql_version_info_c::of_instance(const char* designation) {
  auto v = std::make_unique<sql_version_info_c>();
  v->refresh(designation);
  return v;
}

bool sql_version_info_c::refresh(const char* designation) {
  utl_stream_c version, level, edition;
  if (sql_mng_c::sql_detail_ver_info(designation, version, level, edition)) {
    set_product_ver(version.c_str());
    set_product_level(level.c_str());
    set_product_edition(edition.c_str());
  }
  return true;
}

bool sql_version_info_c::is_equal(const app_version_info_c& other) const {
  const auto* sql = dynamic_cast<const sql_version_info_c*>(&other);
  return sql && part(0) == sql->part(0) && product_level == sql->product_level;
}

bool sql_version_info_c::print(std::string& out) const {
  const int major = part(0);
  const int year = major == 8 ? 2000 : major == 9 ? 2005 : major == 10 ? 2008 : 0;
  out += "SQL Server " + std::to_string(year);
  if (!product_level.empty()) out += " SP" + product_level;
  return true;
}

// ----- one instance

uint32_t mssql_ha_info_c::inst_state_s::start_type_of(const char* service) const {
  for (const app_service_s& s : services)
    if (service && s.name == service) return s.start_type();
  return 0;
}

bool mssql_ha_info_c::inst_state_s::sql_service_running() const {
  for (const app_service_s& s : services)
    if (strncasecmp(s.name.c_str(), "MSSQL", 5) == 0) return s.word >= 0x10000u;
  return false;
}

bool mssql_ha_info_c::inst_state_s::service_account_is_local() const {
  return strncasecmp(service_account.c_str(), "NT AUTHORITY\\", 13) == 0 ||
         strcasecmp(service_account.c_str(), "LocalSystem") == 0;
}

namespace {

const char* mssql_record_quoted(bool v, const char* yes, const char* no) { return v ? yes : no; }

}  // namespace

std::unique_ptr<mssql_ha_info_c::inst_state_s> mssql_ha_info_c::_gather_instance(
    const std::string& name, const char* peer, app_record_services_i& services) const {
  ZKTR_ENTRY("mssql_ha_info_c::_gather_instance");
  auto r = std::make_unique<inst_state_s>();
  r->name = name;
  const char* designation = name.c_str();
  service_mng_c scm;
  std::vector<std::string> names;
  services.mssql_services(designation, names);
  for (const std::string& s : names) r->services.push_back({s, app_service_list_n::gather_word(scm, s.c_str())});
  r->sql_version = sql_mng_c::sql_inst_ver(designation);
  r->version_info = sql_version_info_c::of_instance(designation);
  utl_stream_c port;
  sql_mng_c::get_instance_port(designation, port);
  r->port = port.c_str();
  bool unreadable = false;
  const bool tcp = sql_mng_c::is_tcp_enabled_for_instance(designation, &unreadable);
  r->tcp_enabled = tcp || unreadable;
  bool fs_failed = false;
  r->filestream_level = static_cast<int16_t>(sql_mng_c::file_stream_level_for_instance(designation, &fs_failed));
  utl_stream_c server, agent, account;
  sql_mng_c::sql_instance_service_names(designation, server, agent);
  if (scm.get_service_account(server.c_str(), account)) r->service_account = account.c_str();
  if (scm.is_service_run_as_la(server.c_str())) {
    utl_stream_c err;
    r->foreign = sql_mng_c::id_sql_spn_present(peer, r->port.c_str(), err);
    r->local = sql_mng_c::id_sql_spn_present(nullptr, r->port.c_str(), err);
  }
  utl_stream_c data, log, dn;
  sql_mng_c::get_inst_master_db_path(designation, data, log);
  r->master_db_path = data.c_str();
  r->master_db_log_path = log.c_str();
  sql_mng_c::get_inst_ad_dn(designation, dn);
  r->inst_ad_root_dn = dn.c_str();
  return r;
}

mssql_ha_info_c::~mssql_ha_info_c() {
  ZKTR_ENTRY("mssql_ha_info_c::~mssql_ha_info_c");
  instances.clear();
  initialized = false;
  ZKTR_PRINT(TR_DEBUG, "mssql_ha_info_c Instance destroyed\n\n");
}

bool mssql_ha_info_c::init(const char* peer, db_conf_c* conf, const char* host_ip, ms_cluster_c* cluster,
                           app_record_services_i* services) {
  ZKTR_ENTRY("mssql_ha_info_c::init");
  ZKTR_PRINT(TR_DEBUG, "mssql_ha_info_c instance initializing\n\n");
  peer_fqdn = peer ? peer : "";
  own_record_services_c own;
  app_record_services_i& lists = services ? *services : own;
  std::vector<std::string> names;
  const xml_item_c* root = conf ? conf->tree().root() : nullptr;
  const std::vector<std::string> selected = app_record_selected_instances(conf);
  if (root && root->first_child_item()) {
    for (const std::string& item : selected) {
      utl_stream_c host;
      if (!net_info_c::get_host_name(host_ip, host, cluster)) {
        ZKTR_PRINT(TR_ERROR, "Unable to get the host name for %s\n", host_ip ? host_ip : "");
        return false;
      }
      const size_t slash = item.find('\\');
      const std::string instance = slash == std::string::npos ? std::string() : item.substr(slash + 1);
      // The tree is the management side's: a name no instance can have reaches no registry or directory read.
      if (!sql_mng_c::is_usable_instance_name(instance.c_str())) {
        ZKTR_PRINT(TR_WARNING, "Instance name of %zu bytes that no instance can have: not gathered\n", instance.size());
        continue;
      }
      names.push_back(instance.empty() ? std::string(host.c_str()) : std::string(host.c_str()) + "\\" + instance);
    }
  } else {
    ptr_string_list_c list;
    sql_mng_c::get_all_sql_instances(list, host_ip && *host_ip ? host_ip : nullptr, cluster);
    ptr_string_list_iterator_c it(&list);
    for (const void* d = it.first(); d; d = it.next())
      if (reinterpret_cast<intptr_t>(d) != sql_mng_c::instance_unusable) names.emplace_back(it.current_name());
  }
  for (const std::string& name : names) {
    auto r = _gather_instance(name, peer_fqdn.c_str(), lists);
    if (r->services.empty()) {
      ZKTR_PRINT(TR_DEBUG, "%s has no services: not listed\n", name.c_str());
      continue;
    }
    instances.push_back(std::move(r));
  }
  initialized = true;
  return true;
}

// ----- XML

bool mssql_ha_info_c::save_to_xml(xml_item_c* parent) const {
  if (!parent) return false;
  auto* root = new xml_item_c("MSSQL_Server");
  if (!xml_tree_attach(root, parent)) {
    delete root;
    return false;
  }
  for (const auto& r : instances) {
    auto* item = new xml_item_c("MSSQL_Server_Instance");
    item->set_attribute("name", r->name.c_str());
    item->set_attribute("port", r->port.c_str());
    item->set_attribute("service_account", r->service_account.c_str());
    item->set_attribute("master_db_path", r->master_db_path.c_str());
    item->set_attribute("master_db_log_path", r->master_db_log_path.c_str());
    item->set_attribute("inst_ad_root_dn", r->inst_ad_root_dn.c_str());
    item->set_attribute("filestream_level", static_cast<int>(r->filestream_level));
    if (!xml_tree_attach(item, root)) {
      delete item;
      return false;
    }
    if (r->version_info) {
      auto* v = new xml_item_c("version_info");
      v->set_attribute("product_ver", r->version_info->product_ver.c_str());
      v->set_attribute("product_level", r->version_info->product_level.c_str());
      v->set_attribute("product_edition", r->version_info->product_edition.c_str());
      if (!xml_tree_attach(v, item)) delete v;
    }
    auto* security = new xml_item_c("security_attributes");
    security->set_attribute("local", static_cast<unsigned int>(r->local ? 1 : 0));
    security->set_attribute("foreign", static_cast<unsigned int>(r->foreign ? 1 : 0));
    security->set_attribute("sql_version", static_cast<unsigned int>(r->sql_version));
    security->set_attribute("tcp_enabled", static_cast<unsigned int>(r->tcp_enabled ? 1 : 0));
    if (!xml_tree_attach(security, item)) delete security;
    auto* list = new xml_item_c("services_list");
    if (xml_tree_attach(list, item))
      app_service_list_n::write(list, r->services);
    else
      delete list;
  }
  return true;
}

namespace {

void mssql_record_flag(const xml_item_c* item, const char* name, bool& out) {
  unsigned int v = 0;
  if (const char* t = item->attribute_text(name); t && std::sscanf(t, "%u", &v) == 1) out = v != 0;
}

std::string mssql_record_text(const xml_item_c* item, const char* name) {
  const char* t = item->attribute_text(name);
  return t ? t : "";
}

void mssql_record_read_instance(xml_item_c* item, mssql_ha_info_c::inst_state_s& r) {
  r.services.clear();
  r.port = mssql_record_text(item, "port");
  r.service_account = mssql_record_text(item, "service_account");
  r.master_db_path = mssql_record_text(item, "master_db_path");
  r.master_db_log_path = mssql_record_text(item, "master_db_log_path");
  r.inst_ad_root_dn = mssql_record_text(item, "inst_ad_root_dn");
  int level = 0;
  const char* fs = item->attribute_text("filestream_level");
  r.filestream_level = static_cast<int16_t>(fs && std::sscanf(fs, "%d", &level) == 1 ? level : 0);
  xml_item_c* v = xml_tree_find(item, "version_info", true);
  if (!v) return;
  if (!r.version_info) r.version_info = std::make_unique<sql_version_info_c>();
  if (const char* t = v->attribute_text("product_ver")) r.version_info->set_product_ver(t);
  if (const char* t = v->attribute_text("product_level")) r.version_info->set_product_level(t);
  if (const char* t = v->attribute_text("product_edition")) r.version_info->set_product_edition(t);
  xml_item_c* security = xml_tree_find(item, "security_attributes", true);
  if (!security) return;
  mssql_record_flag(security, "local", r.local);
  mssql_record_flag(security, "foreign", r.foreign);
  mssql_record_flag(security, "tcp_enabled", r.tcp_enabled);
  unsigned int version = 0;
  if (const char* t = security->attribute_text("sql_version"); t && std::sscanf(t, "%u", &version) == 1)
    r.sql_version = version;
  xml_item_c* list = xml_tree_find(item, "services_list", true);
  if (list) app_service_list_n::read(list, r.services);
}

}  // namespace

bool mssql_ha_info_c::read_from_xml(xml_item_c* start) {
  ZKTR_ENTRY("mssql_ha_info_c::read_from_xml");
  instances.clear();
  xml_item_c* root = start ? xml_tree_find(start, "MSSQL_Server", true) : nullptr;
  if (!root) return false;
  for (xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item()) {
    auto r = std::make_unique<inst_state_s>();
    r->name = mssql_record_text(c, "name");
    mssql_record_read_instance(c, *r);
    instances.push_back(std::move(r));
  }
  initialized = true;
  return true;
}

std::string mssql_ha_info_c::status_text() const {
  std::string out = "MSSQL Server status : \n";
  for (const auto& r : instances) {
    out += "    Instance                    : \"" + r->name + "\"\n";
    out += "    Port                        : " + r->port + "\n";
    out += std::string("    Foreign security attributes : \"") +
           mssql_record_quoted(r->foreign, "Exist", "Not exist") + "\"\n";
    out += std::string("    Local security attributes   : \"") + mssql_record_quoted(r->local, "Exist", "Not exist") +
           "\"\n";
    out += "    MSSQL service LogOn account : " + r->service_account + "\n";
    out += "    Master DB path              : " + r->master_db_path + "\n";
    out += "    Master DB Log path          : " + r->master_db_log_path + "\n";
    out += std::string("    AD Integrated               : \"") +
           mssql_record_quoted(!r->inst_ad_root_dn.empty(), "Yes", "No") + "\"\n";
    out += std::string("    MSSQL version               : \"") +
           mssql_record_quoted(r->sql_version == 80, "2000", "2005") + "\"\n";
    out += std::string("    TCP/IP enabled              : \"") + mssql_record_quoted(r->tcp_enabled, "Yes", "No") +
           "\"\n";
    out += "    Services                    :\n";
    app_service_list_n::print(out, r->services, "        ");
  }
  return out;
}
