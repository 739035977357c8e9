// Writing scenario, group and host properties by row, reading host
// properties, and moving texts between the tree and vkf_value_c.
#include <strings.h>

#include "scenario_conf/generic_conf.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

using scenario_rows_n::same;

namespace {

using ull = unsigned long long;

// On an object the properties are its attributes, which have fixed types by label; a data item
// carries its own type. Reading and writing both ask here, so a value is checked against the same
// type it is later read as.
uint32_t type_of(const labeled_value_c* property, const vkf_item_c* item) {
  if (item->is_object()) {
    const char* label = property->get_label();
    return same(label, "status") ? VKF_TYPE_BOOL : same(label, "id") ? VKF_TYPE_NUMBER : VKF_TYPE_TEXT;
  }
  return item->value_type();
}

}  // namespace

// ------------------------------------------------------------ tree <-> value

void scenario_conf_c::_read_property(labeled_value_c* property, vkf_item_c* item, vkf_value_c& value) const {
  const uint32_t type = type_of(property, item);
  // A list keeps its values as child items, and the property's text names the type of the entries.
  // That text therefore becomes the type name and not the value.
  if (type == VKF_TYPE_MULTI_ENTRY) {
    _read_list_strings(item, value);
    value.set_type_name(property->get_text());
    return;
  }
  value = property->get_text();
  const char* name = vkf_enum_value_name(VKF_ENUM_TYPE, type);
  // For an enumeration the general type name would not say which values are allowed, so the name
  // of the particular enumeration is reported instead.
  if (type == VKF_TYPE_ENUM) name = vkf_enum_name(item->enum_index());
  value.set_type_name(name ? name : "");
}

bool scenario_conf_c::_assign_property(labeled_value_c* property, vkf_item_c* item, const vkf_value_c& value,
                                       bool skip_check) {
  if (!property || !item) return false;
  // Works on a copy, so the caller's value stays as it was passed.
  vkf_value_c v(value);
  const uint32_t type = type_of(property, item);
  // Lists have their own path because their entries are children: each string is checked and the
  // old children are replaced as a whole.
  if (type == VKF_TYPE_MULTI_ENTRY) return _recive_array_chars(item, v, skip_check);
  const char* text = v.as_text();
  // The check comes before the assignment, so a text that does not fit leaves the property with
  // its old value. skip_check leaves out this test and the one for lists.
  if (!skip_check && !vkf_enum_c::data_fits_type(text, type, item->enum_index(), item)) return false;
  // Assigned through the value_c base so that its assignment from text is used; the property keeps
  // its label.
  static_cast<value_c&>(*property) = text;
  return true;
}

// ------------------------------------------------------------ host properties

vkf_value_c& scenario_conf_c::_get_host_data(uint32_t row, uint64_t host, vkf_value_c& value) {
  // Errors are reported in the value, with a text that names the host. The host is looked up
  // before the row, so when both are unknown the message is about the host. The caller holds
  // _lock.
  value.clear();
  vkf_item_c* start = nullptr;
  utl_stream_c error;
  if (host != manager_index) {
    start = _host_item(host);
    if (!start) {
      error << "Unable to find host node with index " << static_cast<ull>(host);
      value.set_lookup_error(error.c_str());
      return value;
    }
  }
  scenario_rows_n::row_s r;
  if (!scenario_rows_n::lookup(scenario_rows_n::HOST, row, &r)) {
    value.set_lookup_error("Lookup Error");
    return value;
  }
  if (host == manager_index) {
    // Not every host row has a meaning for the Manager; the flag of the row marks those that do,
    // and others are refused before the tree is searched.
    if (!r.flag) {
      error << "Node \"" << r.object << "\" with property \"" << r.label << "\" is irrelevant for Manager Data";
      value.set_lookup_error(error.c_str());
      return value;
    }
    start = _tree->root();
  }
  vkf_item_c* holder = nullptr;
  // The search is limited to the subtree of the start item, so a host's property is not taken from
  // another host.
  labeled_value_c* property = _find_property(r.object, r.label, start, &holder);
  if (property && holder) {
    _read_property(property, holder, value);
    return value;
  }
  error << "Unable to find node \"" << r.object << "\" with property \"" << r.label << "\", host ";
  if (host == manager_index)
    error << "Manager";
  else if (host == master_index)
    error << "Master";
  else
    error << "Replica #" << static_cast<ull>(host);
  value.set_lookup_error(error.c_str());
  return value;
}

vkf_value_c& scenario_conf_c::get_host_data(uint32_t row, uint64_t host, vkf_value_c& value) {
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(&value)) return value;
  return _get_host_data(row, host, value);
}

uint64_t scenario_conf_c::_replica_index_of_item(const xml_item_c* item) const {
  return _hosts->index_of_item(item);
}

