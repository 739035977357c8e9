// The Exchange record's XML, both ways, and its printed form.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "application_services/exchange_ha_info.h"
#include "tlog/zktr.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

std::string exha_text(const xml_item_c* item, const char* name) {
  const char* v = item->attribute_text(name);
  return v ? v : "";
}

// "%u" of a present attribute; an absent or unreadable one keeps the value.
void exha_number(const xml_item_c* item, const char* name, uint32_t& value) {
  const char* v = item->attribute_text(name);
  unsigned read = 0;
  if (v && std::sscanf(v, "%u", &read) == 1) value = read;
}

void exha_flag(const xml_item_c* item, const char* name, bool& value) {
  uint32_t v = value ? 1 : 0;
  exha_number(item, name, v);
  value = v != 0;
}

xml_item_c* exha_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

xml_item_c* exha_find(xml_item_c* start, const char* name) {
  if (!start) return nullptr;
  return start->name_equals(name) ? start : xml_tree_find(start, name, true);
}

template <class T>
void exha_sort(std::vector<std::pair<std::string, T>>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return strcasecmp(a.first.c_str(), b.first.c_str()) < 0; });
}

void exha_services(xml_item_c* parent, const char* name, const std::vector<app_service_s>& list) {
  if (xml_item_c* item = exha_child(parent, name)) app_service_list_n::write(item, list);
}

const char* exha_yes(bool v) { return v ? "Yes" : "No"; }

void exha_line(std::string& out, const char* label, const std::string& value) { out += label + value + ".\n"; }

}  // namespace

// ----- stores and storage groups

xml_item_c* ex2k_ha_mdb_c::save_to_xml(xml_item_c* parent) const {
  if (!parent) return nullptr;
  auto* item = new xml_item_c("database_mdb");
  const std::pair<const char*, const std::string*> texts[] = {
      {"cn_name", &cn_name},
      {"distinguishedName", &distinguished_name},
      {"msExchEDBFile", &edb_file},
      {"msExchSLVFile", &slv_file},
      {"msExchOwningPFTree", &owning_pf_tree},
      {"legacyExchangeDN", &legacy_exchange_dn},
      {"msExchUseOAB", &use_oab},
      {"msExchHomePublicMDB", &home_public_mdb},
      {"msExchESEParamLogFilePath", &log_file_path},
      {"msExchESEParamSystemPath", &system_path},
      {"msExchESEParamBaseName", &base_name}};
  for (const auto& [name, value] : texts) item->set_attribute(name, value->c_str());
  item->set_attribute("msExchESEParamCircularLog", circular_log);
  item->set_attribute("msExchESEParamLogFileSize", log_file_size);
  item->set_attribute("msExchESEParamZeroDatabaseDuringBackup", zero_database);
  item->set_attribute("private_mdb", private_mdb ? 1u : 0u);
  item->set_attribute("users_count", users_count);
  item->set_attribute("is_mount", is_mount ? 1u : 0u);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  if (xml_item_c* list = exha_child(item, "home_mdbs_of_pdb_list"))
    for (const std::string& dn : home_mdbs_of_pdb)
      if (xml_item_c* e = exha_child(list, "home_mdbs_of_pdb_DN")) e->set_attribute("distinguishedName", dn.c_str());
  return item;
}

