// Scenario and group texts as they arrive from the management side or from
// files: the buffer loaders with their header checks, host trees and the
// translation of earlier versions, then the signatures and secrets of what
// loaded; and the labels of the text held against the definition.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_generic_conf.h"
#include "scenario_conf/protected_values.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/scenario_labels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_generic_conf("scenario_file_fuzz") || size > 256 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const unknown_label_s& u : scenario_labels_n::unknown_in_text(text, 20)) {
    scenario_labels_n::known_text(u);
    scenario_labels_n::holder_text(u);
  }
  bool translated = false;
  std::unique_ptr<scenario_conf_c> scenario(scenario_conf_c::load_scenario_from_buffer(text.c_str(), &translated, true));
  if (scenario) {
    scenario->scripts_on();
    scenario->scen_signature();
    scenario->stored_signature();
    convert_protected_values(PROTECT_S_TO_R, scenario.get());
    convert_protected_values(PROTECT_R_TO_S, scenario.get());
  }
  std::unique_ptr<scenario_conf_c> group(scenario_conf_c::load_group_from_buffer(text.c_str(), &translated));
  if (group) {
    group->group_signature();
    group->stored_signature();
  }
  return 0;
}