// With a host item it writes that one item. With null it works out which hosts have the property
// and calls itself for each of them. Called with the writer lock held.
bool scenario_conf_c::_set_host_data(uint32_t row, vkf_item_c* host_item, const vkf_value_c& value, bool skip_check) {
  ZKTR_ENTRY("scenario_conf_c::_set_host_data");
  scenario_rows_n::row_s r;
  if (!scenario_rows_n::lookup(scenario_rows_n::HOST, row, &r)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find host property row %u\n", row);
    return false;
  }
  if (host_item) {
    vkf_item_c* holder = nullptr;
    labeled_value_c* property = _find_property(r.object, r.label, host_item, &holder);
    if (property && holder) {
      // Finding the property and fitting its type fail separately: a wrong type is reported here,
      // a missing property further down.
      if (_assign_property(property, holder, value, skip_check)) return true;
      vkf_value_c shown(value);
      ZKTR_PRINT(TR_ERROR, "Unable to set \"%s.%s\" = \"%s\", type doesn't fit\n", r.object, r.label, shown.as_text());
      return false;
    }
    // These tests only choose the wording of the message; the result is false in each case.
    if (host_item == _tree->root() || host_item == _host_item(master_index))
      ZKTR_PRINT(TR_ERROR, "Unable to find node \"%s\" with property \"%s\", host %s\n", r.object, r.label,
                 host_item == _tree->root() ? "Manager" : "Master");
    else
      ZKTR_PRINT(TR_ERROR, "Unable to find node \"%s\" with property \"%s\", Replica #%llu\n", r.object, r.label,
                 static_cast<ull>(_replica_index_of_item(host_item)));
    return false;
  }

  // Every host: properties of "CommonHostProps" live on the master and every
  // replica, the others on the replicas only.
  const vkf_index_tables_c* tables = vkf_index_tables();
  // 0 means that the first host is not yet decided.
  uint64_t start = 0;
  uint32_t object = r.object_row;
  // Climbs from the property's object through its parents until a deciding row is met. An object
  // whose parent is row 18 matches on the second step and starts at the master; reaching row 0 or
  // 19 starts at the first replica. The bound of 100 steps ends the climb even if the parents form
  // a loop.
  for (int steps = 0; tables && steps < 100; ++steps) {
    if (object == 18) {
      start = master_index;
      break;
    }
    if (object == 0 || object == 19) {
      start = _hosts->first_child_index(master_index);
      // A scenario without replicas has nothing to write for such a property, and that counts as
      // success.
      if (!start) return true;
      break;
    }
    uint32_t parent = 0;
    // An unknown row or one that is its own parent ends the climb with start still 0, which is
    // reported as an error below.
    if (!tables->object_row(object, &parent, nullptr) || parent == object) break;
    object = parent;
  }
  if (!start) {
    ZKTR_PRINT(TR_ERROR, "Unable to find the hosts of property \"%s.%s\"\n", r.object, r.label);
    return false;
  }
  bool result = true;
  // A host that fails does not stop the others: false means at least one was not written, while
  // the rest keep the new value.
  for (uint64_t h = start; h; h = _hosts->next_host_index(h)) {
    vkf_item_c* item = _host_item(h);
    if (!item || !_set_host_data(row, item, value, skip_check)) result = false;
  }
  return result;
}

// Writes one host, or the Manager's copy at the root when the index is manager_index. The type is
// checked in both cases.
bool scenario_conf_c::set_host_data(uint32_t row, uint64_t host, const vkf_value_c& value) {
  ZKTR_ENTRY("scenario_conf_c::set_host_data");
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  if (host != manager_index) {
    vkf_item_c* item = _host_item(host);
    if (!item) {
      ZKTR_PRINT(TR_ERROR, "Unable to find host node with index %llu\n", static_cast<ull>(host));
      return false;
    }
    return _set_host_data(row, item, value, false);
  }
  scenario_rows_n::row_s r;
  // An unknown row ends in the same message as an irrelevant one. After a failed lookup the labels
  // can be null, hence the tests in the message.
  if (scenario_rows_n::lookup(scenario_rows_n::HOST, row, &r) && r.flag)
    return _set_host_data(row, _tree->root(), value, false);
  ZKTR_PRINT(TR_ERROR, "Node \"%s\"  with property \"%s\"  is irrelevant for Manager Data\n", r.object ? r.object : "",
             r.label ? r.label : "");
  return false;
}

// The null host item asks _set_host_data to write every host that has the property.
bool scenario_conf_c::set_host_data(uint32_t row, const vkf_value_c& value) {
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  return _set_host_data(row, nullptr, value, false);
}

