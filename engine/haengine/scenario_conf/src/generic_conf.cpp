// The configurator built from the schema: finding its parts, the default
// steps that adapt copies to one scenario, the default objects, and the
// builder that installs the process-wide instance.
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_schema.h"
#include "scenario_conf/vkf_validity.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

using scenario_rows_n::has_label;
using scenario_rows_n::next_in_subtree;
using scenario_rows_n::same;

namespace {

// The joined schema starts with room for this much and grows.
constexpr size_t schema_capacity = 11648;

bool is_named(const xml_item_c* item, const char* name) { return item && same(item->name(), name); }

// The names the default steps compare with; beyond the table: empty.
struct scenario_names_s {
  // Neither name is null once names_of has filled the struct, so the steps may dereference them to
  // test for an empty name.
  const char* product;
  const char* application;
  bool assured_recovery;
};

scenario_names_s names_of(uint32_t product, uint32_t application, bool assured_recovery) {
  const char* p = vkf_enum_value_name(VKF_ENUM_PRODUCT, product);
  const char* a = vkf_enum_value_name(VKF_ENUM_APPLICATION, application);
  return {p ? p : "", a ? a : "", assured_recovery};
}

bool flag_matches(const char* text, bool flag) { return same(text, flag ? "True" : "False"); }

// Unlinks and deletes each item but `kept`.
void delete_items(const std::vector<xml_item_c*>& items, const xml_item_c* kept) {
  // Unlinking comes first so that the parent keeps no pointer to a deleted child. The list must
  // not hold an item together with one below it, since deleting the upper one would leave the
  // other dangling.
  for (xml_item_c* r : items) {
    if (r == kept) continue;
    generic_links_n::unlink(r);
    delete r;
  }
}

vkf_item_c* as_vkf(xml_item_c* item) { return vkf_item_c::from(item); }

}  // namespace

generic_conf_tables_s generic_conf_tables_s::builtin() {
  generic_conf_tables_s t;
  t.objects = object_tag_table;
  t.object_count = vkf_tables_n::object_rows;
  t.scenario = scenario_data_table;
  t.scenario_count = vkf_tables_n::scenario_rows;
  t.host = host_data_table;
  t.host_count = vkf_tables_n::host_rows;
  return t;
}

generic_conf_c::generic_conf_c() : scenario_conf_c(nullptr), _tables(generic_conf_tables_s::builtin()) {}

generic_conf_c::~generic_conf_c() = default;

// ----------------------------------------------------------------- fill

bool generic_conf_c::_fill_content() {
  ZKTR_ENTRY("generic_conf_c::_fill_content");
  _tables = generic_conf_tables_s::builtin();
  // The built-in schema's tree comes from its build-time table: the same
  // items as reading its text, without the reading.
  if (_tree->root() || !vkf_schema_load(*_tree)) {
    ZKTR_PRINT(TR_ERROR, "Unable to load generic xml file\n");
    return false;
  }
  return _check_filled();
}

