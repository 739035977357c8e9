// Scenario groups: the member summaries with their master and failover
// replica, the failover-together and dependency lists, and the named
// redundancy sets. The underscore operations run with the group lock held;
// the public ones take it.
#include <cstdio>
#include <string>

#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_group_entries.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

using scenario_rows_n::has_label;
using scenario_rows_n::same;

namespace {

using ull = unsigned long long;

struct group_list_s {
  const char* list_label;
  const char* entry_label;
  const char* key_label;
};

// group_list_table with the key property of its entries.
constexpr group_list_s group_lists[] = {
    {"ScenarioList", "ScenarioInfo", "ScenarioID"},
    {"HostList", "HostProps", "Index"},
    {"FailoverScenarioList", "ScenarioFailoverInfo", "ScenarioID"},
    {"ScenarioRedundancyList", "ScenarioRedundancySet", "RedundancyName"},
    {"ScenarioDependencyList", "ScenarioDependencySet", "ScenarioID"},
};
constexpr uint32_t group_list_count = sizeof(group_lists) / sizeof(group_lists[0]);

// host_in_group_table: the "HostProps" label and the scenario's host row of
// the same name.
struct host_in_group_s {
  const char* label;
  uint32_t host_row;
};
constexpr host_in_group_s host_in_group[] = {{"Host", 0}, {"IP", 1}, {"Port", 3}, {"Index", 4}, {"Role", 5}};
constexpr uint32_t host_in_group_count = sizeof(host_in_group) / sizeof(host_in_group[0]);

std::string decimal(uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llu", static_cast<ull>(n));
  return text;
}

bool is_entry(const xml_item_c* item, const char* label) {
  const vkf_item_c* v = vkf_item_c::from(item);
  return v && v->is_object() && has_label(item, label);
}

// Appends list entries as numbers, leaving out skip when skipping.
void append_numbers(const vkf_string_array_c* list, uint32_t skip, bool skipping, std::vector<uint32_t>& out) {
  if (!list) return;
  for (size_t i = 0; i < list->count(); ++i) {
    vkf_value_c v(list->at(i));
    const uint32_t n = v.as_ulong();
    if (skipping && n == skip) continue;
    out.push_back(n);
  }
}

}  // namespace

// ------------------------------------------------------------ finding entries

vkf_item_c* scenario_conf_c::_find_group_list_info(uint32_t list, const char* key, vkf_item_c* start) const {
  if (list >= group_list_count || !_tree) return nullptr;
  if (!start) start = _tree->root();
  if (!start) return nullptr;
  const group_list_s& l = group_lists[list];
  vkf_item_c* list_item = scenario_rows_n::find_data_below(start, l.list_label);
  if (!key || !*key || !list_item) return list_item;
  vkf_value_c wanted(key);
  for (xml_item_c* i = scenario_rows_n::next_in_subtree(list_item, list_item); i;
       i = scenario_rows_n::next_in_subtree(i, list_item)) {
    if (!is_entry(i, l.entry_label)) continue;
    vkf_item_c* entry = vkf_item_c::from(i);
    labeled_value_c* property = _find_data_in_object(entry, l.key_label, nullptr);
    if (!property) continue;
    vkf_value_c have(property->get_text());
    if (have.equals(wanted)) return entry;
  }
  return nullptr;
}

// ------------------------------------------------------------ member properties

vkf_item_c* scenario_conf_c::_scenario_group_entry(uint32_t scenario_id, uint32_t info_row) const {
  ZKTR_ENTRY("scenario_conf_c::_scenario_group_entry");
  const uint32_t list = info_row == GROUP_INFO_IS_PRIMARY ? GROUP_FAILOVER_LIST : GROUP_SCENARIO_LIST;
  vkf_item_c* entry = _find_group_list_info(list, decimal(scenario_id).c_str(), nullptr);
  if (!entry) ZKTR_PRINT(TR_ERROR, "Unable to find scenario %u\n", scenario_id);
  return entry;
}

vkf_value_c& scenario_conf_c::_get_scenario_in_group(uint32_t scenario_id, uint32_t info_row, vkf_value_c& value) {
  ZKTR_ENTRY("scenario_conf_c::_get_scenario_in_group");
  value.clear();
  vkf_item_c* entry = _scenario_group_entry(scenario_id, info_row);
  if (!entry) return value;
  scenario_rows_n::row_s r;
  if (!scenario_rows_n::lookup(scenario_rows_n::GROUP, vkf_tables_n::group_rows + info_row, &r)) {
    value.set_lookup_error("Lookup Error");
    return value;
  }
  vkf_item_c* holder = nullptr;
  labeled_value_c* property = _find_property(r.object, r.label, entry, &holder);
  return _read_found(property, holder, r.label, value);
}

