// The pair's witnesses ("HAWitness" in haengine.cfg: one or more
// "address:port" of ha_witness programs, blank-separated): the master keeps
// a lease with them, renewed every heartbeat, and stops serving when a
// majority has not renewed it for the is-alive time-out less a heartbeat;
// its replica takes over only when a majority grants it the lease, which a
// witness does once the master has not renewed it for the whole time-out.
// So the old master has given its clients up before the new one takes them.
// Without the setting a replica decides alone.
//
//   if (!witness_n::configured().empty() && !witness_n::ask(conf, pair, holder, witness_lease_n::take_over, ms, &why))
//     ...;   // no takeover now; asked again next heartbeat
//   witness_lease_keeper_c keeper(core, conf, scenario_id);   // on the master, while its direction runs
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class scenario_conf_c;
class zkha_c;

namespace witness_n {

struct host_s {
  uint32_t ip = 0;
  uint16_t port = 0;
  std::string text;  // as configured
};

// The configured witnesses (read once with the configuration); a malformed
// entry is traced and left out.
std::vector<host_s> configured();
// This host's name for the witnesses: its address in the scenario.
std::string holder(scenario_conf_c& conf, uint64_t host_index);
// Asks every witness (each exchange bounded by the heartbeat); true when
// more than half answered Result True. *why: what the others said.
bool ask(scenario_conf_c& conf, uint32_t pair, uint64_t host_index, uint32_t ask, int64_t lease_ms,
         std::string* why, bool* held_elsewhere = nullptr);
// The same for a holder and heartbeat read before (no configuration read).
bool ask(const std::string& holder, uint32_t pair, uint64_t host_index, uint32_t ask, int64_t lease_ms,
         int64_t heartbeat_s, std::string* why, bool* held_elsewhere = nullptr);

}  // namespace witness_n

// The master's renewals, on a thread of their own (never the pair's task
// queue, whose tasks may run for longer than a lease), from its run to its
// stop; once the lease lapses it releases the scenario's network resources,
// stops its services and the scenario, and ends.
class witness_lease_keeper_c {
 public:
  witness_lease_keeper_c(zkha_c& core, scenario_conf_c& conf, uint32_t scenario_id, uint32_t pair);
  // Stops the renewals; a direction stopped by its own choice gives the lease
  // back, so that the next master need not wait for it to lapse. Safe from
  // the keeper's own thread (its stop of the scenario comes back here).
  ~witness_lease_keeper_c();
  // Its end gives nothing back (another keeper of the same direction renews on).
  void leave_lease();
  witness_lease_keeper_c(const witness_lease_keeper_c&) = delete;
  witness_lease_keeper_c& operator=(const witness_lease_keeper_c&) = delete;

  struct state_s;

 private:
  std::shared_ptr<state_s> _state;
  std::thread _thread;
};
