// The configurator's one-time checks: the schema's enumerations against the
// built-in table, and the schema's objects and the data tables against the
// index tables every property access relies on.
#include <cstring>
#include <string>
#include <vector>

#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_validity.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

using scenario_rows_n::next_in_subtree;
using scenario_rows_n::same;

namespace {

constexpr const char* object_table_name = "object_tag_table";

// Commas, spaces and tabs all separate, and a run of them yields no empty name: "A, B" gives two
// names, while a null or blank text gives an empty list. The caller compares a name's position in
// the result with its index in the code.
std::vector<std::string> split_names(const char* text) {
  std::vector<std::string> names;
  std::string current;
  for (const char* p = text; p && *p; ++p) {
    if (*p == ',' || *p == ' ' || *p == '\t') {
      if (!current.empty()) names.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) names.push_back(current);
  return names;
}

void trace_records(const vkf_validity_c& report) {
  ZKTR_ENTRY("generic_conf_c::trace_records");
  if (!report.count()) return;
  utl_stream_c text;
  report.get_text(text);
  ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
}

// The search begins at the parent, so an object never counts as enclosing itself. Ancestors that
// are not vkf items or not objects are stepped over, and null means that none was met up to the
// top.
vkf_item_c* enclosing_object(const xml_item_c* item) {
  for (xml_item_c* a = item ? item->parent_item() : nullptr; a; a = a->parent_item()) {
    vkf_item_c* v = vkf_item_c::from(a);
    if (v && v->is_object()) return v;
  }
  return nullptr;
}

}  // namespace

// Matches the schema's enumerations to the built-in ones by label, then by item count, name and
// position. A fault does not end the run, so one pass traces the faults of all entries. The number
// is advanced in the loop header, so entries left early by continue are counted too.
bool generic_conf_c::_check_array_enums() {
  ZKTR_ENTRY("generic_conf_c::_check_array_enums");
  if (!_enums) return false;
  bool ok = true;
  unsigned number = 0;
  for (xml_item_c* e = _enums->first_child_item(); e; e = e->next_sibling_item(), ++number) {
    const char* label = e->attribute_text("label");
    const char* val = e->attribute_text("val");
    if (!label || !*label) {
      ZKTR_PRINT(TR_ERROR, "Found unnamed enumerator #%u\n", number);
      ok = false;
      continue;
    }
    if (!val || !*val) {
      ZKTR_PRINT(TR_ERROR, "Enumerator #%u \"%s\" misses list items\n", number, label);
      ok = false;
      continue;
    }
    const uint32_t enumeration = vkf_enum_index_of(label);
    if (enumeration >= VKF_ENUM_COUNT) {
      ZKTR_PRINT(TR_ERROR, "Enumerator #%u \"%s\" is undefined in the code\n", number, label);
      ok = false;
      continue;
    }
    const std::vector<std::string> names = split_names(val);
    const int64_t count = vkf_enum_count(enumeration);
    // A differing count does not end the check of this entry: the loop below still names the items
    // that are unknown or displaced.
    if (static_cast<int64_t>(names.size()) != count) {
      ZKTR_PRINT(TR_ERROR, "Enumerator #%u \"%s\" has different number items (%u) from the code (%u)\n", number,
                 label, static_cast<unsigned>(names.size()), static_cast<unsigned>(count));
      ok = false;
    }
    // Name p of the list must have index p in the code, so order matters as well as content. If
    // the schema says "A,B" and the code has B before A, A is found at 1 instead of 0 and B at 0
    // instead of 1, and both are traced.
    for (size_t p = 0; p < names.size(); ++p) {
      const int64_t q = vkf_enum_index_by_name(enumeration, names[p].c_str());
      if (q < 0) {
        ZKTR_PRINT(TR_ERROR, "Item %s of enumerator #%u \"%s\" is undefined in the code\n", names[p].c_str(), number,
                   label);
        ok = false;
      } else if (static_cast<size_t>(q) != p) {
        ZKTR_PRINT(TR_ERROR, "Item %s of enumerator #%u \"%s\" has wrong position %u, in the code is %u\n",
                   names[p].c_str(), number, label, static_cast<unsigned>(p), static_cast<unsigned>(q));
        ok = false;
      }
    }
  }
  if (number != VKF_ENUM_COUNT)
    ZKTR_PRINT(TR_ERROR, "Set of enumerator has different number items (%u) from those in the code (%u)\n", number,
               static_cast<unsigned>(VKF_ENUM_COUNT));
  return ok;
}

bool generic_conf_c::_check_tables_consistentcy() {
  ZKTR_ENTRY("generic_conf_c::_check_tables_consistentcy");
  // Both results are taken before either is tested, so a fault in the object table does not hide
  // one in the data tables.
  const bool objects_ok = _check_object_tag_table();
  const bool data_ok = _check_scen_data_tables();
  // Items are checked only against tables that hold together.
  if (!objects_ok || !data_ok) return false;
  bool ok = true;
  vkf_item_c* root = _tree->root();
  for (xml_item_c* i = root; i; i = next_in_subtree(i, root)) {
    vkf_item_c* data = vkf_item_c::from(i);
    if (!data || !data->is_data()) continue;
    vkf_validity_c report;
    const char* label = nullptr;
    const bool good = _check_data_content(&report, data, true, &label, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    trace_records(report);
    // An item also fails when the check passes but yields no label. The label is reset for each
    // item, so a name from the item before cannot stand in for it.
    if (!good || !label || !*label) ok = false;
  }
  return ok;
}

int64_t generic_conf_c::_object_row_by_label(const char* label) const {
  // A null label and an unknown one both give -1. The first match is enough, because
  // _check_object_tag_table rejects duplicate labels before it looks up any row here.
  for (uint32_t r = 0; label && r < _tables.object_count; ++r)
    if (same(_tables.objects[r].label, label)) return r;
  return -1;
}

// Works in three stages, each relying on the one before: labels are unique, rows sit at their own
// index after their parents, and only then are the schema's objects compared with the rows. A
// failed stage ends the check.
bool generic_conf_c::_check_object_tag_table() {
  ZKTR_ENTRY("generic_conf_c::_check_object_tag_table");
  const vkf_table_row_s* rows = _tables.objects;
  const uint32_t n = rows ? _tables.object_count : 0;
  bool ok = true;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = i + 1; j < n; ++j) {
      if (!same(rows[i].label, rows[j].label)) continue;
      ZKTR_PRINT(TR_ERROR, "Error, Same name \"%s\" entries #%d and #%d found in \"%s\"\n", rows[i].label,
                 static_cast<int>(i), static_cast<int>(j), object_table_name);
      ok = false;
      // Leaves the inner loop only, so each row reports its next duplicate once: equal labels at
      // 2, 5 and 9 are traced as the pairs 2-5 and 5-9.
      break;
    }
  }
  if (!ok) return false;
  // Rows are addressed by position, so the stored index must equal it. A parent must come earlier
  // in the table: row 3 may name row 2 but not 3 or 4. Row 0 and the group row are exempt from the
  // parent test. The first bad row ends the loop.
  for (uint32_t j = 0; j < n && ok; ++j) {
    if (rows[j].index != static_cast<int32_t>(j)) {
      ZKTR_PRINT(TR_ERROR, "Invalid first element in \"%s\", entry #%d\n", object_table_name, static_cast<int>(j));
      ok = false;
    } else if (j > 0 && j != static_cast<uint32_t>(object_row::group) && rows[j].parent >= static_cast<int32_t>(j)) {
      ZKTR_PRINT(TR_ERROR, "Invalid Papa element in \"%s\", entry #%d\n", object_table_name, static_cast<int>(j));
      ok = false;
    }
  }
  if (!ok) return false;

