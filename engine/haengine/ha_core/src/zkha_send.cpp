#include "ha_core/zkha_send.h"

#include <memory>

#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

bool scenario_flag(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  return !v.lookup_failed() && v.as_bool();
}

uint32_t scenario_id_of(scenario_conf_c& conf) {
  vkf_value_c v;
  conf.get_scenario_data(scenario_row::scenario_id, v);
  return v.lookup_failed() ? 0 : v.as_uint();
}

// The host's data address (else its address) and port; false when either is missing.
bool host_address(scenario_conf_c& conf, uint64_t host, uint32_t& ip, uint16_t& port) {
  ip = conf.get_host_data_ip_address(host);
  vkf_value_c v;
  conf.get_host_data(host_row::port, host, v);
  port = v.lookup_failed() ? 0 : v.as_ushort();
  return ip != 0 && port != 0;
}

}  // namespace

// A sender connects out to an engine it chose: no logon gate of its own.
zkha_send_c::zkha_send_c() : z_sender_c(0, z_connect_data_c::prod_ha, 0) { set_logon_gate(false); }

zkha_send_c::~zkha_send_c() { shutdown(); }

int32_t zkha_send_c::send_command(scenario_conf_c& conf, uint64_t host_index, z_command_c& command, z_c* answer) {
  ZKTR_ENTRY("zkha_send_c::send_command");
  const bool p2p = scenario_flag(conf, scenario_row::is_p2p);
  std::unique_ptr<scenario_conf_c> derived;
  scenario_conf_c* use = &conf;
  if (host_index != 1 && !p2p) {
    if (host_index == 0) {
      ZKTR_PRINT(TR_ERROR, "HA asked to send command %s to non-failover host %d\n",
                 z_command_c::name_by_type(command.get_type()), 0);
      return bad_parameters;
    }
    const uint32_t mode = conf.config_mode() == VKF_MODE_BACKWARD ? VKF_MODE_REGULAR : VKF_MODE_BACKWARD;
    derived.reset(conf.create_derived_scenario(mode, host_index));
    if (!derived) return bad_parameters;
    use = derived.get();
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  if (!host_address(*use, p2p ? host_index : 1, ip, port)) {
    ZKTR_PRINT(TR_ERROR, "No address of host %llu for command %s\n", static_cast<unsigned long long>(host_index),
               z_command_c::name_by_type(command.get_type()));
    return bad_parameters;
  }
  char text[utl_n::ip_text_size] = "";
  ZKTR_PRINT(TR_DEBUG, "Sending HA command to host %s:%d\n", utl_n::ip_to_string(ip, text), static_cast<int>(port));
  return send_command(*use, scenario_id_of(*use), 1, ip, port, command, answer, &host_index);
}

int32_t zkha_send_c::send_command(scenario_conf_c&, uint32_t scenario_id, uint64_t host_index, uint32_t ip,
                                  uint16_t port, z_command_c& command, z_c* answer, const uint64_t*) {
  ZKTR_ENTRY("zkha_send_c::send_command");
  // No proxy road between HA engines yet: the transport's NAT road still applies.
  const int32_t prod = command.get_type() == z_cmd::ha_change_dns_flag ? z_connect_data_c::prod_ha2
                                                                       : z_connect_data_c::prod_ha;
  if (const int32_t rc = _connect(scenario_id, host_index, ip, port, prod); rc != 0) return rc;
  return send_command_sync(command, answer);
}

int32_t zkha_send_c::connect(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("zkha_send_c::connect");
  uint32_t ip = 0;
  uint16_t port = 0;
  if (!host_address(conf, host_index, ip, port)) return bad_parameters;
  return _connect(scenario_id_of(conf), host_index, ip, port, z_connect_data_c::prod_ha);
}

int32_t zkha_send_c::_connect(uint32_t scenario_id, uint64_t host_index, uint32_t ip, uint16_t port, int32_t prod) {
  // One connection per exchange: the previous one ends first.
  if (duplex() && duplex()->is_connected()) duplex()->disconnect();
  z_connect_data_c cd;
  cd.prod = prod;
  cd.cfg_id = scenario_id;
  cd.host_id = host_index;
  // Bounded: a peer whose link is cut drops the connect without a reset, and
  // the system's own end of it comes after minutes, long past an is-alive
  // time-out.
  return z_sender_c::connect(ip, port, cd, nullptr, nullptr, true, true);
}
