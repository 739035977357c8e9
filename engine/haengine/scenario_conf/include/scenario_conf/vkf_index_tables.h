// What the scenario side needs of the definition's index tables
// (object_tag_table, scenario_data_table, host_data_table). The generic
// configurator provides them once at start-up; until then nothing is known.
#pragma once
#include <cstdint>

class vkf_index_tables_c {
 public:
  virtual ~vkf_index_tables_c() = default;
  // Label of an object row; null when the row does not exist.
  virtual const char* object_label(uint32_t object_row) const = 0;
  // Object row and label of a property row; false when the row does not exist.
  virtual bool scenario_row(uint32_t row, uint32_t* object_row, const char** label) const = 0;
  virtual bool host_row(uint32_t row, uint32_t* object_row, const char** label) const = 0;
};

// Not owned; the provider outlives every scenario. Null forgets it.
void set_vkf_index_tables(const vkf_index_tables_c* tables);
const vkf_index_tables_c* vkf_index_tables();
