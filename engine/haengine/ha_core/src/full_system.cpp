// The switch-over of a full-system scenario (handed to the full-system
// controllers with the settings the virtual machine's adapters get) and the
// address of a recovered EC2 instance for the DNS redirection.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/full_system.h"
#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "resource_helpers.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/vm_network_mapping.h"
#include "tlog/zktr.h"
#include "utl/array.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// The texts of the direct children of adapter's child node of that "type".
std::vector<std::string> full_system_values(const xml_item_c& adapter, const char* node_type, const char* value) {
  std::vector<std::string> out;
  for (const xml_item_c* n = adapter.first_child_item(); n; n = n->next_sibling_item()) {
    const char* type = n->attribute_text("type");
    if (!type || std::string(type) != node_type) continue;
    for (const xml_item_c* v = n->first_child_item(); v; v = v->next_sibling_item())
      if (const char* text = v->attribute_text(value)) out.emplace_back(text);
    break;
  }
  return out;
}

void full_system_text(const xml_item_c& item, const char* name, std::string& out) {
  if (const char* text = item.attribute_text(name)) out = text;
}

// The settings of a checked adapter item of the database tree.
void full_system_from_tree(scenario_conf_c& conf, ip_settings_s& s) {
  auto* tree = dynamic_cast<db_conf_c*>(conf.get_generic_object(db_conf_c::object_id));
  if (!tree) return;
  array_ct<db_obj_c> adapters;
  tree->collect_objects_by_type(adapters, DB_OBJ_P2V_ADAPTER, nullptr, true);
  for (size_t i = 0; i < adapters.count(); ++i) {
    const xml_item_c& a = *adapters.at(i);
    const char* id = a.attribute_text("P2V_adapter_id");
    if (!id || utl_n::utf8_stricmp(id, s.adapter_id.c_str()) != 0) continue;
    full_system_text(a, "P2V_adapter_mac_address", s.mac_address);
    full_system_text(a, "P2V_adapter_name", s.adapter_name);
    if (const char* dhcp = a.attribute_text("P2V_adapter_use_dhcp"))
      s.use_dhcp = s.use_dhcp2 = utl_n::utf8_stricmp(dhcp, "True") == 0 || std::string(dhcp) == "1";
    full_system_text(a, "P2V_adapter_wins_parimary", s.wins_primary);
    full_system_text(a, "P2V_adapter_wins_secondary", s.wins_secondary);
    s.addresses = full_system_values(a, "P2V_adapter_ip_nodes", "P2V_adapter_ip_value");
    s.subnet_masks = full_system_values(a, "P2V_adapter_subnet_nodes", "P2V_adapter_subnet_value");
    s.gateways = full_system_values(a, "P2V_adapter_getway_nodes", "P2V_adapter_getway_value");
    s.dns_servers = full_system_values(a, "P2V_adapter_dns_nodes", "P2V_adapter_dns_value");
    return;
  }
}

std::string full_system_host_text(scenario_conf_c& conf, uint32_t row, uint64_t host) {
  vkf_value_c v;
  conf.get_host_data(row, host, v);
  return !v.lookup_failed() && v.as_text() ? v.as_text() : "";
}

uint32_t full_system_id(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  return v.lookup_failed() ? 0 : v.as_uint();
}

// The settings of host's switch-over mapping.
std::vector<ip_settings_s> full_system_adapters(zkha_c& core, scenario_conf_c& conf, uint64_t host) {
  network_mapping_list_c mappings;
  std::vector<ip_settings_s> out;
  if (conf.get_hyper_v_vm_network_mapping_list(mappings, true, host))
    core.build_p2v_adapter_settings(conf, mappings, out);
  return out;
}

constexpr const char* full_system_absent = "the full-system controllers are not on this host";

}  // namespace

std::string hyperv_adapter_mac(const std::string& adapter_id) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = adapter_id.find('@', from);
    parts.push_back(adapter_id.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  if (parts.size() != 3) return {};
  for (const std::string& p : parts)
    if (p.empty()) return {};
  const std::string& digits = parts[2];
  std::string mac;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 2 == 0) mac += ':';
    mac += digits[i];
  }
  return mac;
}

