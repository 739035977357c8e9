// The values of "OOBSyncFinished" and of an out-of-band "Run" as a master and
// a replica read them from a peer or the management side: whatever they hold,
// a master asks only for a verification or a block synchronisation of its own
// tree, ignores its own end broadcast, and a replica only leaves its mode.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "replication/out_of_band_procedure.h"
#include "scenario_context_double.h"
#include "sync/dir_snapshot_provider.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"

namespace {

// Stands in for both the scenario context and the delegate of the procedure under test. It starts
// no real work: it counts the commands sent and records the mode switches, which the entry point
// checks afterwards.
class host_c : public scenario_context_d, public oob_delegate_i {
 public:
  host_c() : scenario_context_d(7, 1) { spool = "/nonexistent/spool"; }
  uint64_t host_index() const override { return index; }
  void notify(const char*, const std::vector<std::string>&) override {}
  // Aborts on a command outside the three accepted types. A synchronize must have route 'P', and
  // with IsSync set its Type must be 1: Type 3 passes with IsSync false and aborts with it true.
  void send_command(z_command_c& command) override {
    ++sent;
    if (command.get_type() == z_cmd::synchronize) {
      unsigned type = 0;
      bool is_sync = false;
      command.data()->get_generic_value("Type", type);
      command.data()->get_generic_value("IsSync", is_sync);
      if (command.route() != 'P' || (is_sync && type != 1)) std::abort();
      ++synchronizes;
    } else if (command.get_type() != z_cmd::oob_sync_finished && command.get_type() != z_cmd::start_is_alive) {
      std::abort();
    }
  }
  bool stop_requested() override { return true; }
  bool has_capture() override { return false; }
  bool add_consistency_bookmark() override { return false; }
  std::vector<fsmon_root_dir_s> root_dirs() override { return {}; }
  std::string root_display_path(uint64_t) override { return {}; }
  bool is_ha() override { return true; }
  uint64_t failover_replica() override { return 2; }
  bool is_bmr_restore() override { return false; }
  void set_router_out_of_band(bool on) override { router = on; }
  void set_thread_provider_out_of_band(bool on) override { thread = on; }
  void save_scenario_list() override {}
  void set_sync_out_of_band(bool on) override { sync = on; }
  void mark_sync_as_verification() override {}
  dir_snapshot_provider_i* dir_snapshot_provider() override { return provider; }
  void set_dir_snapshot_provider(dir_snapshot_provider_i* p) override { provider = p; }
  void start_local_snapshot(bool, bool, bool, bool, uint64_t) override {}
  void update_bmr_scenario_spool() override {}

  uint64_t index = 1;
  int sent = 0, synchronizes = 0;
  // These start as true so that the replica check can tell that sync_end switched them off;
  // starting at false, they would pass even if it did nothing.
  bool router = true, thread = true, sync = true;
  dir_snapshot_provider_i* provider = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  z_command_c command(z_cmd::oob_sync_finished, 'P', 0);
  if (!command.data()->load_from_str(text.c_str())) return 0;
  bool out_of_band = false, answer = false;
  command.data()->get_generic_value("out_of_band_sync", out_of_band);
  command.data()->get_generic_value("Answer", answer);
  // The answer mark is taken from the input's own "Answer" value, so one text can drive both the
  // request and the answer path.
  command.set_answer(answer);
  {
    host_c master;
    // The host is passed as context and as delegate. It is declared first, so it outlives the
    // procedure.
    out_of_band_procedure_c oob(master, master);
    oob.sync_end(true, command);
    // The master's own end broadcast and answers start nothing.
    if ((out_of_band || answer) && master.sent) std::abort();
    // For a plain request, sent may exceed one, since the other accepted types count there too,
    // but at most one may be a synchronize.
    if (master.synchronizes > 1) std::abort();
    if (oob.holds_snapshots()) std::abort();
  }
  {
    host_c replica;
    // Index 2 equals what failover_replica() returns; the master keeps index 1.
    replica.index = 2;
    out_of_band_procedure_c oob(replica, replica);
    if (!oob.sync_begin(false) || !replica.thread) std::abort();
    oob.sync_end(false, command);
    // Unlike the master, the replica may send nothing whatever the flags say, and all three
    // switches must be off.
    if (replica.sent || replica.router || replica.thread || replica.sync) std::abort();
  }
  return 0;
}
