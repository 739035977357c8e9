// Translation of scenarios and groups written by earlier versions.
#include "scenario_conf/scenario_conf.h"
#include "tlog/zktr.h"

scenario_conf_c* scenario_conf_c::_translate_from_early_version(scenario_conf_c* old, uint32_t old_version) {
  ZKTR_ENTRY("scenario_conf_c::_translate_from_early_version");
  ZKTR_PRINT(TR_ERROR, "Unable to translate scenario of version %u\n", old_version);
  return old;
}

scenario_conf_c* scenario_conf_c::_translate_group_from_early_version(scenario_conf_c* old) {
  ZKTR_ENTRY("scenario_conf_c::_translate_group_from_early_version");
  ZKTR_PRINT(TR_ERROR, "Unable to translate group\n");
  return old;
}
