// A test-only build of the engine program: the subsystems a running scenario
// needs and this engine does not carry yet are the test doubles, so that the
// end-to-end tests can run, stop, change and restore scenarios in real processes.
#include <cstdlib>

#include "executor/mng_receivers.h"
#include "scenario_conf_runtime/changed_sce_prop_utl.h"
#include "service/engine_env.h"
#include "service/notification_registry.h"
#include "service/replicators_repository.h"
#include "service/vq_main.h"
#include "subsystem_doubles.h"

int main(int argc, char** argv) {
  engine_env_c env;
  env.repository_factory = []() -> replicators_repository_c* { return new replicators_repository_c; };
  env.runtime_update = &changed_sce_prop_handler_c::instance();
  mng_executor_c management;
  env.management = &management;
  notification_registry_c notifications;
  env.notifications = &notifications;
  engine_env_scope_c installed(env);
  subsystem_doubles_c doubles;  // sets itself as env's subsystems
  // The capture tests run the real monitor with the receiver's double.
  if (const char* v = std::getenv("HA_DOUBLES_REAL_CAPTURE"); v && *v == '1') doubles.real_capture = true;
  // The synchronisation tests run the real driver, and the real executor that
  // takes the journal bookmark ending a synchronisation on a replica.
  if (const char* v = std::getenv("HA_DOUBLES_REAL_SYNC"); v && *v == '1') doubles.real_sync = doubles.real_executor = true;
  return vq_main_n::main(argc, argv, env);
}