bool ex2k_ha_mdb_c::read_from_xml(const xml_item_c* element) {
  if (!element) return false;
  cn_name = exha_text(element, "cn_name");
  distinguished_name = exha_text(element, "distinguishedName");
  edb_file = exha_text(element, "msExchEDBFile");
  slv_file = exha_text(element, "msExchSLVFile");
  owning_pf_tree = exha_text(element, "msExchOwningPFTree");
  legacy_exchange_dn = exha_text(element, "legacyExchangeDN");
  use_oab = exha_text(element, "msExchUseOAB");
  home_public_mdb = exha_text(element, "msExchHomePublicMDB");
  log_file_path = exha_text(element, "msExchESEParamLogFilePath");
  system_path = exha_text(element, "msExchESEParamSystemPath");
  base_name = exha_text(element, "msExchESEParamBaseName");
  exha_number(element, "msExchESEParamCircularLog", circular_log);
  exha_number(element, "msExchESEParamLogFileSize", log_file_size);
  exha_number(element, "msExchESEParamZeroDatabaseDuringBackup", zero_database);
  exha_flag(element, "private_mdb", private_mdb);
  exha_number(element, "users_count", users_count);
  exha_flag(element, "is_mount", is_mount);
  const xml_item_c* list = element->child_named("home_mdbs_of_pdb_list");
  if (!list) return true;
  for (const xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item())
    home_mdbs_of_pdb.push_back(exha_text(c, "distinguishedName"));
  return true;
}

std::unique_ptr<e2k_mdb_c> ex2k_ha_sg_c::new_store() { return std::make_unique<ex2k_ha_mdb_c>(); }

xml_item_c* ex2k_ha_sg_c::save_to_xml(xml_item_c* parent) const {
  if (!parent) return nullptr;
  auto* item = new xml_item_c("storage_group");
  item->set_attribute("cn_name", cn_name.c_str());
  item->set_attribute("distinguishedName", distinguished_name.c_str());
  item->set_attribute("msExchESEParamLogFilePath", log_file_path.c_str());
  item->set_attribute("msExchESEParamSystemPath", system_path.c_str());
  item->set_attribute("msExchESEParamBaseName", base_name.c_str());
  item->set_attribute("msExchESEParamCircularLog", circular_log);
  item->set_attribute("msExchESEParamLogFileSize", log_file_size);
  item->set_attribute("msExchESEParamZeroDatabaseDuringBackup", zero_database);
  item->set_attribute("foreign_in_replist", foreign_in_replist ? 1u : 0u);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  if (xml_item_c* list = exha_child(item, "mdbs_list"))
    for (const auto& [name, store] : stores)
      if (const auto* ha = dynamic_cast<const ex2k_ha_mdb_c*>(store.get())) ha->save_to_xml(list);
  return item;
}

bool ex2k_ha_sg_c::read_from_xml(const xml_item_c* element) {
  if (!element) return false;
  cn_name = exha_text(element, "cn_name");
  distinguished_name = exha_text(element, "distinguishedName");
  log_file_path = exha_text(element, "msExchESEParamLogFilePath");
  system_path = exha_text(element, "msExchESEParamSystemPath");
  base_name = exha_text(element, "msExchESEParamBaseName");
  exha_number(element, "msExchESEParamCircularLog", circular_log);
  exha_number(element, "msExchESEParamLogFileSize", log_file_size);
  exha_number(element, "msExchESEParamZeroDatabaseDuringBackup", zero_database);
  exha_flag(element, "foreign_in_replist", foreign_in_replist);
  if (const xml_item_c* list = element->child_named("mdbs_list")) {
    for (const xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
      if (stores.size() >= ex2k_ad_info_c::max_children) {
        ZKTR_ENTRY("ex2k_ha_sg_c::read_from_xml");
        ZKTR_PRINT(TR_WARNING, "Storage group %s: stores past %zu left out\n", cn_name.c_str(),
                   ex2k_ad_info_c::max_children);
        break;
      }
      std::unique_ptr<e2k_mdb_c> store = new_store();
      auto* ha = dynamic_cast<ex2k_ha_mdb_c*>(store.get());
      if (!ha) continue;
      ha->read_from_xml(c);
      std::string name = ha->cn_name;
      stores.emplace_back(std::move(name), std::move(store));
    }
  }
  exha_sort(stores);
  return true;
}

// ----- the record

ex2k_ha_info_c::ex2k_ha_info_c() { nlb_mode = 0; }