bool scenario_conf_c::_set_scenario_in_group(uint32_t scenario_id, uint32_t info_row, const vkf_value_c& value,
                                             bool check) {
  ZKTR_ENTRY("scenario_conf_c::_set_scenario_in_group");
  vkf_item_c* entry = _scenario_group_entry(scenario_id, info_row);
  if (!entry) return false;
  scenario_rows_n::row_s r;
  if (!scenario_rows_n::lookup(scenario_rows_n::GROUP, vkf_tables_n::group_rows + info_row, &r)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find group list property row %u\n", info_row);
    return false;
  }
  vkf_item_c* holder = nullptr;
  labeled_value_c* property = _find_property(r.object, r.label, entry, &holder);
  if (!property || !holder) {
    ZKTR_PRINT(TR_ERROR, "Unable to find node \"%s\" with property \"%s\"\n", r.object, r.label);
    return false;
  }
  if (_assign_property(property, holder, value, !check)) return true;
  vkf_value_c shown(value);
  ZKTR_PRINT(TR_ERROR, "Unable to set \"%s.%s\" = \"%s\", type doesn't fit\n", r.object, r.label, shown.as_text());
  return false;
}

vkf_value_c& scenario_conf_c::_get_host_in_group(uint32_t scenario_id, uint32_t host_row, bool master,
                                                 vkf_value_c& value) {
  ZKTR_ENTRY("scenario_conf_c::_get_host_in_group");
  value.clear();
  vkf_item_c* entry = _find_group_list_info(GROUP_SCENARIO_LIST, decimal(scenario_id).c_str(), nullptr);
  if (!entry) {
    ZKTR_PRINT(TR_ERROR, "Unable to find scenario %u\n", scenario_id);
    return value;
  }
  vkf_item_c* host = _find_group_list_info(GROUP_HOST_LIST, master ? "1" : "2", entry);
  if (!host) {
    ZKTR_PRINT(TR_ERROR, "Unable to find host in scenario %u\n", scenario_id);
    return value;
  }
  const char* label = host_row < host_in_group_count ? host_in_group[host_row].label : "";
  vkf_item_c* holder = nullptr;
  labeled_value_c* property = *label ? _find_property("HostProps", label, host, &holder) : nullptr;
  return _read_found(property, holder, label, value);
}

bool scenario_conf_c::_get_scenario_ids_in_group(std::vector<uint32_t>& ids) {
  ZKTR_ENTRY("scenario_conf_c::_get_scenario_ids_in_group");
  vkf_item_c* list = _find_group_list_info(GROUP_SCENARIO_LIST, nullptr, nullptr);
  if (!list) {
    ZKTR_PRINT(TR_ERROR, "Unable to find scenario List node\n");
    return false;
  }
  for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    if (!is_entry(c, "ScenarioInfo")) continue;
    labeled_value_c* id = _find_data_in_object(vkf_item_c::from(c), "ScenarioID", nullptr);
    if (!id) continue;
    vkf_value_c v(id->get_text());
    ids.push_back(v.as_ulong());
  }
  return true;
}

// ------------------------------------------------------------ dependencies

namespace {

// The "DependencyScenID" list of a scenario's dependency set, its entries read
// into entries; null, traced, when missing.
vkf_item_c* dependency_list(const scenario_conf_c& conf, uint32_t scenario_id, vkf_value_c& entries) {
  ZKTR_ENTRY("scenario_conf_c::dependency_list");
  vkf_item_c* set = conf._find_group_list_info(scenario_conf_c::GROUP_DEPENDENCY_LIST, decimal(scenario_id).c_str(),
                                               nullptr);
  if (!set) {
    ZKTR_PRINT(TR_ERROR, "Unable to find scenario %u\n", scenario_id);
    return nullptr;
  }
  vkf_item_c* list = nullptr;
  if (!conf._find_data_in_object(set, "DependencyScenID", &list) || !list) {
    ZKTR_PRINT(TR_ERROR, "Unable to find node [%s] of scenario %u\n", "DependencyScenID", scenario_id);
    return nullptr;
  }
  conf._read_list_strings(list, entries);
  return list;
}

}  // namespace

