// A scenario file as a peer sends it, read by the is-alive task: its ids,
// the master's and this host's address and port, the heartbeat and the
// is-alive time-out, and what the A-record check would ask of which DNS
// server. Whatever the file holds, the reading neither fails nor reads a
// value that is not there; no check goes out (the master's state is given).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/ha_task.h"
#include "ha_core/zkha.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"

namespace {

class quiet_core_c : public zkha_c {
 public:
  void _save_state_on_disk(const std::vector<service_entry_s>*) override {}
  void set_task_on_restart(uint32_t, uint64_t, bool) override {}
  bool mark_replication_end(uint32_t) override { return false; }
  bool prepare_switchover(uint32_t, uint64_t) override { return true; }
  bool stop_scenario(uint32_t, uint64_t, bool) override { return false; }
  bool start_scenario(uint32_t, uint32_t, bool) override { return false; }
  bool send_command(uint32_t, z_command_c&, uint64_t) override { return false; }
  bool clear_txf(uint32_t, uint64_t) override { return false; }
};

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

const std::string& work_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/ping_task_conf_fuzz_XXXXXX";
    if (!mkdtemp(d.data())) return std::string();
    plat::set_host_root(d);
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    static generic_conf_builder_c builder;
    if (!builder.configurator()) return std::string();
    static std::string keep = d;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(keep, ignored);
    });
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = work_dir();
  if (dir.empty() || size > 256 * 1024) return 0;
  const std::string path = dir + "/10_1.vkf";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  quiet_core_c core;
  std::unique_ptr<scenario_conf_c> conf = core.get_scenario(10, path.c_str());
  if (!conf) return 0;
  reading_task_c task(core, *conf, conf->get_failover_replica_index(), nullptr);
  task.pass();
  return 0;
}
