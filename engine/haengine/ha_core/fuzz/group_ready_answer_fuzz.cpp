// The readiness answers another engine sends back ("Reason": a state name,
// a failure text or anything), gathered by the readiness task into its state
// list, and that list read again as the coordinated failover reads it. A
// list written here reads back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ha_core/group_task.h"
#include "quiet_groups.h"
#include "scenario_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = scenario_input_dir();
  if (dir.empty() || size > 64 * 1024) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<group_xml_n::state_s> states;
  std::vector<uint64_t> ids;
  group_xml_n::read_state_list(text, states);
  group_xml_n::read_id_list(text, ids);
  std::vector<group_xml_n::state_s> again;
  if (!group_xml_n::read_state_list(group_xml_n::write_state_list(states), again) || again.size() != states.size())
    std::abort();

  std::filesystem::create_directories(dir + "/drives/C/cfg");
  std::ofstream(dir + "/drives/C/cfg/7.vkf", std::ios::binary | std::ios::trunc) << fuzz_group_text();
  quiet_groups_c groups;
  groups.answer_reason = &text;
  groups.init("C:/cfg", nullptr);
  if (!groups.start_group(7)) return 0;
  group_task_check_if_failover_ready_c ready(groups, 7, 1, true, 0);
  if (group_mng_c::exec_task(&ready)) {
    group_task_failover_c failover(groups, 7, 0, true, 0);
    failover.set_state_list(ready.reason());
    group_mng_c::exec_task(&failover);
  }
  return 0;
}
