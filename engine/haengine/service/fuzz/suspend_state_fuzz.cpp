// The suspended-state file "<id>_<host>.3" as a crash or a hand edit may
// leave it: read back into a scenario object's spool and queues as a resume
// after a restart reads it.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "service/replicator.h"

namespace {

// A scenario object with the spool a run would have given it.
class fuzz_scenario_c : public replicator_c {
 public:
  using replicator_c::replicator_c;
  void give_spool(const std::string& path) {
    _spool_ref = std::make_shared<router_spool_c>(this, path.c_str());
    _spool = _spool_ref.get();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string spool = fuzz_host_root("suspend_state_fuzz") + "/spool";
  std::filesystem::create_directories(spool);
  fuzz_scenario_c scenario(12, 2);
  scenario.give_spool(spool);
  const std::string path = scenario._suspend_state_path();
  if (path.empty()) return 0;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  (void)scenario._restore_queues_for_suspend();
  return 0;
}