bool scenario_conf_c::_get_scenario_dependency(uint32_t scenario_id, std::vector<uint32_t>& ids) {
  ZKTR_ENTRY("scenario_conf_c::_get_scenario_dependency");
  vkf_value_c entries;
  if (!dependency_list(*this, scenario_id, entries)) return false;
  append_numbers(entries.string_array(), scenario_id, true, ids);
  return true;
}

bool scenario_conf_c::_add_scenario_dependency(uint32_t scenario_id, uint32_t dependency_id) {
  ZKTR_ENTRY("scenario_conf_c::_add_scenario_dependency");
  vkf_value_c entries;
  vkf_item_c* list = dependency_list(*this, scenario_id, entries);
  if (!list) return false;
  const vkf_string_array_c* strings = entries.string_array();
  vkf_value_c wanted(decimal(dependency_id).c_str());
  for (size_t i = 0; strings && i < strings->count(); ++i) {
    vkf_value_c have(strings->at(i));
    if (have.equals(wanted)) return true;
  }
  vkf_string_array_c changed(entries);
  changed.add(wanted.get_text());
  vkf_value_c stored(changed);
  return _recive_array_chars(list, stored, false);
}

bool scenario_conf_c::_rem_scenario_dependency(uint32_t scenario_id, uint32_t dependency_id) {
  ZKTR_ENTRY("scenario_conf_c::_rem_scenario_dependency");
  vkf_value_c entries;
  vkf_item_c* list = dependency_list(*this, scenario_id, entries);
  if (!list) return false;
  vkf_string_array_c changed(entries);
  vkf_value_c unwanted(decimal(dependency_id).c_str());
  for (size_t i = 0; i < changed.count(); ++i) {
    vkf_value_c have(changed.at(i));
    if (!have.equals(unwanted)) continue;
    changed.delete_at(i);
    vkf_value_c stored(changed);
    return _recive_array_chars(list, stored, false);
  }
  return true;
}

// ------------------------------------------------------------ redundancy sets

namespace {

vkf_item_c* redundancy_list(const scenario_conf_c& conf) {
  ZKTR_ENTRY("scenario_conf_c::redundancy_list");
  vkf_item_c* list = conf._find_group_list_info(scenario_conf_c::GROUP_REDUNDANCY_LIST, nullptr, nullptr);
  if (!list) ZKTR_PRINT(TR_ERROR, "Unable to find group scenario redundancy node.\n");
  return list;
}

const char* set_name(const scenario_conf_c& conf, xml_item_c* set) {
  labeled_value_c* name = conf._find_data_in_object(vkf_item_c::from(set), "RedundancyName", nullptr);
  return name ? name->get_text() : nullptr;
}

vkf_item_c* set_members(const scenario_conf_c& conf, xml_item_c* set) {
  vkf_item_c* list = nullptr;
  conf._find_data_in_object(vkf_item_c::from(set), "RedundancyScenID", &list);
  return list;
}

}  // namespace

bool scenario_conf_c::_get_scenario_redundancy(string_array_c& names) {
  ZKTR_ENTRY("scenario_conf_c::_get_scenario_redundancy");
  vkf_item_c* list = redundancy_list(*this);
  if (!list) return false;
  for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    if (!is_entry(c, "ScenarioRedundancySet")) continue;
    const char* name = set_name(*this, c);
    names.add(name ? name : "");
  }
  return true;
}

bool scenario_conf_c::_get_redundancy_by_name(const char* name, std::vector<uint32_t>& ids) {
  ZKTR_ENTRY("scenario_conf_c::_get_redundancy_by_name");
  vkf_item_c* list = redundancy_list(*this);
  if (!list) return false;
  for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    if (!is_entry(c, "ScenarioRedundancySet") || !same(set_name(*this, c), name)) continue;
    vkf_value_c members;
    _read_list_strings(set_members(*this, c), members);
    append_numbers(members.string_array(), 0, false, ids);
    return true;
  }
  return false;
}

bool scenario_conf_c::_get_redundancy_by_scen_id(uint32_t scenario_id, std::vector<uint32_t>& ids) {
  ZKTR_ENTRY("scenario_conf_c::_get_redundancy_by_scen_id");
  vkf_item_c* list = redundancy_list(*this);
  if (!list) return false;
  const std::string wanted = decimal(scenario_id);
  for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    if (!is_entry(c, "ScenarioRedundancySet")) continue;
    vkf_value_c members;
    _read_list_strings(set_members(*this, c), members);
    const vkf_string_array_c* strings = members.string_array();
    if (!strings || strings->index_of(wanted.c_str()) == string_array_c::npos) continue;
    for (size_t i = 0; i < strings->count(); ++i)
      if (!same(strings->at(i), wanted.c_str())) {
        vkf_value_c v(strings->at(i));
        ids.push_back(v.as_ulong());
      }
    return true;
  }
  return false;
}

