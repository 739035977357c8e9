// The host HA information and its document "System_information_data".
#include "application_services/ha_info.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tlog/zktr.h"
#include "transport/sys_info_xml.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

const char* const ha_doc_root_tag = "System_information_data";

xml_item_c* ha_doc_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

// A flag as the document writes it: "0" or "1".
void ha_doc_flag(xml_item_c* item, const char* name, bool value) {
  item->set_attribute(name, static_cast<unsigned int>(value ? 1 : 0));
}

// "%u" of the attribute into out; false, out untouched, when absent or unreadable.
bool ha_doc_read_u32(const xml_item_c* item, const char* name, uint32_t* out) {
  const char* text = item ? item->attribute_text(name) : nullptr;
  unsigned int v = 0;
  if (!text || std::sscanf(text, "%u", &v) != 1) return false;
  *out = v;
  return true;
}

void ha_doc_read_flag(const xml_item_c* item, const char* name, bool* out) {
  uint32_t v = 0;
  if (ha_doc_read_u32(item, name, &v)) *out = v != 0;
}

// The attribute's text; an absent one gives the empty text.
std::string ha_doc_text(const xml_item_c* item, const char* name) {
  const char* text = item ? item->attribute_text(name) : nullptr;
  return text ? text : "";
}

}  // namespace

ha_info_c::ha_info_c() { _reset(); }

ha_info_c::~ha_info_c() = default;

void ha_info_c::_reset() {
  user_name.clear();
  is_domain_admin = is_local_account = is_local_admin = is_enterprise_admin = is_domain_admins_member = false;
  root_domain_name.clear();
  local_domain_name.clear();
  is_alive = false;
  is_alive_message.clear();
  net_traffic_dir = false;
  net_traffic_dir_message.clear();
  join_status = 0;
  join_string.clear();
  customized_services.clear();
  failed_dns_servers.clear();
  volumes.clear();
  server_type = 13;
  get_info_flags = 15;
  initialised = false;
  can_ping = true;
  selinux = false;
  _network_read = false;
}

void ha_info_c::set_is_alive_result(bool alive, const char* message) {
  ZKTR_ENTRY("ha_info_c::set_is_alive_result");
  is_alive = alive;
  is_alive_message = message ? message : "";
  for (char& c : is_alive_message)
    if (c == '"') c = '\'';
  ZKTR_PRINT(TR_DEBUG, "Is alive : %s.\n", alive ? "True" : "False");
  if (!is_alive_message.empty()) ZKTR_PRINT(TR_DEBUG, "%s\n", is_alive_message.c_str());
}

xml_item_c* ha_info_c::_make_document() {
  auto* root = new xml_item_c(ha_doc_root_tag);
  root->set_attribute("version", version.c_str());
  root->set_attribute("label", "");
  root->set_attribute("get_info_flags", get_info_flags);
  ha_doc_flag(root, "selinux", selinux);

  xml_item_c* common = ha_doc_child(root, "common");
  common->set_attribute("user_name", user_name.c_str());
  ha_doc_flag(common, "is_domain_admin", is_domain_admin);
  ha_doc_flag(common, "is_alive", is_alive);
  common->set_attribute("is_alive_msg", is_alive_message.c_str());
  ha_doc_flag(common, "net_traffic_dir", net_traffic_dir);
  common->set_attribute("net_traffic_dir_msg", net_traffic_dir_message.c_str());
  common->set_attribute("server_type", static_cast<unsigned int>(server_type));
  ha_doc_flag(common, "is_local_account", is_local_account);
  ha_doc_flag(common, "is_local_admin", is_local_admin);
  ha_doc_flag(common, "is_enterprise_admin", is_enterprise_admin);
  ha_doc_flag(common, "is_domain_admins_member", is_domain_admins_member);
  common->set_attribute("root_domain_name", root_domain_name.c_str());
  common->set_attribute("local_domain_name", local_domain_name.c_str());
  common->set_attribute("join_status", join_status);
  common->set_attribute("join_string", join_string.c_str());

  if ((get_info_flags & 1) && (filled() || _network_read)) to_xml(root);
  sys_info_xml_wrapper_n::instance_to_xml(system_info, root);

  xml_item_c* services = ha_doc_child(root, "customized_services");
  for (const auto& [name, state] : customized_services) {
    xml_item_c* s = ha_doc_child(services, "customized_service");
    s->set_attribute("name", name.c_str());
    s->set_attribute("status", state);
  }
  if (system_info.os_services() & sys_info_c::os_serv_cluster) cluster_info.save_to_xml(root);
  xml_item_c* dns = ha_doc_child(root, "failed_update_dns_servers");
  for (const std::string& ip : failed_dns_servers) ha_doc_child(dns, "dns_server_ip")->set_attribute("ip", ip.c_str());
  ha_doc_child(root, "can_ping")->set_attribute("PingCheck", can_ping ? "True" : "False");
  xml_item_c* drives = ha_doc_child(root, "volumes");
  for (const auto& [name, type] : volumes) {
    xml_item_c* d = ha_doc_child(drives, "drive");
    d->set_attribute("name", name.c_str());
    d->set_attribute("type", static_cast<int>(type));
  }
  _write_application(root);
  return root;
}

