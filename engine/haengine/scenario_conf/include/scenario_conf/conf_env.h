// What the scenario configuration takes from the program that runs it: the
// definition's index tables, the generic configurator every scenario is read
// against and the runner of the scenarios' periodic tasks. It is the
// configuration's part of the engine's environment (service/engine_env.h),
// which installs it; a tool or a test that reads scenarios alone installs its
// own. Members are not owned and absent (null) until set.
//
//   scenario_conf_env_s env;
//   env.index_tables = &builtin_vkf_index_tables();
//   scenario_conf_env_scope_c scope(env);
#pragma once
#include <atomic>

#include "utl/installed.h"

class generic_conf_c;
class vkf_index_tables_c;
class week_scheduler_runner_c;

struct scenario_conf_env_s {
  // The provider outlives every scenario.
  std::atomic<const vkf_index_tables_c*> index_tables{nullptr};
  // Set by generic_conf_builder_c once it is filled, cleared when it goes.
  std::atomic<generic_conf_c*> generic{nullptr};
  // "RepPeriodicTasksRunner": fires the scenario-level schedules (registry
  // synchronisation, reports, database bookmarks). The program's lives from
  // its start until every scenario is gone.
  std::atomic<week_scheduler_runner_c*> periodic_tasks{nullptr};
};

// The installed environment's part, else the process's own one.
scenario_conf_env_s& scenario_conf_env();

// Installs env for its lifetime and then puts back what was installed.
using scenario_conf_env_scope_c = installed_scope_ct<scenario_conf_env_s>;