  // The root holds everything and has no row of its own.
  vkf_item_c* root = _tree->root();
  for (xml_item_c* i = next_in_subtree(root, root); i; i = next_in_subtree(i, root)) {
    vkf_item_c* object = vkf_item_c::from(i);
    if (!object || !object->is_object()) continue;
    vkf_validity_c report;
    bool valid = false;
    int32_t id = 0;
    const char* label = _check_object_content_get_name(object, &valid, &report, &id);
    trace_records(report);
    if (!label || !*label || !valid) {
      ok = false;
      continue;
    }
    vkf_item_c* parent = enclosing_object(object);
    if (!parent) {
      ZKTR_PRINT(TR_ERROR, "No Papa object of \"%s\" is found in \"%s\"\n", label, object_table_name);
      ok = false;
      continue;
    }
    vkf_validity_c parent_report;
    bool parent_valid = false;
    const char* parent_label = _check_object_content_get_name(parent, &parent_valid, &parent_report, nullptr);
    if (!parent_label || !*parent_label) {
      ok = false;
      continue;
    }
    // A child is not blamed for an invalid parent. Objects directly inside ConfigDataHolder are
    // accepted here, before any row is looked up for them.
    if (!parent_valid || same(parent_label, "ConfigDataHolder")) continue;
    const int64_t row = _object_row_by_label(label);
    if (row < 0) {
      ZKTR_PRINT(TR_ERROR, "Invalid object item \"%s\", not found in \"%s\"\n", label, object_table_name);
      ok = false;
      continue;
    }
    if (id == 0) {
      ZKTR_PRINT(TR_ERROR, "Invalid ID string of \"%s\" \n", label);
      ok = false;
      continue;
    }
    // A value of 0 in the row means that no particular ID is demanded: with 0 an object ID of 7
    // passes, with 5 it fails. An ID of 0 has already been refused above.
    const uint32_t expected = rows[row].value;
    if (expected != 0 && static_cast<uint32_t>(id) != expected) {
      ZKTR_PRINT(TR_ERROR, "Invalid ID %u  of object item \"%s\", not found in \"%s\"\n", static_cast<unsigned>(id),
                 label, object_table_name);
      ok = false;
      continue;
    }
    const int64_t parent_row = _object_row_by_label(parent_label);
    if (parent_row < 0) {
      ZKTR_PRINT(TR_ERROR, "Invalid Papa object \"%s\" of \"%s\", not found in \"%s\"\n", parent_label, label,
                 object_table_name);
      ok = false;
      continue;
    }
    // The row names a single parent, so the permitted exceptions are listed here: repl_node and
    // host_props may sit directly inside an object of their own kind, and report and
    // event_notification may sit under scenario.
    const bool nested_in_itself = parent_row == row && (row == object_row::repl_node || row == object_row::host_props);
    const bool in_scenario =
        parent_row == object_row::scenario && (row == object_row::report || row == object_row::event_notification);
    if (parent_row != rows[row].parent && !nested_in_itself && !in_scenario) {
      ZKTR_PRINT(TR_ERROR, "Inconsistent Papa object \"%s\" of \"%s\", found in \"%s\"\n", parent_label, label,
                 object_table_name);
      ok = false;
    }
  }
  return ok;
}

bool generic_conf_c::_check_scen_data_tables() {
  ZKTR_ENTRY("generic_conf_c::_check_scen_data_tables");
  struct table_s {
    const vkf_table_row_s* rows;
    uint32_t count;
    const char* name;
  } tables[] = {{_tables.scenario, _tables.scenario_count, "scenario_data_table"},
                {_tables.host, _tables.host_count, "host_data_table"}};
  for (const table_s& t : tables) {
    // Each row must carry its own position as its index. A null table with a count above zero
    // fails at entry 0, an empty one passes, and the first fault ends the check for both tables.
    for (uint32_t i = 0; i < t.count; ++i) {
      if (t.rows && t.rows[i].index == static_cast<int32_t>(i)) continue;
      ZKTR_PRINT(TR_ERROR, "Invalid first element in \"%s\", entry #%d\n", t.name, static_cast<int>(i));
      return false;
    }
  }
  return true;
}