void ha_info_c::_write_application(xml_item_c* root) {
  ZKTR_ENTRY("ha_info_c::_write_application");
  switch (server_type) {
    case 0:
    case 12:
      break;
    case 1:
      exchange_record.redress_msExchOwningPFTree();
      exchange_record.save_to_xml(root);
      break;
    case 2:
      oracle_record.save_to_xml(root);
      break;
    case 4:
      sql_record.save_to_xml(root);
      break;
    case 5:
      iis_record.save_to_xml(root);
      break;
    case 6:
      cs_record.save_to_xml(root);
      break;
    case 7:
      hyperv_record.save_to_xml(root);
      break;
    case 8:
      sps_record.save_to_xml(root);
      if (sps_record.db_role) sql_record.save_to_xml(root);
      if (sps_record.wfe_role) iis_record.save_to_xml(root);
      break;
    case 9:
      vtc_record.save_to_xml(root);
      if (!vtc_record.db_distributed) {
        if (vtc_record.db_type == 1) sql_record.save_to_xml(root);
        else if (vtc_record.db_type == 2) oracle_record.save_to_xml(root);
      }
      break;
    case 10:
      crm_record.save_to_xml(root);
      ssrs_record.save_to_xml(root);
      sql_record.save_to_xml(root);
      break;
    case 11:
      p2v_record.save_to_xml(root);
      break;
    default:
      ZKTR_PRINT(TR_WARNING, "Unable to process application type %d\n", server_type);
  }
}

void ha_info_c::_read_application(xml_item_c* root) {
  ZKTR_ENTRY("ha_info_c::_read_application");
  switch (server_type) {
    case 0:
    case 12:
      break;
    case 1:
      exchange_record.read_from_xml(root);
      break;
    case 2:
      oracle_record.read_from_xml(root);
      break;
    case 4:
      sql_record.read_from_xml(root);
      break;
    case 5:
      iis_record.read_from_xml(root);
      break;
    case 6:
      cs_record.read_from_xml(root);
      break;
    case 7:
      hyperv_record.read_from_xml(root);
      break;
    case 8:
      sps_record.read_from_xml(root);
      if (sps_record.db_role) sql_record.read_from_xml(root);
      if (sps_record.wfe_role) iis_record.read_from_xml(root);
      break;
    case 9:
      vtc_record.read_from_xml(root);
      if (!vtc_record.db_distributed) {
        if (vtc_record.db_type == 1) sql_record.read_from_xml(root);
        else if (vtc_record.db_type == 2) oracle_record.read_from_xml(root);
      }
      break;
    case 10:
      crm_record.read_from_xml(root);
      ssrs_record.read_from_xml(root);
      sql_record.read_from_xml(root);
      break;
    case 11:
      p2v_record.read_from_xml(root);
      break;
    default:
      // The misspelling is what readers of the trace search for.
      ZKTR_PRINT(TR_WARNING, "Unable to process apllication type %d\n", server_type);
  }
}