// Translates the path into a row by building the path of each host row in turn and comparing
// without regard to case, then leaves the writing to the overload that takes a row.
bool scenario_conf_c::set_host_data(const char* path, uint64_t host, const vkf_value_c& value) {
  int64_t match = -1;
  {
    // The reader lock is confined to this block because the overload called afterwards takes the
    // writer lock on the same _lock. Only the row number is carried across; items are looked up
    // again there, so a change in between leaves no stale pointer.
    multi_reader_lock_c guard(_lock);
    if (!_check_mixed_tree(nullptr)) return false;
    vkf_item_c* start = _host_item(host);
    // An unknown host is searched from the root. That serves the Manager; any other unknown index
    // is still refused by the overload called at the end.
    if (!start) start = _tree->root();
    scenario_rows_n::row_s r;
    for (uint32_t row = 0; match < 0 && row < 100000 && scenario_rows_n::lookup(scenario_rows_n::HOST, row, &r); ++row) {
      vkf_item_c* holder = nullptr;
      utl_stream_c text;
      if (_find_property(r.object, r.label, start, &holder) && holder) holder->get_path(text);
      if (strcasecmp(text.c_str(), path ? path : "") == 0) match = row;
    }
  }
  return match >= 0 && set_host_data(static_cast<uint32_t>(match), host, value);
}

// Appends to found without clearing it. A null text collects the property of each host that has
// it, otherwise the text must match exactly, including case. The entries point into the tree, so
// the caller does its own locking and tree check and uses them before the tree changes.
void scenario_conf_c::collect_host_data_values(uint32_t host_row, const char* text, std::vector<host_property_s>& found) {
  scenario_rows_n::row_s r;
  if (!scenario_rows_n::lookup(scenario_rows_n::HOST, host_row, &r)) return;
  for (uint64_t h = master_index; h; h = _hosts->next_host_index(h)) {
    vkf_item_c* item = _host_item(h);
    labeled_value_c* property = item ? _find_property(r.object, r.label, item, nullptr) : nullptr;
    if (property && (!text || same(property->get_text(), text))) found.push_back({h, property});
  }
}

// ------------------------------------------------------------ scenario and group properties

bool scenario_conf_c::_set_scenario_data(uint32_t row, const vkf_value_c& value) {
  ZKTR_ENTRY("scenario_conf_c::_set_scenario_data");
  return _set_row(SCENARIO_ROWS, row, value);
}

bool scenario_conf_c::_set_group_data(uint32_t row, const vkf_value_c& value) {
  ZKTR_ENTRY("scenario_conf_c::_set_group_data");
  return _set_row(GROUP_ROWS, row, value);
}

// Writes without looking at the fixed flag; _set_fixed_row tests that before coming here. Any
// table other than GROUP_ROWS is treated as the scenario table.
bool scenario_conf_c::_set_row(row_table_e table, uint32_t row, const vkf_value_c& value) {
  ZKTR_ENTRY("scenario_conf_c::_set_row");
  scenario_rows_n::row_s r;
  const auto kind = table == GROUP_ROWS ? scenario_rows_n::GROUP : scenario_rows_n::SCENARIO;
  if (!scenario_rows_n::lookup(kind, row, &r)) return false;
  vkf_item_c* holder = nullptr;
  labeled_value_c* property = _find_property(r.object, r.label, nullptr, &holder);
  if (!property || !holder) {
    ZKTR_PRINT(TR_ERROR, "Unable to find node \"%s\" with property \"%s\"\n", r.object, r.label);
    return false;
  }
  if (_assign_property(property, holder, value, false)) return true;
  vkf_value_c shown(value);
  ZKTR_PRINT(TR_ERROR, "Unable to set \"%s.%s\" = \"%s\", type doesn't fit\n", r.object, r.label, shown.as_text());
  return false;
}

// Common body of the two public setters. It takes no lock because they differ in which one they
// need: _lock for the scenario, _group_lock for groups.
bool scenario_conf_c::_set_fixed_row(row_table_e table, uint32_t row, const vkf_value_c& value, bool force) {
  ZKTR_ENTRY("scenario_conf_c::_set_fixed_row");
  if (!_check_mixed_tree(nullptr)) return false;
  scenario_rows_n::row_s r;
  const auto kind = table == GROUP_ROWS ? scenario_rows_n::GROUP : scenario_rows_n::SCENARIO;
  if (!scenario_rows_n::lookup(kind, row, &r)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find property row %u\n", row);
    return false;
  }
  // force lifts only the protection of fixed rows. The type is still checked, since _set_row does
  // not skip that test.
  if (!force && r.flag) {
    ZKTR_PRINT(TR_ERROR, "Unable to reset fixed property \"%s.%s\"\n", r.object, r.label);
    return false;
  }
  return table == GROUP_ROWS ? _set_group_data(row, value) : _set_scenario_data(row, value);
}