ex2k_ha_info_c::~ex2k_ha_info_c() {
  ZKTR_ENTRY("ex2k_ha_info_c::~ex2k_ha_info_c");
  ZKTR_PRINT(TR_DEBUG, "ex2k_ha_info_c Instance destroyed\n\n");
}

std::unique_ptr<ex2k_storage_group_c> ex2k_ha_info_c::new_storage_group() { return std::make_unique<ex2k_ha_sg_c>(); }

std::unique_ptr<e2k_mdb_c> ex2k_ha_info_c::new_store() { return std::make_unique<ex2k_ha_mdb_c>(); }

const app_service_s* ex2k_ha_info_c::_service(const char* name) const {
  if (!name) return nullptr;
  for (const auto* list : {&services, &additional_services})
    for (const app_service_s& s : *list)
      if (strcasecmp(s.name.c_str(), name) == 0) return &s;
  return nullptr;
}

uint32_t ex2k_ha_info_c::service_start_type(const char* name) const {
  const app_service_s* s = _service(name);
  return s && s->word ? s->start_type() : 5;
}

bool ex2k_ha_info_c::is_service_running(const char* name) const {
  const app_service_s* s = _service(name);
  return s && s->running();
}

xml_item_c* ex2k_ha_info_c::save_to_xml(xml_item_c* parent) {
  if (!parent) return nullptr;
  const int version = get_exchange_version_class();
  auto* root = new xml_item_c("Exchange_server_information");
  if (version == 3) root->set_attribute("disable_redirect_dns", disable_redirect_dns ? "True" : "False");
  if (!xml_tree_attach(root, parent)) {
    delete root;
    return nullptr;
  }
  if (xml_item_c* c = exha_child(root, "exchange_computer_properties")) {
    c->set_attribute("dns_domain_name", dns_domain_name.c_str());
    c->set_attribute("dNSHostName", dns_host_name.c_str());
    c->set_attribute("operatingSystem", operating_system.c_str());
    c->set_attribute("operatingSystemServicePack", operating_system_sp.c_str());
    c->set_attribute("operatingSystemVersion", operating_system_version.c_str());
    c->set_attribute("computer_type", computer_type);
  }
  if (xml_item_c* s = exha_child(root, "exchange_server_properties")) {
    const std::pair<const char*, const std::string*> texts[] = {
        {"cn_name", &cn_name},
        {"distinguishedName", &distinguished_name},
        {"msExchDataPath", &data_path},
        {"serialNumber", &serial_number},
        {"Edition", &edition},
        {"legacyExchangeDN", &legacy_exchange_dn},
        {"msExchInstallPath", &install_path},
        {"owa_internal_url", &owa_internal_url},
        {"owa_external_url", &owa_external_url},
        {"exch_site_name", &exch_site_name}};
    for (const auto& [name, value] : texts) s->set_attribute(name, value->c_str());
    s->set_attribute("nlb_mode", nlb_mode);
  }
  if (xml_item_c* list = exha_child(root, "oab_list"))
    for (const auto& [dn, pub] : oabs)
      if (xml_item_c* e = exha_child(list, "oab")) {
        e->set_attribute("distinguishedName", dn.c_str());
        e->set_attribute("oab_pub_mdb", pub.c_str());
      }
  if (xml_item_c* list = exha_child(root, "rus_list"))
    for (const std::string& dn : rus)
      if (xml_item_c* e = exha_child(list, "rus")) e->set_attribute("distinguishedName", dn.c_str());
  if (xml_item_c* g = exha_child(root, "routing_group")) {
    g->set_attribute("distinguishedName", routing_group.c_str());
    g->set_attribute("routing_group_master", routing_group_master.c_str());
  }
  if (xml_item_c* m = exha_child(root, "MTA_properties")) {
    m->set_attribute("msExchMTADatabasePath", mta_database_path.c_str());
    m->set_attribute("MTA_name", mta_name.c_str());
    m->set_attribute("MTA_distinguishedName", responsible_mta.c_str());
  }
  if (xml_item_c* a = exha_child(root, "security_attributes")) {
    a->set_attribute("local", local ? 1u : 0u);
    a->set_attribute("foreign", foreign ? 1u : 0u);
  }
  if (xml_item_c* c = exha_child(root, "ccr_cluster")) c->set_attribute("ccr_cluster_val", ccr_cluster ? 1u : 0u);
  exha_services(root, "services_list", services);
  exha_services(root, "additional_services_list", additional_services);
  if (xml_item_c* store = exha_child(root, "InformationStore")) {
    store->set_attribute("name", info_store_name.c_str());
    if (xml_item_c* list = exha_child(store, "storage_group_list"))
      for (const auto& [prefix, group] : storage_groups)
        if (const auto* ha = dynamic_cast<const ex2k_ha_sg_c*>(group.get())) ha->save_to_xml(list);
  }
  if (version == 3 || version == 4)
    if (xml_item_c* servers = exha_child(root, "exchange_servers_properties"))
      if (xml_item_c* srv = exha_child(servers, "srv_name")) {
        srv->set_attribute("srv_name", cn_name.c_str());
        srv->set_attribute("DataPath", servers_data_path.c_str());
        if (xml_item_c* p = exha_child(srv, "exchange_server_properties")) {
          p->set_attribute("OrganizationalUnit", organizational_unit.c_str());
          p->set_attribute("IsHubTransportServer", is_hub_transport_server ? 1u : 0u);
          p->set_attribute("IsClientAccessServer", is_client_access_server ? 1u : 0u);
          p->set_attribute("IsMailboxServer", is_mailbox_server ? 1u : 0u);
          p->set_attribute("IsDAGMember", is_dag_member ? 1u : 0u);
        }
      }
  if (xml_item_c* h = exha_child(root, "vq_helper")) h->set_attribute("is_domain_admin", is_domain_admin ? 1u : 0u);
  return root;
}

