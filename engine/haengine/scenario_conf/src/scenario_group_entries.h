// New entries of a group's lists, copied from the built-in definition.
#pragma once
#include <cstdint>

class vkf_item_c;

namespace scenario_group_entries_n {

// A copy (owned by the caller) of the definition of an object_tag_table row;
// null, traced, when there is no configurator or no such definition.
vkf_item_c* new_entry(uint32_t object_row);

}  // namespace scenario_group_entries_n
