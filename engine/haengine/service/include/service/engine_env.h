// The engine's environment: every unit the program is wired from that is not
// a scenario object, in one object. main builds it and hands it to
// vq_main_n::main, which installs it for the run; the units a part of the
// program does not carry yet stay absent (null), and each caller fails or
// traces with its own message when its member is absent. Tests install their
// own with doubles.
//
// The configuration, the transport, the virtual platforms and the change capture
// take their parts (scenario_conf_env_s, transport_env_s, virtual_platform_env_s,
// fsmon_env_s) from their own headers, so they stay free of the service;
// installing this environment installs its parts too. Everybody reads a part
// through its own accessor (scenario_conf_env(), transport_env()).
//
//   engine_env_c env;
//   env.repository_factory = [] { return new replicators_repository_c; };
//   engine_env_scope_c installed(env);
//   if (ms_cluster_c* cluster = engine_env().cluster) ...
#pragma once
#include <atomic>

#include "fsmon/fsmon_env.h"
#include "scenario_conf/conf_env.h"
#include "transport/transport_env.h"
#include "virtual_platform/virtual_platform_factory.h"

class cloud_accounts_i;
class ec2_platform_i;
class ha_scenario_updater_c;
class installed_services_c;
class management_c;
class moss_farm_info_manager_c;
class ms_cluster_c;
class p2v_sync_hooks_i;
class net_info_printer_c;
class replicators_repository_c;
class ha_module_i;
class runtime_update_handler_c;
class scenario_subsystems_c;
class bookmark_subsystems_c;
class vds_service_c;
namespace rep_comm_exec_n {
class executor_subsystems_c;
}

class engine_env_c : public scenario_conf_env_s,
                     public transport_env_s,
                     public virtual_platform_env_s,
                     public fsmon_env_s {
 public:
  // ----- set by main before the run (none owned here)
  // The HA module that start-up initialises (ha_core/ha_module.h), which
  // sets ha_updater; and the units of the program's later parts (
  // replication/cloud_accounts.h, vds_service.h, ms_cluster/ms_cluster.h,
  // net_info_printer.h, application_services/installed_services.h).
  std::atomic<ha_module_i*> ha_module{nullptr};
  std::atomic<ha_scenario_updater_c*> ha_updater{nullptr};
  std::atomic<cloud_accounts_i*> cloud_accounts{nullptr};
  // The HA core's EC2 look-ups over those accounts (ha_core/full_system.h).
  std::atomic<ec2_platform_i*> ec2_platform{nullptr};
  std::atomic<vds_service_c*> vds{nullptr};
  std::atomic<ms_cluster_c*> cluster{nullptr};
  std::atomic<net_info_printer_c*> net_info{nullptr};
  std::atomic<installed_services_c*> installed_services{nullptr};
  // The SharePoint farm information the configuration replication keeps and
  // the application services read (application_discovery/moss_farm_info.h).
  std::atomic<moss_farm_info_manager_c*> sharepoint_farm_info{nullptr};
  // What a running scenario calls outside the scenario runtime (scenario_subsystems.h).
  std::atomic<scenario_subsystems_c*> subsystems{nullptr};
  // Snapshots and writers of consistency bookmarks (snapshot_subsystems.h).
  std::atomic<bookmark_subsystems_c*> bookmarks{nullptr};
  // Carries out commands 103 and 104 (replicator.h); absent: not available.
  std::atomic<runtime_update_handler_c*> runtime_update{nullptr};
  // The receivers of management connections and the executor of general
  // commands (management.h); absent: those connections are refused.
  std::atomic<management_c*> management{nullptr};
  // What the general-command handlers call in later parts (executor/exec_subsystems.h);
  // absent: each handler takes its own failure road.
  std::atomic<rep_comm_exec_n::executor_subsystems_c*> executor_subsystems{nullptr};
  // The full-system controller as the synchronisation driver asks it
  // (sync/p2v_sync_hooks.h); absent: each hook fails as not available.
  std::atomic<p2v_sync_hooks_i*> p2v_sync_hooks{nullptr};
  // Makes the scenario repository at start-up; absent: no scenarios are restored.
  using repository_factory_t = replicators_repository_c* (*)();
  std::atomic<repository_factory_t> repository_factory{nullptr};

  // ----- set by the run
  // The running scenario repository, while it exists: the one registry of
  // scenario objects. The NAT manager (transport_env_s) is the engine's one
  // once the listening side is set up.
  std::atomic<replicators_repository_c*> repository{nullptr};
};

// The installed environment, else the process's own one (everything absent).
engine_env_c& engine_env();

// Installs env, with its parts, for its lifetime, then puts back what was
// installed. Installed before the threads that read it start, removed after
// they ended.
class engine_env_scope_c {
 public:
  explicit engine_env_scope_c(engine_env_c& env);
  ~engine_env_scope_c();
  engine_env_scope_c(const engine_env_scope_c&) = delete;
  engine_env_scope_c& operator=(const engine_env_scope_c&) = delete;

 private:
  installed_scope_ct<engine_env_c> _engine;
  scenario_conf_env_scope_c _conf;
  transport_env_scope_c _transport;
  virtual_platform_env_scope_c _platforms;
  fsmon_env_scope_c _capture;
};