xml_item_c* ex2k_ha_info_c::read_from_xml(xml_item_c* start) {
  ZKTR_ENTRY("ex2k_ha_info_c::read_from_xml");
  services.clear();
  additional_services.clear();
  _clear();
  xml_item_c* root = exha_find(start, "Exchange_server_information");
  if (!root) return nullptr;
  auto required = [&](const char* name) {
    xml_item_c* item = xml_tree_find(root, name, true);
    if (!item) ZKTR_PRINT(TR_WARNING, "Exchange_server_information without %s\n", name);
    return item;
  };
  xml_item_c* computer = required("exchange_computer_properties");
  if (!computer) return nullptr;
  dns_domain_name = exha_text(computer, "dns_domain_name");
  dns_host_name = exha_text(computer, "dNSHostName");
  operating_system = exha_text(computer, "operatingSystem");
  operating_system_sp = exha_text(computer, "operatingSystemServicePack");
  operating_system_version = exha_text(computer, "operatingSystemVersion");
  exha_number(computer, "computer_type", computer_type);
  // The first one: the servers' list below holds more of that name.
  xml_item_c* server = root->child_named("exchange_server_properties");
  if (!server) server = required("exchange_server_properties");
  if (!server) return nullptr;
  cn_name = exha_text(server, "cn_name");
  distinguished_name = exha_text(server, "distinguishedName");
  data_path = exha_text(server, "msExchDataPath");
  serial_number = exha_text(server, "serialNumber");
  edition = exha_text(server, "Edition");
  legacy_exchange_dn = exha_text(server, "legacyExchangeDN");
  install_path = exha_text(server, "msExchInstallPath");
  owa_internal_url = exha_text(server, "owa_internal_url");
  owa_external_url = exha_text(server, "owa_external_url");
  exch_site_name = exha_text(server, "exch_site_name");
  exha_number(server, "nlb_mode", nlb_mode);
  if (const xml_item_c* list = xml_tree_find(root, "oab_list", true))
    for (const xml_item_c* c = list->first_child_item(); c && oabs.size() < max_children; c = c->next_sibling_item())
      oabs.emplace_back(exha_text(c, "distinguishedName"), exha_text(c, "oab_pub_mdb"));
  if (const xml_item_c* list = xml_tree_find(root, "rus_list", true))
    for (const xml_item_c* c = list->first_child_item(); c && rus.size() < max_children; c = c->next_sibling_item())
      rus.push_back(exha_text(c, "distinguishedName"));
  if (const xml_item_c* g = xml_tree_find(root, "routing_group", true)) {
    routing_group = exha_text(g, "distinguishedName");
    routing_group_master = exha_text(g, "routing_group_master");
  }
  xml_item_c* mta = required("MTA_properties");
  if (!mta) return nullptr;
  mta_database_path = exha_text(mta, "msExchMTADatabasePath");
  mta_name = exha_text(mta, "MTA_name");
  responsible_mta = exha_text(mta, "MTA_distinguishedName");
  xml_item_c* security = required("security_attributes");
  if (!security) return nullptr;
  exha_flag(security, "local", local);
  exha_flag(security, "foreign", foreign);
  if (const xml_item_c* c = xml_tree_find(root, "ccr_cluster", true)) exha_flag(c, "ccr_cluster_val", ccr_cluster);
  xml_item_c* list = required("services_list");
  if (!list) return nullptr;
  app_service_list_n::read(list, services);
  list = required("additional_services_list");
  if (!list) return nullptr;
  app_service_list_n::read(list, additional_services);
  xml_item_c* store = required("InformationStore");
  if (!store) return nullptr;
  info_store_name = exha_text(store, "name");
  if (const xml_item_c* groups = store->child_named("storage_group_list")) {
    for (const xml_item_c* c = groups->first_child_item(); c; c = c->next_sibling_item()) {
      if (storage_groups.size() >= max_children) {
        ZKTR_PRINT(TR_WARNING, "Storage groups past %zu left out\n", max_children);
        break;
      }
      std::unique_ptr<ex2k_storage_group_c> group = new_storage_group();
      auto* ha = dynamic_cast<ex2k_ha_sg_c*>(group.get());
      if (!ha) continue;
      ha->read_from_xml(c);
      std::string prefix = ha->base_name;
      storage_groups.emplace_back(std::move(prefix), std::move(group));
    }
  }
  exha_sort(storage_groups);
  const int version = get_exchange_version_class();
  if (version == 3) {
    const char* v = root->attribute_text("disable_redirect_dns");
    if (v && strcasecmp(v, "True") == 0) disable_redirect_dns = true;
  }
  if (version == 3 || version == 4)
    if (const xml_item_c* servers = xml_tree_find(root, "exchange_servers_properties", true))
      for (const xml_item_c* c = servers->first_child_item(); c; c = c->next_sibling_item()) {
        const char* name = c->attribute_text("srv_name");
        if (!name || cn_name != name) continue;
        servers_data_path = exha_text(c, "DataPath");
        if (const xml_item_c* p = c->first_child_item()) {
          if (const char* ou = p->attribute_text("OrganizationalUnit")) organizational_unit = ou;
          exha_flag(p, "IsHubTransportServer", is_hub_transport_server);
          exha_flag(p, "IsClientAccessServer", is_client_access_server);
          exha_flag(p, "IsMailboxServer", is_mailbox_server);
          exha_flag(p, "IsDAGMember", is_dag_member);
        }
      }
  if (const xml_item_c* h = xml_tree_find(root, "vq_helper", true)) exha_flag(h, "is_domain_admin", is_domain_admin);
  initialized = true;
  return root;
}

