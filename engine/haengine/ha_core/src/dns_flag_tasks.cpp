// The check of a scenario's network resources and the DNS-registration task
// a running scenario posts on its host.
#include <strings.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/ha_task.h"
#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

uint32_t dns_flag_number(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  return conf.get_scenario_data(row, v).as_uint();
}

bool dns_flag_cfg_bool(const char* key) {
  cfg_value_c* v = cfg_find_value(key, nullptr);
  return v && v->as_bool();
}

}  // namespace

// ===== the check

task_check_net_res_c::task_check_net_res_c(zkha_c& core, scenario_conf_c& conf, uint64_t host_index, int32_t mode)
    : ha_host_task_c(core, dns_flag_number(conf, scenario_row::scenario_id), host_index),
      _conf(&conf),
      _mode(mode) {}
task_check_net_res_c::~task_check_net_res_c() = default;

bool task_check_net_res_c::_work() {
  ZKTR_ENTRY("task_check_net_res_c::_call");
  if (!_conf) return _absent(get_task_name());
  std::unique_ptr<ha_net_resources_i> man = _core._net_resources(0);
  std::string error;
  const bool present = man && man->is_resource_present(*_conf, _host_index, error, _mode != 0, &_reason);
  if (!present && !error.empty()) _core.notify(_scenario_id, _host_index, message_c("ER00329") << error.c_str());
  return present;
}

// ===== the DNS registration

int32_t task_modify_DNS_flag_c::action_for(bool redirect_dns, bool switch_name, bool move_ip, bool o, bool backward) {
  if (redirect_dns) return o ? (backward && switch_name ? set_flag : clear_flag) : leave_flag;
  if (switch_name) return move_ip ? clear_flag : set_flag;
  if (move_ip) return o ? clear_flag : leave_flag;
  return leave_flag;
}

task_modify_DNS_flag_c::task_modify_DNS_flag_c(zkha_c& core, scenario_conf_c& conf, uint64_t host_index)
    : ha_host_task_c(core, dns_flag_number(conf, scenario_row::scenario_id), host_index),
      _conf(std::make_unique<scenario_conf_c>(conf)) {
  utl_stream_c ip;
  const char* address = conf.get_host_data_ip(host_index, ip);
  std::string host_address = address ? address : "";
  if (host_address.size() > 31) host_address.clear();
  const bool backward = conf.config_mode() == VKF_MODE_BACKWARD;
  const bool ha_backward = conf.product() == VKF_PRODUCT_HA && backward;
  const bool master = strcasecmp(conf.host_text(host_row::role, host_index).c_str(), "Master") == 0;
  const bool o = master ? !ha_backward : ha_backward;
  const bool redirect = conf.scenario_flag(scenario_row::redirect_dns_status);
  _action = action_for(redirect, conf.scenario_flag(scenario_row::switch_comp_name_status),
                       conf.scenario_flag(scenario_row::trafic_redirection_move_ip), o, backward);
  _ttl = dns_flag_number(conf, scenario_row::redirect_dns_dns_ttl);
  std::string record, key_file;
  if (o && redirect) {
    vkf_value_c v;
    if (const vkf_string_array_c* list = conf.get_scenario_data(scenario_row::redirect_dns_dns_server_ips, v).string_array())
      for (uint64_t i = 0; i < list->count(); ++i)
        if (list->at(i)) _numbers.push_back(utl_n::string_to_ip(list->at(i)));
    record = conf.scenario_text(scenario_row::switchover_master_fq_name);
    key_file = conf.scenario_text(scenario_row::redirect_dns_dns_key_filename);
  }
  _texts = {host_address, record, key_file};
}
task_modify_DNS_flag_c::task_modify_DNS_flag_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index)
    : ha_host_task_c(core, scenario_id, host_index) {}
task_modify_DNS_flag_c::~task_modify_DNS_flag_c() = default;

