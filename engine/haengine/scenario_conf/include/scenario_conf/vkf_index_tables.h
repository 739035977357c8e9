// What the scenario side needs of the definition's index tables
// (object_tag_table, scenario_data_table, host_data_table, group_data_table).
// The generic configurator provides them once at start-up; until then
// nothing is known. builtin_vkf_index_tables() (index_tables.h) is the
// engine's own provider.
#pragma once
#include <cstdint>

enum vkf_table_e : int32_t {
  VKF_OBJECT_TABLE = 0,
  VKF_SCENARIO_TABLE = 1,
  VKF_HOST_TABLE = 2,
  VKF_GROUP_TABLE = 3,
};

class vkf_index_tables_c {
 public:
  // Returned by object_index_by_name when no table is known.
  static constexpr uint32_t no_row = 0xFFFFFFFFu;

  virtual ~vkf_index_tables_c() = default;
  // Label of an object row; null when the row does not exist.
  virtual const char* object_label(uint32_t object_row) const = 0;
  // Object row and label of a property row; false when the row does not exist.
  virtual bool scenario_row(uint32_t row, uint32_t* object_row, const char** label) const = 0;
  virtual bool host_row(uint32_t row, uint32_t* object_row, const char** label) const = 0;

  // Rows a provider may not know; the defaults know none.
  virtual uint32_t row_count(vkf_table_e) const { return 0; }
  // Parent row and definition id (0: any) of an object row.
  virtual bool object_row(uint32_t, uint32_t*, uint32_t*) const { return false; }
  // The group properties, then the properties of the group lists' entries.
  virtual bool group_row(uint32_t, uint32_t*, const char**) const { return false; }
  // Scenario and group rows: the property is fixed. Host rows: the property
  // is also kept for the Manager at scenario level.
  virtual bool row_flag(vkf_table_e, uint32_t) const { return false; }
  // The object row whose label equals the text exactly; for null, empty or
  // unknown text one past the last row.
  virtual uint32_t object_index_by_name(const char*) const { return no_row; }
};

// The environment's tables (conf_env.h); null when none are set.
const vkf_index_tables_c* vkf_index_tables();
