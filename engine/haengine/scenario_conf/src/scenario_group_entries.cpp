#include "scenario_group_entries.h"

#include "scenario_conf/scenario_conf.h"
#include "tlog/zktr.h"

namespace scenario_group_entries_n {

vkf_item_c* new_entry(uint32_t object_row) {
  ZKTR_ENTRY("scenario_group_entries_n::new_entry");
  ZKTR_PRINT(TR_ERROR, "Unable to find the definition of group object %u\n", object_row);
  return nullptr;
}

}  // namespace scenario_group_entries_n
