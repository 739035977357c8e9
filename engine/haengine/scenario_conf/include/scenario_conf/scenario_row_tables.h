// The look-ups of the definition's index tables that the scenario's setters
// need beyond vkf_index_tables_c: the flag of a property row, the parent of an
// object row and the group rows. The provider of vkf_index_tables_c also
// implements this; when it does not, fixed and Manager flags read as the safe
// answer (fixed, not for the Manager) and the group rows as unknown.
#pragma once
#include <cstdint>

class scenario_row_tables_c {
 public:
  virtual ~scenario_row_tables_c() = default;
  // The scenario property cannot be set again unless forced.
  virtual bool scenario_row_fixed(uint32_t row) const = 0;
  // The host property is also kept for the Manager, under the scenario's root.
  virtual bool host_row_for_manager(uint32_t row) const = 0;
  // False when the object row does not exist.
  virtual bool object_parent(uint32_t object_row, uint32_t* parent_row) const = 0;
  // Object row, label and fixed flag of a group property row; false when absent.
  virtual bool group_row(uint32_t row, uint32_t* object_row, const char** label, bool* fixed) const = 0;
};

// The extension of the installed index tables, or null.
const scenario_row_tables_c* scenario_row_tables();