bool scenario_conf_c::_add_redundancy_set(const char* name, const std::vector<uint32_t>& ids) {
  ZKTR_ENTRY("scenario_conf_c::_add_redundancy_set");
  vkf_item_c* list = redundancy_list(*this);
  if (!list) return false;
  if (_find_group_list_info(GROUP_REDUNDANCY_LIST, name, nullptr)) {
    ZKTR_PRINT(TR_ERROR, "Already exist group scenario redundancy set [%s].\n", name);
    return false;
  }
  vkf_item_c* set = scenario_group_entries_n::new_entry(object_row::scenario_redundancy_set);
  if (!set) return false;
  labeled_value_c* own = _find_data_in_object(set, "RedundancyName", nullptr);
  vkf_item_c* members = set_members(*this, set);
  if (!own || !members) {
    ZKTR_PRINT(TR_ERROR, "Unable to find the properties of a new redundancy set\n");
    delete set;
    return false;
  }
  static_cast<value_c&>(*own) = name ? name : "";
  vkf_string_array_c texts;
  for (uint32_t id : ids) texts.add(decimal(id).c_str());
  vkf_value_c stored(texts);
  // The tree owns the new set before its list entries are made.
  if (!_tree->add_child(set, list, true)) {
    delete set;
    return false;
  }
  return _recive_array_chars(members, stored, true);
}

bool scenario_conf_c::_rem_redundancy_set(const char* name) {
  ZKTR_ENTRY("scenario_conf_c::_rem_redundancy_set");
  vkf_item_c* list = _find_group_list_info(GROUP_REDUNDANCY_LIST, nullptr, nullptr);
  if (!list) return true;
  for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    if (!is_entry(c, "ScenarioRedundancySet") || !same(set_name(*this, c), name)) continue;
    _tree->remove(vkf_item_c::from(c));
    break;
  }
  return true;
}

// ------------------------------------------------------------ members

namespace {

// A new entry of the list whose key property is set to the id; false when
// there is no definition or no such property.
bool append_keyed_entry(mixed_vkf_xml_tree_c* tree, const scenario_conf_c& conf, vkf_item_c* list,
                        uint32_t object_row, const char* key_label, const std::string& id,
                        const char* second_label = nullptr, const char* second_value = nullptr) {
  ZKTR_ENTRY("scenario_conf_c::append_keyed_entry");
  vkf_item_c* entry = scenario_group_entries_n::new_entry(object_row);
  if (!entry) return false;
  labeled_value_c* key = conf._find_data_in_object(entry, key_label, nullptr);
  labeled_value_c* second = second_label ? conf._find_data_in_object(entry, second_label, nullptr) : nullptr;
  if (!key || (second_label && !second)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find property \"%s\" of a new group entry\n", key ? second_label : key_label);
    delete entry;
    return false;
  }
  static_cast<value_c&>(*key) = id.c_str();
  if (second) static_cast<value_c&>(*second) = second_value;
  if (tree->add_child(entry, list, true)) return true;
  delete entry;
  return false;
}

}  // namespace

