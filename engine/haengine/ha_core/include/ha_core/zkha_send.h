// The sender of HA commands: one exchange with the peer engine of an HA
// scenario over the engines' TLS channel with the deployment proof (the
// transport runs both for the HA kinds of connection). Made on the stack
// around one exchange; its connection ends with it.
//
//   zkha_send_c sender;
//   z_command_c is_alive(z_cmd::ha_is_alive, 'P', 1), answer;
//   int32_t rc = sender.send_command(conf, 1, is_alive, &answer);   // 0, the transport's code, or 5
#pragma once
#include <cstdint>

#include "transport/z_receiver.h"

class scenario_conf_c;
class z_c;
class z_command_c;

class zkha_send_c : public z_sender_c {
 public:
  // The transport's code for parameters that address no host.
  static constexpr int32_t bad_parameters = 5;

  zkha_send_c();
  ~zkha_send_c() override;

  // To host 1 of the scenario (any host of a P2P one); host 0, or another
  // host without "IsP2P" that derives no scenario: 5 and no connection.
  int32_t send_command(scenario_conf_c& conf, uint64_t host_index, z_command_c& command, z_c* answer);
  // To the address: connect data "Prod" 2 (5 for HAChangeDNSFlag), "CfgId"
  // scenario_id, "HstId" host_index. for_host (may be null) names the host
  // the exchange is for.
  int32_t send_command(scenario_conf_c& conf, uint32_t scenario_id, uint64_t host_index, uint32_t ip, uint16_t port,
                       z_command_c& command, z_c* answer, const uint64_t* for_host);
  // Opens the connection to that host of the scenario only ("Prod" 2).
  int32_t connect(scenario_conf_c& conf, uint64_t host_index);
  // A connection of that kind to the address, then send_command_sync.
  int32_t connect_as(int32_t prod, uint32_t scenario_id, uint64_t host_index, uint32_t ip, uint16_t port) {
    return _connect(scenario_id, host_index, ip, port, prod);
  }

 private:
  int32_t _connect(uint32_t scenario_id, uint64_t host_index, uint32_t ip, uint16_t port, int32_t prod);
};
