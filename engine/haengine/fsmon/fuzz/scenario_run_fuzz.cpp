// A scenario text as a master loads it, run on to the start of its capture:
// whatever its root directories hold, the start refuses it or goes on, never
// reads a value that is not there. The host root has no volumes, so a start
// ends at the first volume it looks for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsmon/fsmon.h"
#include "fsmon/fsmon_partners.h"
#include "fuzz_generic_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "utl/message.h"

namespace {

class quiet_notes_c : public notifier_i {
 public:
  void post(int64_t, uint64_t, const char*, const std::vector<std::string>&) override {}
  void post(int64_t, uint64_t, const message_c&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_generic_conf("scenario_run_fuzz") || size > 256 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool translated = false;
  std::unique_ptr<scenario_conf_c> scenario(scenario_conf_c::load_scenario_from_buffer(text.c_str(), &translated, true));
  if (!scenario) return 0;
  quiet_notes_c notes;
  fsmon_c monitor(&notes);
  vkf_value_c id;
  if (monitor.run_scenario(*scenario, {}, false))
    monitor.stop_scenario(scenario->get_scenario_data(0, id).as_uint(), true);
  return 0;
}