// Collects the parts in one walk over the tree. The first entry of a kind is kept and later ones
// are only reported. Nothing is returned: _check_filled decides afterwards which missing parts are
// fatal.
void generic_conf_c::_find_parts() {
  ZKTR_ENTRY("generic_conf_c::_find_parts");
  auto superfluous = [&](const char* what) { ZKTR_PRINT(TR_ERROR, "Found superfluous VKF entry for %s\n", what); };
  auto store = [&](vkf_item_c*& slot, vkf_item_c* item, const char* what) {
    if (slot)
      superfluous(what);
    else
      slot = item;
  };
  // Uses a separate seen flag because 0 may be a real version number. An entry without "val" does
  // not set it, so a valid entry later in the tree is still accepted.
  auto version = [&](uint32_t& slot, bool& seen, vkf_item_c* item, const char* what) {
    if (seen) {
      superfluous(what);
      return;
    }
    const char* val = item->attribute_text("val");
    if (!val) {
      ZKTR_PRINT(TR_ERROR, "Found invalid VKF entry for %s\n", what);
      return;
    }
    slot = vkf_value_c(val).as_uint();
    seen = true;
  };
  vkf_item_c* root = _tree->root();
  for (xml_item_c* i = root; i; i = next_in_subtree(i, root)) {
    vkf_item_c* item = as_vkf(i);
    if (!item) continue;
    const char* label = item->attribute_text("label");
    if (is_named(item, "definitions") || is_named(item, "commnent")) continue;
    // Two parts are recognised by tag name and the others by their label, so the order of these
    // tests decides what an entry counts as. Only an entry that matches none of them can be
    // reported as empty.
    if (is_named(item, "objects")) {
      store(_objects, item, "objects");
    } else if (is_named(item, "enums")) {
      store(_enums, item, "enums");
    } else if (same(label, "Scenario")) {
      store(_scenario, item, label);
    } else if (same(label, "Group")) {
      store(_group, item, label);
    } else if (same(label, "VKF_VersionNumber")) {
      version(_vkf_version, _has_vkf_version, item, label);
    } else if (same(label, "Group_VersionNumber")) {
      version(_group_version, _has_group_version, item, label);
    } else if (same(label, "ScenarioInfo")) {
      store(_scenario_info, item, label);
    } else if (item->attribute_count() == 0) {
      ZKTR_PRINT(TR_ERROR, "Found empty VKF entry %s\n", item->name() ? item->name() : "");
    }
  }
  // These messages do not stop the fill by themselves. _check_filled tests _enums and _scenario
  // directly; without _objects the definition lookups return nullptr.
  if (!_objects) ZKTR_PRINT(TR_ERROR, "\nSource file doesn't include \"objects\" entry\n");
  if (!_enums) ZKTR_PRINT(TR_ERROR, "\nSource file doesn't include \"enums\" entry\n");
  if (!_scenario) ZKTR_PRINT(TR_ERROR, "\nSource file doesn't include \"%s\" entry\n", "Scenario");
  if (!_group) ZKTR_PRINT(TR_ERROR, "\nSource file doesn't include \"%s\" entry\n", "Group");
  if (!_scenario_info) ZKTR_PRINT(TR_ERROR, "\nSource file doesn't include \"%s\" entry\n", "ScenarioInfo");
  if (!_has_vkf_version) ZKTR_PRINT(TR_ERROR, "\nSource file doesn't include \"%s\" entry\n", "VKF_VersionNumber");
}

bool generic_conf_c::_fill_content(const char* schema_text, const generic_conf_tables_s& tables) {
  ZKTR_ENTRY("generic_conf_c::_fill_content");
  _tables = tables;
  // Filled once: a second fill would leave the stored parts pointing into
  // the old tree.
  if (_tree->root()) {
    ZKTR_PRINT(TR_ERROR, "Unable to load generic xml file\n");
    return false;
  }
  std::string text;
  text.reserve(schema_capacity);
  // A null text is read as an empty one, so it takes the same path as any text that yields no
  // root.
  text = schema_text ? schema_text : "";
  if (!_tree->load_from_text(text.c_str()) || !_tree->root()) {
    ZKTR_PRINT(TR_ERROR, "Unable to load generic xml file\n");
    return false;
  }
  return _check_filled();
}