bool scenario_conf_c::_add_scenario(scenario_conf_c& member, bool* added) {
  ZKTR_ENTRY("scenario_conf_c::_add_scenario");
  vkf_value_c id_value;
  member.get_scenario_data(scenario_row::scenario_id, id_value);
  if (id_value.lookup_failed()) {
    ZKTR_PRINT(TR_ERROR, "Unable to read the id of the scenario: %s\n", id_value.error_text());
    return false;
  }
  const std::string id = decimal(id_value.as_ulong());

  if (!_find_group_list_info(GROUP_SCENARIO_LIST, id.c_str(), nullptr)) {
    vkf_item_c* list = _find_group_list_info(GROUP_SCENARIO_LIST, nullptr, nullptr);
    if (!list) {
      ZKTR_PRINT(TR_ERROR, "Unable to find scenario List node\n");
      return false;
    }
    vkf_value_c product;
    member.get_scenario_data(scenario_row::product, product);
    std::string descendant;
    if (!product.lookup_failed() && product.as_product() == VKF_PRODUCT_HA) {
      vkf_value_c d;
      member.get_scenario_data(scenario_row::descendant_id, d);
      if (!d.lookup_failed()) descendant = d.get_text();
    }
    if (!append_keyed_entry(_tree, *this, list, object_row::scenario_info, "ScenarioID", id,
                            descendant.empty() ? nullptr : "DescendantID", descendant.c_str()))
      return false;
    if (added) *added = true;
  }
  if (!_find_group_list_info(GROUP_FAILOVER_LIST, id.c_str(), nullptr)) {
    // Only groups of high-availability scenarios fail over together.
    if (vkf_item_c* list = _find_group_list_info(GROUP_FAILOVER_LIST, nullptr, nullptr)) {
      if (!append_keyed_entry(_tree, *this, list, object_row::scenario_failover_info, "ScenarioID", id)) return false;
      if (added) *added = true;
    }
  }
  if (!_find_group_list_info(GROUP_DEPENDENCY_LIST, id.c_str(), nullptr)) {
    vkf_item_c* list = _find_group_list_info(GROUP_DEPENDENCY_LIST, nullptr, nullptr);
    if (!list) {
      ZKTR_PRINT(TR_ERROR, "Unable to find the scenario dependency list\n");
      return false;
    }
    if (!append_keyed_entry(_tree, *this, list, object_row::scenario_dependency_set, "ScenarioID", id)) return false;
    if (added) *added = true;
  }
  return true;
}

bool scenario_conf_c::_remove_scenario(uint32_t scenario_id) {
  ZKTR_ENTRY("scenario_conf_c::_remove_scenario");
  const std::string id = decimal(scenario_id);
  for (uint32_t list : {GROUP_SCENARIO_LIST, GROUP_FAILOVER_LIST, GROUP_DEPENDENCY_LIST})
    if (vkf_item_c* entry = _find_group_list_info(list, id.c_str(), nullptr)) _tree->remove(entry);
  return true;
}

bool scenario_conf_c::_update_host_scenario(scenario_conf_c& member, bool* changed) {
  ZKTR_ENTRY("scenario_conf_c::_update_host_scenario");
  vkf_value_c id_value;
  member.get_scenario_data(scenario_row::scenario_id, id_value);
  const uint32_t scenario_id = id_value.lookup_failed() ? 0 : id_value.as_ulong();
  vkf_item_c* entry = id_value.lookup_failed()
                          ? nullptr
                          : _find_group_list_info(GROUP_SCENARIO_LIST, decimal(scenario_id).c_str(), nullptr);
  if (!entry) {
    ZKTR_PRINT(TR_ERROR, "Unable to find scenario %u\n", scenario_id);
    return false;
  }
  vkf_value_c product;
  member.get_scenario_data(scenario_row::product, product);
  uint64_t replica = 0;
  if (!product.lookup_failed() && product.as_product() == VKF_PRODUCT_HA) {
    const int64_t failover_row = scenario_rows_n::find(scenario_rows_n::HOST, nullptr, "FailoverHost");
    if (failover_row >= 0) {
      multi_reader_lock_c guard(member.scenario_lock());
      if (member._check_mixed_tree(nullptr))
        replica = member._find_unique_replica_index(static_cast<uint32_t>(failover_row));
    }
  }

  bool result = true;
  const struct {
    uint64_t host;
    const char* key;
  } passes[] = {{master_index, "1"}, {replica, "2"}};
  for (const auto& pass : passes) {
    if (!pass.host) continue;
    vkf_item_c* props = _find_group_list_info(GROUP_HOST_LIST, pass.key, entry);
    if (!props) {
      ZKTR_PRINT(TR_ERROR, "Unable to find host in scenario %u\n", scenario_id);
      result = false;
      continue;
    }
    for (const host_in_group_s& row : host_in_group) {
      vkf_value_c have;
      member.get_host_data(row.host_row, pass.host, have);
      if (have.lookup_failed()) {
        ZKTR_PRINT(TR_ERROR, "%s\n", have.error_text());
        result = false;
        break;
      }
      // The entry stays keyed by 1 or 2 whatever index the replica has in
      // its scenario, or later look-ups would miss it.
      if (same(row.label, "Index")) have = pass.key;
      vkf_item_c* holder = nullptr;
      labeled_value_c* property = _find_property("HostProps", row.label, props, &holder);
      if (!property || !holder) {
        ZKTR_PRINT(TR_ERROR, "Unable to find node \"%s\" with property \"%s\"\n", "HostProps", row.label);
        result = false;
        break;
      }
      if (same(property->get_text(), have.as_text())) continue;
      if (changed) *changed = true;
      if (!_assign_property(property, holder, have, false)) {
        ZKTR_PRINT(TR_ERROR, "Unable to set \"%s.%s\" = \"%s\", type doesn't fit\n", "HostProps", row.label,
                   have.as_text());
        result = false;
      }
    }
  }
  return result;
}

