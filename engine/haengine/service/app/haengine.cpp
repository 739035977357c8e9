// The engine program.
#include "scenario_conf_runtime/changed_sce_prop_utl.h"
#include "service/replicators_repository.h"
#include "service/vq_main.h"

int main(int argc, char** argv) {
  // The program keeps its scenarios; tests of the start-up run without them.
  replicators_repository_c::set_factory([]() -> replicators_repository_c* { return new replicators_repository_c; });
  // Commands 103 and 104 change a running scenario's configuration.
  runtime_update_handler_c::set_instance(&changed_sce_prop_handler_c::instance());
  return vq_main_n::main(argc, argv);
}