// Shared last step of both fills. The order counts: _find_parts sets the pointers that the later
// checks need, and the host tree is built from _scenario.
bool generic_conf_c::_check_filled() {
  ZKTR_ENTRY("generic_conf_c::_check_filled");
  _find_parts();
  if (!_enums) return false;
  if (!_check_array_enums() || !_check_tables_consistentcy()) return false;
  // A result of 0 or 1 is refused. _replica_node later depends on this tree to find a host after
  // the master.
  if (!_scenario || _build_host_tree(_scenario) <= 1) {
    ZKTR_PRINT(TR_ERROR, "\nUnable to find nodes \"%s\" in generic xml file having prop. \"%s\"\n\n", "ReplNode",
               "Index");
    ZKTR_PRINT(TR_ERROR, "\nContent of generic xml file is found to be inconsistent\n\n");
    return false;
  }
  // The root directory check writes its findings into the report instead of returning them, so any
  // record at all makes the fill fail.
  vkf_validity_c report;
  _check_array_root_dirs(&report, false);
  if (report.count()) {
    utl_stream_c records;
    report.get_text(records);
    ZKTR_PRINT(TR_ERROR, "%s\n", records.c_str());
    ZKTR_PRINT(TR_ERROR, "\nContent of generic xml file is found to be inconsistent\n\n");
    return false;
  }
  return true;
}

// ----------------------------------------------------------------- default steps

void generic_conf_c::_set_appl_prod_defaults(vkf_item_c* item, uint32_t product, uint32_t application,
                                             bool assured_recovery) const {
  ZKTR_ENTRY("generic_conf_c::_set_appl_prod_defaults");
  if (!item) return;
  // Resolves the two schema notations that depend on the scenario: the value "variable", and the
  // switch_to_set_default items, which set a value on their parent.
  const scenario_names_s names = names_of(product, application, assured_recovery);
  // Switch items are gathered and deleted after the walk, because next_in_subtree needs the
  // current item to still be in the tree.
  std::vector<xml_item_c*> removal;
  for (xml_item_c* i = next_in_subtree(item, item); i; i = next_in_subtree(i, item)) {
    vkf_item_c* v = as_vkf(i);
    if (!v) continue;
    const char* label = v->attribute_text("label");
    // A placeholder is replaced by the real name, so "Product" with "variable" becomes "Dr" for
    // that product. A "variable" under another label is left as it is.
    if (v->is_data() && label && same(v->attribute_text("val"), "variable")) {
      if (same(label, "Application"))
        v->set_attribute("val", names.application);
      else if (same(label, "Product"))
        v->set_attribute("val", names.product);
      else if (same(label, "AssuredRecovery"))
        v->set_attribute("val", assured_recovery ? "True" : "False");
      continue;
    }
    if (!is_named(v, "switch_to_set_default")) continue;
    // Listed before any test, so a switch leaves the copy whether or not it applies or is
    // complete.
    removal.push_back(v);
    const char* variable = v->attribute_text("variable");
    const char* on_case = v->attribute_text("case");
    const char* val = v->attribute_text("val");
    if (!variable || !on_case || !val) continue;
    // A name beyond the tables (empty) is no case of any switch.
    const bool applies = (same(variable, "Application") && *names.application && same(on_case, names.application)) ||
                         (same(variable, "Product") && *names.product && same(on_case, names.product)) ||
                         (same(variable, "AssuredRecovery") && flag_matches(on_case, assured_recovery));
    if (!applies) continue;
    // For example, a data item with val "10" and a switch on Product, case "Dr", val "30" ends up
    // with "30" for Dr and keeps "10" otherwise. If several switches of one parent apply, the last
    // in tree order wins.
    vkf_item_c* target = as_vkf(v->parent_item());
    if (target && target->is_data()) {
      target->set_attribute("val", val);
    } else if (target && target->is_object() && same(v->attribute_text("type"), "Bool") &&
               target->find_attribute("status")) {
      // On an object the switch sets "status", and only if that attribute already exists. The
      // value goes through as_bool, so the result is written as exactly "True" or "False".
      target->set_attribute("status", vkf_value_c(val).as_bool() ? "True" : "False");
    } else {
      utl_stream_c path;
      ZKTR_PRINT(TR_ERROR, "Unable to apply \"%s\" to %s\n", "switch_to_set_default",
                 target ? target->get_path(path) : "");
    }
  }
  delete_items(removal, item);
}

