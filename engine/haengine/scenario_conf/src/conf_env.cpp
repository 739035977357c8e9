#include "scenario_conf/conf_env.h"

namespace {
std::atomic<scenario_conf_env_s*> installed{nullptr};
}  // namespace

scenario_conf_env_s& scenario_conf_env() {
  static scenario_conf_env_s process_own;
  scenario_conf_env_s* env = installed.load();
  return env ? *env : process_own;
}

scenario_conf_env_scope_c::scenario_conf_env_scope_c(scenario_conf_env_s& env)
    : _previous(installed.exchange(&env)) {}
scenario_conf_env_scope_c::~scenario_conf_env_scope_c() { installed.store(_previous); }
