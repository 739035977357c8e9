// The values of a received system-state file (a snapshot, its DR information
// or a restore request), as the file message carries them from the master:
// the first byte picks the kind and whether this host is the master or a
// retaining replica, the rest is the values' XML text. Whatever they hold, the
// file is let go exactly once, kept only as the manager's rules allow, and
// only a replica's restore request starts a monitor. Each input gets a manager of its own, so
// nothing carries over from one input to the next.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_host_root.h"
#include "platform/host_root.h"
#include "replication/rep_spool.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_context_double.h"
#include "scenario_services/sys_state_manager.h"
#include "scenario_text.h"
#include "transport/z_file.h"
#include "transport/z_message.h"

namespace {

// Whether the file was let go, and how; twice is a fault.
class watched_file_c : public spool_file_c {
 public:
  watched_file_c(const std::string& path, int* outcome) : spool_file_c(nullptr, path.c_str(), 1), _outcome(outcome) {}
  ~watched_file_c() override {
    if (*_outcome != held) std::abort();
    *_outcome = _file_kept() ? kept : deleted;
  }
  static constexpr int held = 0, kept = 1, deleted = 2;

 private:
  int* _outcome;
};

class scenario_c : public scenario_context_d, public system_state_delegate_i {
 public:
  bool is_running() override { return true; }
  bool out_of_band_sync() override { return false; }
  // Synchronisation never ends here: a restore request only waits.
  bool sync_state(int* type, int* state) override {
    *type = 1;
    *state = 2;
    return true;
  }
  uint32_t current_session() override { return 33; }
};

// Scenario 12: master 1 with replica 2, which retains its snapshots in C:/ss.
struct conf_s {
  conf_s() {
    env.index_tables = &builtin_vkf_index_tables();
    scope = std::make_unique<scenario_conf_env_scope_c>(env);
    const std::string replica =
        "<object label=\"SpecificReplicaProps\" id=\"150\"><data label=\"RetainSystemState\" val=\"True\" "
        "type=\"Bool\"><data label=\"SysStateSpoolDirectory\" val=\"C:/ss\" type=\"DefFullPath\"/></data></object>";
    auto* tree = new mixed_vkf_xml_tree_c();
    if (!tree->load_from_text(router_test::scenario(router_test::node(1, router_test::node(2, replica))).c_str()))
      std::abort();
    conf = std::make_unique<scenario_conf_c>(tree);
    conf->_build_host_tree(nullptr);
  }
  scenario_conf_env_s env;
  std::unique_ptr<scenario_conf_env_scope_c> scope;
  std::unique_ptr<scenario_conf_c> conf;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("sys_state_values_fuzz");
  static conf_s* conf = new conf_s();
  (void)root;
  if (size < 1 || size > 65536) return 0;
  rep_sys_state_thread_c::tick_ms = 1;
  static const int32_t kinds[] = {zft_system_state, zft_sys_state_rest, zft_dr_info};
  const int32_t kind = kinds[(data[0] & 0x7f) % 3];
  const uint64_t host = data[0] & 0x80 ? 1 : 2;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  z_data_c values;
  if (!values.load_from_str(text.c_str())) return 0;

  scenario_c scenario;
  scenario.host = host;
  rep_system_state_manager_c manager(scenario, scenario, conf->conf.get(), nullptr, nullptr);
  manager.start_system_state_protect();
  rep_sys_state_thread_c* const before = manager.monitor();
  int outcome = watched_file_c::held;
  manager.on_received_file(kind, &values, new watched_file_c("C:/ss/12_260101000000.0." + std::to_string(kind), &outcome));
  if (outcome == watched_file_c::held) std::abort();
  const bool restore_waits = manager.monitor() != before;
  // Only a replica's restore request starts a monitor, and the file it restores from stays.
  if (restore_waits && (host == 1 || kind != zft_sys_state_rest || outcome != watched_file_c::kept)) std::abort();
  if (outcome == watched_file_c::kept && kind == zft_sys_state_rest && !restore_waits) std::abort();
  // Nothing is kept by a host that retains nothing.
  if (outcome == watched_file_c::kept && kind != zft_sys_state_rest && !manager.snapshots()) std::abort();
  manager._stop_system_state_protect();
  return 0;
}
