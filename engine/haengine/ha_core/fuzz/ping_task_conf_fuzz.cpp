// A scenario file as a peer sends it, read by the is-alive task: its ids,
// the master's and this host's address and port, the heartbeat and the
// is-alive time-out, and what the A-record check would ask of which DNS
// server. Whatever the file holds, the reading neither fails nor reads a
// value that is not there; no check goes out (the master's state is given).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ha_core/ha_task.h"
#include "ha_core/zkha.h"
#include "quiet_core.h"
#include "scenario_input.h"

namespace {

// One pass whose check finds the master well, on a host that is not isolated.
class reading_task_c : public task_ping_master_c {
 public:
  using task_ping_master_c::task_ping_master_c;
  bool pass() { return _work(); }

 protected:
  int32_t _is_alive(std::string&) override {
    a_record_s r;
    if (_master_a_record(r) && (r.server.empty() || r.address.empty())) std::abort();
    return zkha_c::master_ok;
  }
  bool _is_host_isolated() override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quiet_core_c core;
  std::unique_ptr<scenario_conf_c> conf = load_scenario_input(core, data, size);
  if (!conf) return 0;
  reading_task_c task(core, *conf, conf->get_failover_replica_index(), nullptr);
  task.pass();
  return 0;
}