void zkha_c::build_p2v_adapter_settings(scenario_conf_c& conf, network_mapping_list_c& entries,
                                        std::vector<ip_settings_s>& out) {
  ZKTR_ENTRY("zkha_c::build_p2v_adapter_settings");
  const bool hyper_v = ha_resource_n::virtual_machine(*this, conf.application());
  for (network_mapping_s* e = entries.first(); e; e = entries.next(e)) {
    // A mapping is in use once it names the replica's network.
    if (e->replica_network_name.empty() && e->replica_network_uuid.empty()) continue;
    ip_settings_s s;
    s.name = e->master_network_name;
    s.network = e->replica_network_name;
    s.adapter_id = e->vm_uuid;
    if (hyper_v) {
      std::string mac = hyperv_adapter_mac(e->vm_uuid);
      if (mac.empty()) mac = hyperv_adapter_mac(e->master_network_name);
      if (!mac.empty()) s.network = s.mac_address = mac;
    }
    s.from_db_tree = e->apply_source_adapter_setting;
    if (s.from_db_tree) {
      full_system_from_tree(conf, s);
    } else {
      s.use_dhcp = s.use_dhcp2 = e->use_dhcp;
      s.wins_primary = e->wins_primary;
      s.wins_secondary = e->wins_secondary;
      s.addresses = e->ips;
      s.subnet_masks = e->subnets;
      s.gateways = e->gateways;
      s.dns_servers = e->dns;
    }
    out.push_back(std::move(s));
  }
}

void zkha_c::get_p2v_vm_switchover_ips(std::unique_ptr<scenario_conf_c> conf, uint64_t host_index,
                                       vkf_string_array_c& out) {
  ZKTR_ENTRY("zkha_c::get_p2v_vm_switchover_ips");
  out.clear();
  if (!conf) return;
  for (const ip_settings_s& s : full_system_adapters(*this, *conf, host_index))
    if (!s.use_dhcp)
      for (const std::string& a : s.addresses) out.add(a.c_str());
}

std::vector<uint32_t> zkha_c::full_system_adapter_ips(scenario_conf_c& conf, uint64_t host_index) {
  vkf_string_array_c texts;
  get_p2v_vm_switchover_ips(std::make_unique<scenario_conf_c>(conf), host_index, texts);
  std::vector<uint32_t> out;
  for (size_t i = 0; i < texts.count(); ++i)
    if (const uint32_t ip = texts.at(i) ? utl_n::string_to_ip(texts.at(i)) : 0; ip != 0) out.push_back(ip);
  return out;
}

bool zkha_c::is_ec2_dns_redirection_delayed(scenario_conf_c& conf, uint64_t host_index) {
  return is_ec2_redirect_dns(conf, host_index);
}

bool zkha_c::is_ec2_redirect_dns(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("zkha_c::is_ec2_redirect_dns");
  using ha_resource_n::scenario_flag;
  if (!ha_resource_n::whole_machine(*this, conf.application()) || scenario_flag(conf, scenario_row::is_p2p) ||
      !scenario_flag(conf, scenario_row::redirect_dns_status))
    return false;
  std::unique_ptr<scenario_conf_c> forward;
  scenario_conf_c* use = &conf;
  if (conf.config_mode() == VKF_MODE_BACKWARD) {
    forward.reset(conf.create_derived_scenario(VKF_MODE_REGULAR, 0));
    if (!forward) return false;
    use = forward.get();
  }
  vkf_value_c type;
  use->get_host_data(host_row::virtual_platform_type, host_index, type);
  return !type.lookup_failed() && type.as_virtual_platform_type() == static_cast<uint32_t>(p2v_platform_s::ec2);
}