bool task_modify_DNS_flag_c::read_flag_answer(z_command_c& answer, std::string& why) {
  bool result = false;
  if (answer.data()->get_generic_value("Result", result) && result) return true;
  utl_stream_c message;
  if (answer.data()->get_generic_value("Message", message) && message.is_not_empty())
    why = message.c_str();
  else
    why = message_c("EG00346").text();
  return false;
}

bool task_modify_DNS_flag_c::_work() {
  ZKTR_ENTRY("task_modify_DNS_flag_c::_call");
  if (!_conf) return _absent(get_task_name());
  ZKTR_PRINT(TR_NOTE, "current flag is %d\n", _action);
  if (dns_flag_cfg_bool("AlwaysKeepDDNSFlag")) _action = leave_flag;
  else if (_action == clear_flag && dns_flag_cfg_bool("KeepDDNSFlag")) _action = leave_flag;
  ZKTR_PRINT(TR_NOTE, "new flag is %d\n", _action);
  bool result = true;
  if (_action == leave_flag) return result;
  std::unique_ptr<ha_net_resources_i> man = _core._net_resources(0);
  std::string error;
  result = man && man->set_DNS_flag(_scenario_id, _host_index, _action == set_flag, error, _texts[0].c_str());
  if (!result) _core.notify(_scenario_id, _host_index, message_c("ER00330") << error.c_str());
  if (_core._is_cluster_node()) _tell_cluster_nodes();
  if (!_update_ttls()) result = false;
  return result;
}

void task_modify_DNS_flag_c::_tell_cluster_nodes() {
  // The nodes' list comes from the cluster facade, which this program has not got.
  _core.notify(_scenario_id, _host_index, message_c("ER00331"));
}

bool task_modify_DNS_flag_c::_update_ttls() {
  ZKTR_ENTRY("task_modify_DNS_flag_c::_update_ttls");
  if (_numbers.empty()) return true;
  std::unique_ptr<scenario_conf_c> running = _core.get_scenario(_scenario_id);
  if (!running) return false;
  std::string user;
  // The plain password lives only in this buffer, wiped before it goes.
  char password[1024] = {};
  bool credentials = false;
  if (running->scenario_flag(scenario_row::is_p2p)) {
    user = running->scenario_text(scenario_row::redirect_dns_domain_admin_name);
    const std::string stored = running->scenario_text(scenario_row::redirect_dns_domain_admin_password);
    size_t length = sizeof password - 1;
    // A password that does not decrypt whole is not sent at all.
    if (!stored.empty() && utl_stream_c(stored.c_str(), stored.size()).decrypt_from_base64_into(password, &length)) {
      password[length] = 0;
      credentials = true;
    } else {
      ZKTR_PRINT(TR_ERROR, "Fail to decrypt the password in proxy node\n");
    }
  }
  std::unique_ptr<ha_net_resources_i> man = _core._net_resources(0);
  const std::string& record = _texts[1];
  const char* key_file = _texts[2].empty() ? nullptr : _texts[2].c_str();
  bool result = true;
  for (uint32_t server : _numbers) {
    char text[utl_n::ip_text_size];
    const char* dotted = utl_n::ip_to_string(server, text);
    bool done = false;
    for (int attempt = 1; attempt <= 3 && !done; ++attempt) {
      ZKTR_PRINT(TR_DEBUG, "Update TTL %u of %s on DNS server %s, try %d\n", _ttl, record.c_str(), dotted, attempt);
      std::string error;
      done = man && man->update_ttl(dotted, record.c_str(), key_file, error, _ttl,
                                    credentials ? user.c_str() : nullptr, credentials ? password : nullptr);
    }
    if (!done) {
      _core.notify(_scenario_id, _host_index, message_c("WR03115") << record.c_str() << dotted);
      result = false;
    }
    _core.schedule_dns_scavenging_task(_scenario_id, _host_index, dotted, record.c_str());
  }
  volatile char* p = password;
  for (size_t i = 0; i < sizeof password; ++i) p[i] = 0;
  return result;
}
