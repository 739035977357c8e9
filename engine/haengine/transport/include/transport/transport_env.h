// What the transport takes from the program that runs it: the NAT manager
// that outgoing connections to a peer behind NAT dial through. It is the
// transport's part of the engine's environment (service/engine_env.h), which
// installs it; a transport used alone, or a test, installs its own.
//
//   transport_env_s env;
//   env.nat_manager = &manager;
//   transport_env_scope_c scope(env);   // installed until the scope ends
#pragma once
#include <atomic>

class nat_manager_c;

struct transport_env_s {
  // Null: no NAT, every connection is dialled directly.
  std::atomic<nat_manager_c*> nat_manager{nullptr};
};

// The installed environment's part, else the process's own empty one.
transport_env_s& transport_env();

// Installs env for its lifetime and then puts back what was installed.
// Installed before the threads that read it start, removed after they ended.
class transport_env_scope_c {
 public:
  explicit transport_env_scope_c(transport_env_s& env);
  ~transport_env_scope_c();
  transport_env_scope_c(const transport_env_scope_c&) = delete;
  transport_env_scope_c& operator=(const transport_env_scope_c&) = delete;

 private:
  transport_env_s* _previous;
};