void ha_info_c::save_to_xml(xml_item_c* parent) {
  ZKTR_ENTRY("ha_info_c::save_to_xml");
  xml_item_c* root = _make_document();
  if (!xml_tree_attach(root, parent)) delete root;
}

void ha_info_c::save_to_xml(xml_tree_c& tree) {
  ZKTR_ENTRY("ha_info_c::save_to_xml");
  tree.clear();
  xml_item_c* root = _make_document();
  if (!tree.add_child(root, nullptr, true)) delete root;
}

bool ha_info_c::read_from_xml(xml_item_c* start) {
  ZKTR_ENTRY("ha_info_c::read_from_xml");
  _reset();
  xml_item_c* root = xml_tree_find(start, ha_doc_root_tag, true);
  if (!root) return false;
  ha_doc_read_u32(root, "get_info_flags", &get_info_flags);
  version = ha_doc_text(root, "version");
  if (const char* s = root->attribute_text("selinux")) selinux = std::string(s) != "0";

  xml_item_c* common = xml_tree_find(root, "common", true);
  if (!common) return false;
  user_name = ha_doc_text(common, "user_name");
  if (user_name.size() > user_name_limit) user_name.resize(user_name_limit);
  ha_doc_read_flag(common, "is_domain_admin", &is_domain_admin);
  ha_doc_read_flag(common, "is_alive", &is_alive);
  is_alive_message = ha_doc_text(common, "is_alive_msg");
  ha_doc_read_flag(common, "net_traffic_dir", &net_traffic_dir);
  net_traffic_dir_message = ha_doc_text(common, "net_traffic_dir_msg");
  uint32_t type = static_cast<uint32_t>(server_type);
  if (ha_doc_read_u32(common, "server_type", &type)) server_type = static_cast<int32_t>(type);
  ha_doc_read_flag(common, "is_local_account", &is_local_account);
  ha_doc_read_flag(common, "is_local_admin", &is_local_admin);
  ha_doc_read_flag(common, "is_enterprise_admin", &is_enterprise_admin);
  ha_doc_read_flag(common, "is_domain_admins_member", &is_domain_admins_member);
  root_domain_name = ha_doc_text(common, "root_domain_name");
  local_domain_name = ha_doc_text(common, "local_domain_name");
  ha_doc_read_u32(common, "join_status", &join_status);
  join_string = ha_doc_text(common, "join_string");

  if (get_info_flags & 1) {
    if (!from_xml(root)) return false;
    _network_read = true;
  }
  sys_info_xml_wrapper_n::instance_from_xml(system_info, root);
  cluster_info.read_from_xml(root);
  _read_application(root);

  if (xml_item_c* list = xml_tree_find(root, "customized_services", true))
    for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
      uint32_t state = service_state_unknown;
      ha_doc_read_u32(c, "status", &state);
      customized_services.emplace_back(ha_doc_text(c, "name"), state);
    }
  if (xml_item_c* list = xml_tree_find(root, "failed_update_dns_servers", true))
    for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item())
      failed_dns_servers.push_back(ha_doc_text(c, "ip"));
  if (xml_item_c* ping = xml_tree_find(root, "can_ping", true)) {
    // "True"/"False" in any case, or 1 or 0.
    const char* v = ping->attribute_text("PingCheck");
    can_ping = v && (strcasecmp(v, "True") == 0 || std::strcmp(v, "1") == 0);
  }
  if (xml_item_c* list = xml_tree_find(root, "volumes", true))
    for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
      int type_number = 0;
      const char* t = c->attribute_text("type");
      if (!t || std::sscanf(t, "%d", &type_number) != 1) type_number = 0;
      volumes.emplace_back(ha_doc_text(c, "name"), type_number);
    }
  initialised = true;
  return true;
}