bool scenario_conf_c::set_scenario_data(uint32_t row, const vkf_value_c& value, bool force) {
  single_writer_lock_c guard(_lock);
  return _set_fixed_row(SCENARIO_ROWS, row, value, force);
}

bool scenario_conf_c::set_group_data(uint32_t row, const vkf_value_c& value, bool force) {
  single_writer_lock_c guard(_group_lock);
  return _set_fixed_row(GROUP_ROWS, row, value, force);
}

// Works in the same two stages as the host version: the row is found under the reader lock, which
// is released before the setter takes the writer lock.
bool scenario_conf_c::set_scenario_data(const char* path, const vkf_value_c& value, bool force) {
  int64_t match = -1;
  {
    multi_reader_lock_c guard(_lock);
    if (!_check_mixed_tree(nullptr)) return false;
    scenario_rows_n::row_s r;
    for (uint32_t row = 0; match < 0 && row < 100000 && scenario_rows_n::lookup(scenario_rows_n::SCENARIO, row, &r);
         ++row) {
      vkf_item_c* holder = nullptr;
      utl_stream_c text;
      if (_find_property(r.object, r.label, nullptr, &holder) && holder) holder->get_path(text);
      // The first row whose path matches ends the loop through the test of match.
      if (strcasecmp(text.c_str(), path ? path : "") == 0) match = row;
    }
  }
  return match >= 0 && set_scenario_data(static_cast<uint32_t>(match), value, force);
}

// ------------------------------------------------------------ reloading an object

void scenario_conf_c::reload_object(uint32_t object_row, uint64_t host) {
  single_writer_lock_c guard(_lock);
  _reload_object(object_row, host);
}

// Replaces one object with its default from the definition. All refusals come before the
// replacement, so the tree is unchanged unless the last line is reached.
void scenario_conf_c::_reload_object(uint32_t object_row, uint64_t host) {
  ZKTR_ENTRY("scenario_conf_c::reload_object");
  if (!_check_mixed_tree(nullptr)) return;
  const vkf_index_tables_c* tables = vkf_index_tables();
  const char* tag = tables ? tables->object_label(object_row) : nullptr;
  // Keeps the messages below printable when the row has no label.
  if (!tag) tag = "";
  const ull h = host;
  // The row decides which host index is allowed. Rows 0, 17 and 25 are always refused, 1 to 16
  // need host 0, and the others need a host. So row 5 with host 3 is refused, as is row 20 with
  // host 0, while row 20 with host 3 is searched in that host's item.
  if (object_row == 0 || object_row == 17 || object_row == 25) {
    ZKTR_PRINT(TR_ERROR, "Unable to reload Basic object %s with index %llu\n", tag, h);
    return;
  }
  if (object_row >= 1 && object_row <= 16 && host != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to reload Scenario object %s with index %llu\n", tag, h);
    return;
  }
  vkf_item_c* start = nullptr;
  if (host == 0) {
    if (object_row >= 18) {
      ZKTR_PRINT(TR_ERROR, "Unable to reload Host object %s, host index must be set\n", tag);
      return;
    }
    start = _tree->root();
  } else {
    start = _host_item(host);
    if (!start) {
      ZKTR_PRINT(TR_ERROR, "Unable to find host node with index %llu\n", h);
      return;
    }
  }
  // The start item can itself be the object asked for, so it is tested before the search.
  vkf_item_c* object = scenario_rows_n::has_label(start, tag) ? start : _find_object(tag, FIND_OBJECTS, start, false);
  if (!object) {
    ZKTR_PRINT(TR_ERROR, "Unable to find object %s with index %llu\n", tag, h);
    return;
  }
  // Host items and root directories are held by the host index tree: an
  // object that encloses them is not replaced under it.
  for (xml_item_c* i = scenario_rows_n::next_in_subtree(object, object); i;
       i = scenario_rows_n::next_in_subtree(i, object)) {
    const vkf_item_c* v = vkf_item_c::from(i);
    if (v && v->is_object() && (scenario_rows_n::has_label(i, "ReplNode") || scenario_rows_n::has_label(i, "RootDir"))) {
      ZKTR_PRINT(TR_ERROR, "Unable to reload Basic object %s with index %llu\n", tag, h);
      return;
    }
  }
  // The default item is the definition's, which only the process-wide
  // configurator holds; without it the object stays as it is.
  generic_conf_c* generic = generic_configurator();
  // The default depends on the product, the application and whether assured recovery is on, so the
  // same row can give different contents in different scenarios.
  vkf_item_c* fresh = generic ? generic->get_default_object(object_row, _product, _application, assured_recovery())
                              : nullptr;
  if (!fresh) {
    ZKTR_PRINT(TR_ERROR, "Unable to find default object %s with index %llu\n", tag, h);
    return;
  }
  _tree->replace(object, fresh, true);
}
