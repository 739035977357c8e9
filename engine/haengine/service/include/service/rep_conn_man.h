// The engine's listening side: the port, the connection manager, the accept
// loop and the process-exiting flag. The manager admits a peer (cluster
// check, "PermittedIP") and hands it to the receiver its connect data's
// "Prod" names: general and loose management (0, 8, the environment's
// management), a scenario (1, 7, through the scenario receivers it is given),
// NAT (9, the environment's NAT manager); kinds whose receivers this engine
// lacks are refused with a reason in "Resp". An engine kind is taken only
// from a peer that proved it belongs to the deployment, and a scenario
// connection only from a host of that scenario, and for a scenario this host
// does not have only within the bounds on such scenarios (the repository's).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/z_connection_manager.h"
#include "transport/z_receiver.h"

class z_command_c;
class z_connect_data_c;
class zknet_duplex_c;

namespace rep_conn_man_n {

// What the connection manager needs of the scenario repository.
class scenario_receivers_c {
 public:
  virtual ~scenario_receivers_c() = default;
  // The receiver of the scenario object for (scenario id, host index), found
  // or created; null when there is none. It belongs to its scenario.
  virtual z_receiver_c* get_receiver(uint32_t scenario_id, uint64_t host_index) = 0;
  // The same for a scenario connection from address (dotted): a new object
  // only within the bounds on those not configured yet; null beyond, with
  // the reason in refusal.
  virtual z_receiver_c* get_receiver_for_peer(uint32_t scenario_id, uint64_t host_index, const char* address,
                                              std::string& refusal) {
    return get_receiver(scenario_id, host_index);
  }
  // A scenario connection's handshake ended before it was attached to receiver.
  virtual void not_attached(zknet_duplex_c* receiver) {}
  // The receiver only when this host has the scenario object already: nothing is made.
  virtual z_receiver_c* find_receiver(uint32_t scenario_id, uint64_t host_index) {
    return get_receiver(scenario_id, host_index);
  }
  // Whether a peer at address (dotted), claiming to be host from (0: it names
  // none), is a host of the scenario: true while this host knows nothing of
  // the scenario's hosts yet (it is being given the scenario).
  virtual bool is_scenario_peer(uint32_t scenario_id, uint64_t host_index, uint64_t from, const char* address) {
    return true;
  }
  // Whether the address (dotted) is a host ("IP" or "Data_IP") of the
  // scenario as this host's scenario objects hold it; false when none does.
  virtual bool is_scenario_host(uint32_t scenario_id, const char* address) { return false; }
  // Commands 103 and 104 arriving on a management connection, with their answer.
  virtual bool on_runtime_update_command(z_command_c& command, z_command_c** answer) = 0;
  // False while there are no scenarios to reach: scenario peers are refused.
  virtual bool available() { return true; }
};

// An answer to the command, to be filled by the caller; the caller owns it.
z_command_c* make_answer(const z_command_c& command);

class rep_conn_man_c : public z_connection_manager_c {
 public:
  // Reads "PermittedIP" (valid IPv4 texts; others traced and skipped).
  // scenarios: how scenario peers reach their scenario (null: refused).
  explicit rep_conn_man_c(scenario_receivers_c* scenarios = nullptr);
  ~rep_conn_man_c() override;
  z_receiver_c* _on_new_connection(uint32_t remote_ip, uint32_t local_ip, uint16_t remote_port,
                                   z_connect_data_c& connect_data, bool* start_receiving) override;
  void _on_receiver_not_attached(zknet_duplex_c* receiver) override;
  // Unconfigured: every address. Configured: an exact match of the dotted
  // text; a key whose values were all invalid admits nobody.
  bool _is_ip_permitted(const char* address) const;
  const std::vector<std::string>& permitted() const { return _permitted; }

  uint64_t split_brain_index() const;

 private:
  z_receiver_c* _scenario_receiver(const char* peer, z_connect_data_c& cd);
  // The scenario's receiver for the peer, or null with "Resp" saying why.
  z_receiver_c* _bounded_receiver(scenario_receivers_c& s, const char* peer, z_connect_data_c& cd);
  // True (and "Resp" says why) when the peer is no host of the scenario it names.
  bool _scenario_peer_refused(scenario_receivers_c& s, const char* peer, z_connect_data_c& cd);
  // The scenario receivers, or null when none are available now.
  scenario_receivers_c* _available_scenarios() const;

  scenario_receivers_c* const _scenarios;

  std::vector<std::string> _permitted;
  bool _configured = false;
  mutable std::mutex _sbp_lock;
  uint64_t _sbp_index = 0;
};

// True when the engine may listen on port (it is free) and the NAT manager is
// set up; scenario peers reach scenarios through scenarios.
bool init(uint16_t port, scenario_receivers_c* scenarios);
// Listens and accepts until interrupted: true then, false when listening failed.
// on_listening is called once the port listens.
bool start_accept(void (*on_listening)(uint16_t port) = nullptr);
// Marks the process as exiting and ends the accept loop; false with nothing to interrupt.
bool interrupt_accept();
// Ends the listening side that init set up (its accept loop has returned): the
// connection manager and the NAT manager are freed and the exiting and
// NAT-stopped flags cleared, so the next init starts afresh. For a process that
// runs independent jobs one after another (a test program).
void release();

uint16_t port();
bool is_process_exiting();
bool is_nat_stopped();
rep_conn_man_c* manager();

}  // namespace rep_conn_man_n