bool zkha_c::_start_P2V_switchover_after_fail(scenario_conf_c& conf, std::string* instance,
                                              const uint64_t* host_index) {
  ZKTR_ENTRY("zkha_c::_start_P2V_switchover_after_fail");
  if (ha_resource_n::scenario_flag(conf, scenario_row::is_p2p)) return _p2v_reverse_replication_switchover(conf);
  if (conf.config_mode() != VKF_MODE_BACKWARD) return true;
  const uint64_t failover = conf.get_failover_replica_index();
  const uint64_t target = host_index ? *host_index : failover;
  const uint32_t id = full_system_id(conf, scenario_row::scenario_id);
  const uint64_t notified = target == failover ? 1 : target;
  const std::string host = ha_resource_n::host_name(conf, target);
  if (host.empty() || ha_resource_n::scenario_text(conf, scenario_row::scenario_name).empty()) return false;
  p2v_ha_controllers_i* controllers = _p2v_controllers();
  if (!controllers) {
    // Nothing is started: the switch-over stops here with the reason.
    ZKTR_PRINT(TR_ERROR, "switchover failed: %s\n", full_system_absent);
    notify(id, notified, message_c("ER00400") << full_system_absent);
    return false;
  }
  std::string folder;
  if (!controllers->vm_folder(conf, folder)) return false;
  std::unique_ptr<p2v_ha_controller_i> c =
      controllers->ha_controller(std::to_string(full_system_id(conf, scenario_row::descendant_id)), target, folder,
                                 controllers->platform(conf, target));
  if (!c) {
    ZKTR_PRINT(TR_DEBUG, "build P2V HA controller failed!\n");
    return false;
  }
  p2v_switchover_params_s params;
  params.cpu = full_system_host_text(conf, host_row::cpu_info, target);
  params.memory = full_system_host_text(conf, host_row::memory_info, target);
  params.vm_name = full_system_host_text(conf, host_row::virtual_machine_name, target);
  params.adapters = full_system_adapters(*this, conf, target);
  notify(id, notified, message_c("SR00183") << params.vm_name.c_str());
  // The controller files its own messages where the core files this scenario's.
  const auto [filed_id, filed_host] = filed_as(id, notified);
  c->set_notify_agent(static_cast<uint32_t>(filed_id), filed_host, target == failover ? std::string() : host);
  if (!c->do_switchover(params)) {
    const std::string error = c->last_error();
    ZKTR_PRINT(TR_ERROR, "switchover failed: %s\n", error.c_str());
    notify(id, notified, message_c("ER00400") << error.c_str());
    return false;
  }
  if (instance && controllers->platform(conf, target).type == p2v_platform_s::ec2) *instance = c->current_vm_id();
  return true;
}

bool zkha_c::p2v_vm_answers_after_switchover(scenario_conf_c& conf, uint64_t host_index, bool* ec2,
                                              std::string* vm_id) {
  ZKTR_ENTRY("zkha_c::p2v_vm_answers_after_switchover");
  *ec2 = false;
  vm_id->clear();
  p2v_ha_controllers_i* controllers = _p2v_controllers();
  std::string folder;
  std::unique_ptr<p2v_ha_controller_i> c;
  if (controllers && controllers->vm_folder(conf, folder)) {
    const p2v_platform_s platform = controllers->platform(conf, host_index);
    *ec2 = platform.type == p2v_platform_s::ec2;
    c = controllers->ha_controller(std::to_string(full_system_id(conf, scenario_row::descendant_id)), host_index,
                                   folder, platform);
  }
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "Failed to build p2v HA controller to check VM status after switchover.");
    return false;
  }
  const bool answers = c->check_vm_is_alive_after_switchover();
  if (*ec2) *vm_id = c->current_vm_id();
  return answers;
}

bool zkha_c::_p2v_reverse_replication_switchover(scenario_conf_c& conf) {
  ZKTR_ENTRY("zkha_c::_p2v_reverse_replication_switchover");
  const uint32_t original = full_system_id(conf, scenario_row::original_id);
  p2v_ha_controllers_i* controllers = _p2v_controllers();
  if (!controllers) {
    ZKTR_PRINT(TR_ERROR, "Prepare reverse replication failed: %s\n", full_system_absent);
    notify(original, 1, message_c("ER00400") << full_system_absent);
    return false;
  }
  const uint64_t failover = conf.get_failover_replica_index();
  std::string folder;
  controllers->vm_folder(conf, folder);
  std::unique_ptr<p2v_bmr_restore_controller_i> c =
      controllers->bmr_controller(std::to_string(original),
                                  std::to_string(full_system_id(conf, scenario_row::scenario_id)), failover, folder);
  if (!c || !c->reverse_replication_switchover_prepare(full_system_adapters(*this, conf, failover))) {
    ZKTR_PRINT(TR_DEBUG, "Prepare reverse replication failed.");
    return false;
  }
  return true;
}

