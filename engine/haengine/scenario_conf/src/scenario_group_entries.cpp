#include "scenario_group_entries.h"

#include "scenario_conf/generic_conf.h"
#include "tlog/zktr.h"

namespace scenario_group_entries_n {

vkf_item_c* new_entry(uint32_t object_row) {
  ZKTR_ENTRY("scenario_group_entries_n::new_entry");
  generic_conf_c* generic = generic_configurator();
  vkf_item_c* entry = generic ? generic->get_group_default_object(object_row) : nullptr;
  if (!entry) ZKTR_PRINT(TR_ERROR, "Unable to find the definition of group object %u\n", object_row);
  return entry;
}

}  // namespace scenario_group_entries_n
