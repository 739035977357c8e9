// The engine program.
#include "service/replicators_repository.h"
#include "service/vq_main.h"

int main(int argc, char** argv) {
  // The program keeps its scenarios; tests of the start-up run without them.
  replicators_repository_c::set_factory([]() -> replicators_repository_c* { return new replicators_repository_c; });
  return vq_main_n::main(argc, argv);
}