std::string ex2k_ha_info_c::status_text() const {
  std::string out = "\n\n\t\tExchange computer properties.\n\n";
  exha_line(out, "\tDNS HostName                  : ", dns_host_name);
  exha_line(out, "\tOperating System              : ", operating_system);
  exha_line(out, "\tOperating System Service Pack : ", operating_system_sp);
  exha_line(out, "\tOperating System Version      : ", operating_system_version);
  exha_line(out, "\tDomain Controller             : ", exha_yes(computer_type & 0x18));
  out += "\n\n\t\tExchange Server properties.\n\n";
  exha_line(out, "\tName                          : ", cn_name);
  exha_line(out, "\tExchenge Data Path            : ", data_path);
  exha_line(out, "\tExchenge Install Path         : ", install_path);
  exha_line(out, "\tSerial Number                 : ", serial_number);
  exha_line(out, "\tExchenge MTA Server           : ", responsible_mta);
  if (!routing_group.empty()) {
    exha_line(out, "\tRouting Group                 : ", routing_group);
    if (!routing_group_master.empty())
      exha_line(out, "\tServer type in Routing Group  : ",
                strcasecmp(distinguished_name.c_str(), routing_group_master.c_str()) == 0 ? "Master" : "Member");
  }
  exha_line(out, "\tOffline address list server   : ", exha_yes(!oabs.empty()));
  exha_line(out, "\tRecipient Update Service (RUS): ", exha_yes(!rus.empty()));
  out += "\tServices :\n";
  app_service_list_n::print(out, services, "\t    ");
  out += "\tAdditional Services :\n";
  app_service_list_n::print(out, additional_services, "\t    ");
  auto quoted = [&](const char* label, const char* value) { out += std::string(label) + "\"" + value + "\"\n"; };
  quoted("\tForeign security attributes : ", foreign ? "Exist" : "Not exist");
  quoted("\tLocal security attributes   : ", local ? "Exist" : "Not exist");
  quoted("\tCCR cluster                 : ", exha_yes(ccr_cluster));
  out += "\n";
  exha_line(out, "\t\tInformation Store : ", info_store_name);
  const bool store_running = is_service_running("MSExchangeIS");
  const bool web_running = is_service_running("W3SVC");
  for (const auto& [prefix, group] : storage_groups) {
    exha_line(out, "\tStorage Group Name         : ", group->cn_name);
    exha_line(out, "\tLog File Path              : ", group->log_file_path);
    exha_line(out, "\tSystem Path                : ", group->system_path);
    exha_line(out, "\tLog Prefix(BaseName)       : ", group->base_name);
    exha_line(out, "\tCircular Log               : ", std::to_string(group->circular_log));
    exha_line(out, "\tLog File Size              : ", std::to_string(group->log_file_size));
    const auto* ha_group = dynamic_cast<const ex2k_ha_sg_c*>(group.get());
    if (web_running && store_running)
      exha_line(out, "\tForeign replicas in PF replication list : ",
                exha_yes(ha_group && ha_group->foreign_in_replist));
    out += "\n";
    for (const auto& [name, store] : group->stores) {
      const auto* ha = dynamic_cast<const ex2k_ha_mdb_c*>(store.get());
      exha_line(out, "\t\tDatabase Name         : ", store->cn_name);
      exha_line(out, "\t\tDatabase Type         : ", store->private_mdb ? "Private" : "Public");
      exha_line(out, "\t\tEDB File Path         : ", store->edb_file);
      exha_line(out, "\t\tSTM File Path         : ", store->slv_file);
      if (store_running) exha_line(out, "\t\tDatabase Mounted      : ", exha_yes(!ha || ha->is_mount));
      if (store->private_mdb) {
        exha_line(out, "\t\tDatabase Users Count  : ", std::to_string(ha ? ha->users_count : 0));
      } else {
        exha_line(out, "\t\tOwning PF Tree        : ", store->owning_pf_tree);
        out += "\t\tDefault public store for ";
        for (const std::string& dn : store->home_mdbs_of_pdb) {
          append_short_exchange_dn(out, dn.c_str(), true);
          out += " ";
        }
      }
      out += "\n";
    }
  }
  return out;
}