bool zkha_c::get_ip_from_ec2_vm(scenario_conf_c& conf, uint64_t host_index, const std::string& instance,
                                uint32_t& out) {
  ZKTR_ENTRY("zkha_c::get_ip_from_ec2_vm");
  const uint64_t host = conf.config_mode() == VKF_MODE_REGULAR ? host_index : 1;
  const std::string provider = full_system_host_text(conf, host_row::cloud_provider, host);
  const std::string account = full_system_host_text(conf, host_row::cloud_account, host);
  const std::string region = full_system_host_text(conf, host_row::cloud_region, host);
  if (account.empty() || region.empty()) return false;
  // Only the first provider of the table, Amazon EC2, is served.
  if (provider != "AmazonEC2" && provider != "0") return false;
  ec2_platform_i* ec2 = _ec2();
  std::unique_ptr<ec2_vm_provider_i> vms = ec2 ? ec2->provider(account, region) : nullptr;
  if (!vms) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the properties of the instance %s, %s\n", instance.c_str(),
               "the EC2 platform is not on this host");
    return false;
  }
  auto* root = new xml_item_c("instances");
  xml_tree_c request(root);
  auto* item = new xml_item_c("instance");
  item->set_attribute("id", instance.c_str());
  if (!xml_tree_attach(item, root)) delete item;
  utl_stream_c text;
  request.save_to_stream(text, false);
  std::string answer, error;
  if (vms->get_instances(text.c_str() ? text.c_str() : "", answer, error) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the properties of the instance %s, %s\n", instance.c_str(), error.c_str());
    return false;
  }
  // The answer is as long as the endpoint makes it: its head is traced, where
  // a whole long one left only the trace's "too long" line.
  constexpr size_t traced_bytes = 1024;
  const int shown = static_cast<int>(std::min(answer.size(), traced_bytes));
  const char* cut = answer.size() > traced_bytes ? "..." : "";
  // The provider writes its document with an XML declaration: read as one,
  // not as an element named "?xml".
  const size_t first = answer.find_first_not_of(" \t\r\n");
  const bool declared = first != std::string::npos && answer.compare(first, 5, "<?xml") == 0;
  xml_tree_c described;
  if (!described.load_from_str(answer.c_str(), declared, true) || !described.root()) {
    ZKTR_PRINT(TR_ERROR, "Fail to load XML data from string %.*s%s\n", shown, answer.data(), cut);
    return false;
  }
  // The endpoint's answer is its own: only the row of the instance asked for
  // gives the address, never whichever row comes first.
  const char* ip = nullptr;
  for (const xml_item_c* c = described.root()->first_child_item(); c && !ip; c = c->next_sibling_item()) {
    const char* id = c->attribute_text("id");
    if (c->name_equals("instance") && id && instance == id) ip = c->attribute_text("ip");
  }
  const uint32_t address = ip ? utl_n::string_to_ip(ip) : 0;
  if (address == 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to find the volume node in XML data: %.*s%s\n", shown, answer.data(), cut);
    return false;
  }
  out = address;
  return true;
}

int32_t zkha_c::redirect_to_ec2_instance(scenario_conf_c& conf, uint64_t host_index, const std::string& instance) {
  ZKTR_ENTRY("zkha_c::redirect_to_ec2_instance");
  uint32_t ip = 0;
  if (!get_ip_from_ec2_vm(conf, host_index, instance, ip) || ip == 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to get ip of the instance %s\n", instance.c_str());
    return 0;
  }
  char text[utl_n::ip_text_size] = "";
  ZKTR_PRINT(TR_DEBUG, "Get the ip %s of the instance %s\n", utl_n::ip_to_string(ip, text), instance.c_str());
  std::unique_ptr<ha_net_resources_i> man = _net_resources(0);
  return man && man->add_net_res(conf, 1, true, 0, &ip) ? 1 : -1;
}
