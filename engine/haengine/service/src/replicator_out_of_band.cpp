// The program's out-of-band synchronisation of a scenario: the procedure
// takes the scenario's context and this delegate for the router's switches,
// its synchronisation manager and the process's change capture.
#include <memory>

#include "fsmon/fsmon.h"
#include "replication/out_of_band_procedure.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "service/engine_subsystems.h"
#include "service/replicator.h"
#include "router_capture.h"
#include "stats/sync_stats.h"
#include "sync/rep_sync_manager.h"

namespace {

// Answers the out-of-band procedure's questions about one scenario and passes its switches on to
// the replicator, its statistics, thread provider and synchronisation manager. It keeps no state
// of its own: the replicator and the capture are held by the router_capture_c base, so both must
// outlive the delegate. Configuration values are read through with_conf and copied out, and a
// default stands when the callback sets nothing. The factories at the end build the delegate and
// hand it over to the procedure.
class scenario_oob_delegate_c : public oob_delegate_i, router_capture_c {
 public:
  scenario_oob_delegate_c(replicator_c& r, fsmon_c* capture) : router_capture_c(r, capture) {}

  bool stop_requested() override { return _r.is_stop_requested(); }

  bool has_capture() override { return _capture != nullptr; }
  // The base is named explicitly because an unqualified call would find this override again and
  // recurse without end.
  bool add_consistency_bookmark() override { return router_capture_c::add_consistency_bookmark(); }
  std::vector<fsmon_root_dir_s> root_dirs() override { return router_capture_c::root_dirs(); }

  std::string root_display_path(uint64_t root) override {
    std::string path;
    // The text is copied inside the callback, so no pointer into the configuration leaves
    // with_conf. A root without such a path gives an empty string.
    _r.with_conf([&](scenario_conf_c& c) {
      if (const char* p = c.get_root_dir_alt_path(root, 1)) path = p;
    });
    return path;
  }
  bool is_ha() override {
    bool ha = false;
    _r.with_conf([&](scenario_conf_c& c) { ha = c.product() == VKF_PRODUCT_HA; });
    return ha;
  }
  uint64_t failover_replica() override {
    uint64_t index = 0;
    _r.with_conf([&](scenario_conf_c& c) { index = c.get_failover_replica_index(); });
    return index;
  }
  bool is_bmr_restore() override { return _r.is_bmr_restore(); }

  void set_router_out_of_band(bool on) override { _r.stats.set_out_of_band(on); }
  void set_thread_provider_out_of_band(bool on) override {
    // The provider is fetched once and tested; when there is none the switch is dropped silently.
    if (rep_thread_provider_c* p = _r.thread_provider()) p->set_out_of_band(on);
  }
  void save_scenario_list() override { _r._save_scenario_list(); }

  void set_sync_out_of_band(bool on) override {
    if (_r._sync_manager) _r._sync_manager->set_out_of_band(on);
  }
  void mark_sync_as_verification() override {
    if (sync_stats_c* s = _r.stats.get_sync_stats()) s->set_sync_vs_verif(false);
  }
  dir_snapshot_provider_i* dir_snapshot_provider() override {
    // Null stands both for no synchronisation manager and for a manager that has no provider, so
    // the caller must test it.
    return _r._sync_manager ? _r._sync_manager->get_dir_snapshot_provider() : nullptr;
  }
  void set_dir_snapshot_provider(dir_snapshot_provider_i* provider) override {
    if (_r._sync_manager) _r._sync_manager->set_dir_snapshot_provider(provider);
  }
  void start_local_snapshot(bool digests, bool acl_digests, bool streams, bool parent_side, uint64_t kid) override {
    if (_r._sync_manager) _r._sync_manager->start_local_snapshot(digests, acl_digests, streams, parent_side, kid);
  }
  void update_bmr_scenario_spool() override {
    if (_r._sync_manager) _r._sync_manager->update_bmr_scenario_spool();
  }
};

}  // namespace

bool replicator_c::_get_vss_root_dir_path(uint32_t root, std::string* out) {
  // The shared pointer keeps the procedure alive during the call even if the scenario lets go of
  // it meanwhile. With no procedure the result is false and out is left as it was.
  const std::shared_ptr<out_of_band_c> oob = out_of_band_now();
  return oob && oob->get_vss_root_dir_path(root, out);
}

std::unique_ptr<oob_delegate_i> new_scenario_oob_delegate(replicator_c& scenario, fsmon_c* capture) {
  return std::make_unique<scenario_oob_delegate_c>(scenario, capture);
}

out_of_band_c* engine_subsystems_c::new_out_of_band(scenario_context_i& scenario,
                                                    std::unique_ptr<oob_delegate_i> delegate) {
  return with_delegate_c<out_of_band_procedure_c, oob_delegate_i>::make(scenario, std::move(delegate));
}
