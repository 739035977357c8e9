// The program's provider of the subsystems a running scenario calls (see
// scenario_subsystems.h): change capture, whose monitor is made and
// initialised on first use and lives until the provider goes, and
// synchronisation, each master scenario's journal receiver, and the HA core;
// the others are absent.
//
//   engine_subsystems_c subsystems;
//   env.subsystems = &subsystems;
#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "service/scenario_subsystems.h"

class engine_subsystems_c : public scenario_subsystems_c {
 public:
  engine_subsystems_c();
  ~engine_subsystems_c() override;
  engine_subsystems_c(const engine_subsystems_c&) = delete;
  engine_subsystems_c& operator=(const engine_subsystems_c&) = delete;

  // Null when the monitor cannot be initialised; the next call tries again.
  fsmon_c* fsmon() override;
  // The receiver on the "RepFsmon" pool, over the scenario's context and this
  // provider's monitor (null without one); no assessment report exists on
  // this host.
  journal_receiver_i* new_journal_receiver(scenario_context_i& scenario, journal_marks_i& marks) override;
  // The engine HA module, once start-up has made it (ha_core/ha_module.h).
  zkha_c* zkha() override;
  // The application service records of this host's scenarios.
  rep_db_mng_n::service_layer_c* db_services() override;
  // A master's cycles over the scenario's context and its delegate (replicator_scheduled.cpp).
  scheduled_replication_c* new_scheduled_replication(scenario_context_i& scenario,
                                                     std::unique_ptr<scheduled_delegate_i> delegate) override;
  // The out-of-band procedure over the scenario's context and its delegate (replicator_out_of_band.cpp).
  out_of_band_c* new_out_of_band(scenario_context_i& scenario, std::unique_ptr<oob_delegate_i> delegate) override;

 private:
  std::mutex _lock;
  std::atomic<fsmon_c*> _monitor{nullptr};
  std::unique_ptr<fsmon_c> _owned;
  std::unique_ptr<rep_db_mng_n::service_layer_c> _db_services;
};

// The program's receiver over a monitor the caller keeps (a provider whose
// monitor is not this one's, as the test program's doubles are).
journal_receiver_i* new_engine_journal_receiver(scenario_context_i& scenario, journal_marks_i& marks, fsmon_c& monitor);