// ------------------------------------------------------------ locked layer

vkf_value_c& scenario_conf_c::get_scenario_in_group(uint32_t scenario_id, uint32_t info_row, vkf_value_c& value) {
  multi_reader_lock_c guard(_group_lock);
  if (!_check_mixed_tree(&value)) return value;
  return _get_scenario_in_group(scenario_id, info_row, value);
}

bool scenario_conf_c::set_scenario_in_group(uint32_t scenario_id, uint32_t info_row, const vkf_value_c& value,
                                            bool check) {
  ZKTR_ENTRY("scenario_conf_c::set_scenario_in_group");
  single_writer_lock_c guard(_group_lock);
  return _check_mixed_tree(nullptr) && _set_scenario_in_group(scenario_id, info_row, value, check);
}

vkf_value_c& scenario_conf_c::get_host_in_group(uint32_t scenario_id, uint32_t host_row, bool master,
                                                vkf_value_c& value) {
  multi_reader_lock_c guard(_group_lock);
  if (!_check_mixed_tree(&value)) return value;
  return _get_host_in_group(scenario_id, host_row, master, value);
}

// The writer side for the rest: each opens its own trace entry.
#define GROUP_WRITER(name, call)                     \
  ZKTR_ENTRY("scenario_conf_c::" name);              \
  single_writer_lock_c guard(_group_lock);           \
  return _check_mixed_tree(nullptr) && (call)

bool scenario_conf_c::add_scenario_info(scenario_conf_c& member, bool* added) {
  GROUP_WRITER("add_scenario_info", _add_scenario(member, added));
}
bool scenario_conf_c::remove_scenario_info(uint32_t scenario_id) {
  GROUP_WRITER("remove_scenario_info", _remove_scenario(scenario_id));
}
bool scenario_conf_c::update_host_scenario(scenario_conf_c& member, bool* changed) {
  GROUP_WRITER("update_host_scenario", _update_host_scenario(member, changed));
}
bool scenario_conf_c::get_scenario_ids_in_group(std::vector<uint32_t>& ids) {
  GROUP_WRITER("get_scenario_ids_in_group", _get_scenario_ids_in_group(ids));
}
bool scenario_conf_c::get_scenario_dependency(uint32_t scenario_id, std::vector<uint32_t>& ids) {
  GROUP_WRITER("get_scenario_dependency", _get_scenario_dependency(scenario_id, ids));
}
bool scenario_conf_c::add_scenario_dependency(uint32_t scenario_id, uint32_t dependency_id) {
  GROUP_WRITER("add_scenario_dependency", _add_scenario_dependency(scenario_id, dependency_id));
}
bool scenario_conf_c::rem_scenario_dependency(uint32_t scenario_id, uint32_t dependency_id) {
  GROUP_WRITER("rem_scenario_dependency", _rem_scenario_dependency(scenario_id, dependency_id));
}
bool scenario_conf_c::get_scenario_redundancy(string_array_c& names) {
  GROUP_WRITER("get_scenario_redundancy", _get_scenario_redundancy(names));
}
bool scenario_conf_c::get_redundancy_by_name(const char* name, std::vector<uint32_t>& ids) {
  GROUP_WRITER("get_redundancy_by_name", _get_redundancy_by_name(name, ids));
}
bool scenario_conf_c::get_redundancy_by_scen_id(uint32_t scenario_id, std::vector<uint32_t>& ids) {
  GROUP_WRITER("get_redundancy_by_scen_id", _get_redundancy_by_scen_id(scenario_id, ids));
}
bool scenario_conf_c::add_redundancy_set(const char* name, const std::vector<uint32_t>& ids) {
  GROUP_WRITER("add_redundancy_set", _add_redundancy_set(name, ids));
}
bool scenario_conf_c::rem_redundancy_set(const char* name) {
  GROUP_WRITER("rem_redundancy_set", _rem_redundancy_set(name));
}

#undef GROUP_WRITER
