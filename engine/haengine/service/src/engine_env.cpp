#include "service/engine_env.h"

#include "service/cloud_account_mng.h"

namespace {
std::atomic<engine_env_c*> installed{nullptr};
}  // namespace

engine_env_c& engine_env() {
  static engine_env_c process_own;
  engine_env_c* env = installed.load();
  return env ? *env : process_own;
}

engine_env_scope_c::engine_env_scope_c(engine_env_c& env)
    : _previous(installed.exchange(&env)), _conf(env), _transport(env) {}

engine_env_scope_c::~engine_env_scope_c() { installed.store(_previous); }

cloud_account_mng_c* cloud_account_mng_c::get_instance() { return engine_env().cloud_accounts.load(); }