// Evaluates the "relevant" and "irrelevant" markers below an item. A marker either disappears
// alone or takes its parent with it, depending on whether its condition holds for this scenario.
void generic_conf_c::_remove_irrelevant_items(vkf_item_c* item, uint32_t product, uint32_t application,
                                              bool assured_recovery) const {
  ZKTR_ENTRY("generic_conf_c::_remove_irrelevant_items");
  if (!item) return;
  const scenario_names_s names = names_of(product, application, assured_recovery);
  std::vector<xml_item_c*> removal;
  // Unlike the defaults, conditions count inside external objects too.
  auto next = [item](const xml_item_c* at) {
    return static_cast<xml_item_c*>(generic_links_n::next_in_order(at, false, item));
  };
  xml_item_c* i = next(item);
  while (i) {
    const bool relevant = is_named(i, "relevant");
    if (!relevant && !is_named(i, "irrelevant")) {
      i = next(i);
      continue;
    }
    const char* label = i->attribute_text("label");
    const char* val = i->attribute_text("val");
    // A marker without a label or value states no condition, so it has no effect and stays in the
    // tree.
    if (!label || !val) {
      i = next(i);
      continue;
    }
    bool holds = false;
    // The application is searched for inside val, so one marker can list several; product and flag
    // must match the whole value. The test for an empty name is needed because strstr finds an
    // empty string in any text.
    if (same(label, "Application"))
      holds = *names.application && std::strstr(val, names.application) != nullptr;
    else if (same(label, "Product"))
      holds = same(val, names.product);
    else if (same(label, "AssuredRecovery"))
      holds = flag_matches(val, assured_recovery);
    // The marker alone goes when "relevant" holds or "irrelevant" does not. In the other two cases
    // the parent goes: "relevant" for Product "Dr" removes its parent when the product is another
    // one.
    xml_item_c* target = relevant == holds ? i : i->parent_item();
    if (!target) target = item;
    // Targets listed earlier may lie below this one: they go with its
    // children now and must not be deleted a second time.
    removal.erase(std::remove_if(removal.begin(), removal.end(),
                                 [&](xml_item_c* r) { return generic_links_n::is_ancestor(target, r); }),
                  removal.end());
    // The children are deleted at once, but the target stays linked because the walk continues
    // from it. When the target is the parent, i, label and val point into deleted memory after
    // this loop, so i must be set anew before it is used.
    while (generic_node_c* child = target->last_child()) {
      generic_links_n::unlink(child);
      delete child;
    }
    removal.push_back(target);
    i = static_cast<xml_item_c*>(generic_links_n::next_in_order(target, true, item));
  }
  // The item itself may be in the list, when a marker directly below it fails. It has then lost
  // its children but is not deleted, because the caller still holds it.
  delete_items(removal, item);
}

// ----------------------------------------------------------------- default objects

vkf_item_c* generic_conf_c::_replica_node() const {
  // Picks the first host after the master in the schema's own scenario. Index 0 means there is
  // none and gives nullptr.
  const uint64_t replica = host_tree()->next_host_index(master_index);
  return replica ? vkf_item_c::from(host_tree()->host_item(replica)) : nullptr;
}

// Compares ids as numbers, converting the text of each object, while find_definition_by_id
// compares the text itself. Both return the first match in tree order.
vkf_item_c* generic_conf_c::_definition_by_number(uint32_t id) const {
  if (!_objects) return nullptr;
  for (xml_item_c* i = next_in_subtree(_objects, _objects); i; i = next_in_subtree(i, _objects)) {
    vkf_item_c* v = as_vkf(i);
    const char* text = v && v->is_object() ? v->attribute_text("id") : nullptr;
    if (text && vkf_value_c(text).as_uint() == id) return v;
  }
  return nullptr;
}

vkf_item_c* generic_conf_c::find_definition_by_id(const char* id) const {
  if (!_objects || !id) return nullptr;
  for (xml_item_c* i = next_in_subtree(_objects, _objects); i; i = next_in_subtree(i, _objects)) {
    vkf_item_c* v = as_vkf(i);
    if (v && v->is_object() && same(v->attribute_text("id"), id)) return v;
  }
  return nullptr;
}

