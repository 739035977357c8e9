// Row look-ups shared by the scenario's source files.
#pragma once
#include <cstdint>
#include <cstring>

class vkf_item_c;
class xml_item_c;

namespace scenario_rows_n {

enum table_e { SCENARIO, HOST, GROUP };

struct row_s {
  uint32_t object_row = 0;
  const char* object = nullptr;  // label of the object row
  const char* label = nullptr;
  // Scenario and group rows: fixed. Host rows: also kept for the Manager.
  bool flag = false;
};

// False when the tables are missing or do not know the row.
bool lookup(table_e table, uint32_t row, row_s* out);
// The first row of the table with that label (and object label when given); -1 when none.
int64_t find(table_e table, const char* object_label, const char* label);

inline bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
bool has_label(const xml_item_c* item, const char* label);

// Walks a subtree in document order without entering external objects.
xml_item_c* next_in_subtree(const xml_item_c* item, const xml_item_c* limit);
// The first data item of that label below the item (not below external objects).
vkf_item_c* find_data_below(const xml_item_c* item, const char* label);

}  // namespace scenario_rows_n
