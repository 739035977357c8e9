// The engine's built-in index tables of the scenario definition. Every
// property is addressed by a row number everywhere in the engine, so rows
// are never renumbered; new properties go at the end of their table.
//
//   uint32_t object_row = 0;
//   const char* label = nullptr;
//   builtin_vkf_index_tables().host_row(8, &object_row, &label);  // 18, "SpoolDirectory"
#pragma once
#include <cstdint>

#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_rows.h"

// Row i carries index i. parent: the parent object row (object_tag_table)
// or the property's object row (data tables). value: the definition id of an
// object (0: any), or a data table's flag.
struct vkf_table_row_s {
  int32_t index;
  int32_t parent;
  const char* label;
  uint32_t value;
  uint32_t reserved;
};

namespace vkf_tables_n {
constexpr uint32_t object_rows = 69;
constexpr uint32_t scenario_rows = 143;
constexpr uint32_t host_rows = 185;
constexpr uint32_t group_rows = 32;
constexpr uint32_t group_list_info_rows = 6;
constexpr uint32_t group_lists = 5;
constexpr uint32_t host_in_group_rows = 5;
// The one object that is its own parent.
constexpr uint32_t group_object_row = object_row::group;
}  // namespace vkf_tables_n

extern const vkf_table_row_s object_tag_table[vkf_tables_n::object_rows];
extern const vkf_table_row_s scenario_data_table[vkf_tables_n::scenario_rows];
extern const vkf_table_row_s host_data_table[vkf_tables_n::host_rows];
// The group properties (flag: fixed), followed by the properties of the
// group lists' entries (group_list_info_table).
extern const vkf_table_row_s group_data_table[vkf_tables_n::group_rows + vkf_tables_n::group_list_info_rows];
extern const vkf_table_row_s* const group_list_info_table;
// The group lists: parent the object holding the list, value the object row of its entries.
extern const vkf_table_row_s group_list_table[vkf_tables_n::group_lists];
// "HostProps" properties of a group member: value the host_data_table row of
// the scenario's host property of the same name.
extern const vkf_table_row_s host_in_group_table[vkf_tables_n::host_in_group_rows];

// The provider over the tables above; lives for the whole process.
const vkf_index_tables_c& builtin_vkf_index_tables();