// Picks the schema item for an object row, copies it and adapts the copy to the scenario. The
// caller owns the result; nullptr means the row has no source.
vkf_item_c* generic_conf_c::get_default_object(uint32_t row, uint32_t product, uint32_t application,
                                               bool assured_recovery) {
  const vkf_item_c* source = nullptr;
  // Rows 0, 17 and 25 are tested before the table and come from the schema's scenario: the
  // scenario itself, its first replica, and the first RootDir object below that replica. Other
  // rows go through the definitions by their table value.
  if (row == 0) {
    source = _scenario;
  } else if (row == 17) {
    source = _replica_node();
  } else if (row == 25) {
    vkf_item_c* node = _replica_node();
    for (xml_item_c* i = node ? next_in_subtree(node, node) : nullptr; i && !source; i = next_in_subtree(i, node)) {
      const vkf_item_c* v = as_vkf(i);
      if (v && v->is_object() && has_label(i, "RootDir")) source = v;
    }
  } else if (row < _tables.object_count) {
    source = _definition_by_number(_tables.objects[row].value);
  }
  if (!source) return nullptr;
  // The steps below rewrite and delete items, so they must work on a copy. The schema itself
  // serves every later call.
  auto* copy = new vkf_item_c(*source, true);
  _set_appl_prod_defaults(copy, product, application, assured_recovery);
  _remove_irrelevant_items(copy, product, application, assured_recovery);
  return copy;
}

// Group objects do not depend on product or application, so the copy is returned without the
// default steps. The caller owns it.
vkf_item_c* generic_conf_c::get_group_default_object(uint32_t row) {
  const vkf_item_c* source = nullptr;
  if (row == 55)
    source = _group;
  else if (row == 56)
    source = _scenario_info;
  else if (row < _tables.object_count)
    source = _definition_by_number(_tables.objects[row].value);
  return source ? new vkf_item_c(*source, true) : nullptr;
}

// ----------------------------------------------------------------- builder

generic_conf_builder_c::generic_conf_builder_c() : generic_conf_builder_c(nullptr, nullptr) {}

// Passes the address of tables on, which marks the schema as given by the caller; the default
// constructor passes null and gets the built-in schema. The address is used only during
// construction, as the fill copies the struct.
generic_conf_builder_c::generic_conf_builder_c(const char* schema_text, const generic_conf_tables_s& tables)
    : generic_conf_builder_c(schema_text ? schema_text : "", &tables) {}

generic_conf_builder_c::generic_conf_builder_c(const char* schema_text, const generic_conf_tables_s* tables) {
  ZKTR_ENTRY("generic_conf_builder_c::generic_conf_builder_c");
  // The scenario side addresses every property by these rows.
  scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  auto* conf = new generic_conf_c();
  // Installed only once filled: nobody sees a half-built configurator.
  if (tables ? conf->_fill_content(schema_text, *tables) : conf->_fill_content()) {
    // The builder keeps ownership, while the environment holds a plain pointer to the same object.
    // The builder must therefore live as long as anyone uses the installed instance.
    _conf = conf;
    scenario_conf_env().generic = conf;
    ZKTR_PRINT(TR_DEBUG, "O.K. Generic Coonfigurator is successfully built up\n");
  } else {
    ZKTR_PRINT(TR_ERROR, "Fatal error, unable to create instance of Generic Coonfigurator\n");
    delete conf;
  }
}

generic_conf_builder_c::~generic_conf_builder_c() {
  generic_conf_c* installed = _conf;
  // Clears the shared pointer only if it still refers to this builder's instance, so one installed
  // later by another builder stays in place. The exchange goes through a local copy because a
  // failed one overwrites its first argument, and _conf would then name the wrong object to
  // delete.
  if (_conf) scenario_conf_env().generic.compare_exchange_strong(installed, nullptr);
  delete _conf;
}
