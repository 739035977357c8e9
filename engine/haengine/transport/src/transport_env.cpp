#include "transport/transport_env.h"

namespace {
std::atomic<transport_env_s*> installed{nullptr};
}  // namespace

transport_env_s& transport_env() {
  static transport_env_s process_own;
  transport_env_s* env = installed.load();
  return env ? *env : process_own;
}

transport_env_scope_c::transport_env_scope_c(transport_env_s& env) : _previous(installed.exchange(&env)) {}
transport_env_scope_c::~transport_env_scope_c() { installed.store(_previous); }
