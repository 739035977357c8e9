// Loading a scenario or a scenario group from a parsed tree, new scenarios
// and groups, and the modes a scenario may be derived into.
#include <memory>

#include "scenario_conf/derived_modes.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/utl_n.h"

namespace {

enum mode_e : uint32_t { TEMPLATE, REGULAR, SYNCHRON, VERIFIC, ASSESSMENT, RECOVERY, BACKWARD, REWIND };
enum product_e : uint32_t { DR, HA, CD, RW };

bool equal_no_case(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

}  // namespace

const uint8_t derived_mode_table[config_mode_count][config_mode_count] = {
    //        Tmpl Reg Syn Ver Ass Rec Bwd Rew
    /* Template   */ {0, 1, 0, 0, 0, 0, 0, 0},
    /* Regular    */ {0, 1, 1, 1, 1, 1, 1, 1},
    /* Synchron   */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* Verific    */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* Assessment */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* Recovery   */ {0, 0, 0, 0, 0, 0, 0, 0},
    /* Backward   */ {0, 1, 1, 1, 1, 1, 0, 1},
    /* Rewind     */ {0, 0, 0, 0, 0, 0, 0, 0},
};

bool scenario_conf_c::is_derived_mode_allowed(uint32_t source, uint32_t target, uint32_t product,
                                              bool assured_recovery) {
  if (source >= config_mode_count || target >= config_mode_count || !derived_mode_table[source][target])
    return false;
  if (assured_recovery && (product == CD || product == RW)) return false;
  switch (target) {
    case SYNCHRON:
    case VERIFIC:
    case RECOVERY:
      return product == DR || product == HA || product == CD;
    case BACKWARD:
      return product == HA;
    case REWIND:
      return assured_recovery && (product == DR || product == HA);
    default:
      return true;
  }
}

uint32_t scenario_conf_c::definition_vkf_version() {
  const generic_conf_c* generic = generic_configurator();
  return generic && generic->vkf_version() ? generic->vkf_version() : current_vkf_version;
}

uint32_t scenario_conf_c::definition_group_version() {
  const generic_conf_c* generic = generic_configurator();
  return generic && generic->group_version() ? generic->group_version() : current_group_version;
}

bool scenario_conf_c::is_application_scenario_type(uint32_t application) {
  return (application >= 1 && application <= 10) || application == 12;
}

void scenario_conf_c::reset() {
  _config_mode = REGULAR;
  _product = 4;
  _application = 13;
  _assured_recovery = 0;
  _hosts->clear();
  reset_tree();
}

bool scenario_conf_c::_check_root_label() const {
  const vkf_item_c* root = _tree ? _tree->root() : nullptr;
  return root && equal_no_case(root->attribute_text("label"), "Scenario");
}

bool scenario_conf_c::_read_scenario_header(uint32_t* version) {
  ZKTR_ENTRY("scenario_conf_c::_read_scenario_header");
  vkf_item_c* root = _tree ? _tree->root() : nullptr;
  if (!root) return false;
  int found = 0;
  uint32_t read_version = version ? *version : 0;
  for (xml_item_c* c = root->first_child_item(); c && found < 5; c = c->next_sibling_item()) {
    vkf_item_c* item = vkf_item_c::from(c);
    if (!item || !item->is_data()) continue;
    const char *label = nullptr, *val = nullptr, *type = nullptr;
    if (!_check_data_content(nullptr, item, false, &label, &val, &type, nullptr, nullptr, nullptr, nullptr) ||
        !label || !val)
      continue;
    const uint32_t kind = item->value_type();
    if (kind == VKF_TYPE_ENUM) {
      const uint32_t enumeration = vkf_enumeration_index(label);
      if (enumeration != VKF_ENUM_PRODUCT && enumeration != VKF_ENUM_APPLICATION &&
          enumeration != VKF_ENUM_CONFIG_MODE)
        continue;
      if (item->enum_index() != enumeration) continue;
      const int64_t index = vkf_enum_index_by_name(enumeration, val);
      if (index < 0) continue;
      if (enumeration == VKF_ENUM_PRODUCT)
        _product = static_cast<uint32_t>(index);
      else if (enumeration == VKF_ENUM_APPLICATION)
        _application = static_cast<uint32_t>(index);
      else
        _config_mode = static_cast<uint32_t>(index);
      ++found;
    } else if (kind == VKF_TYPE_BOOL && scenario_rows_n::same(label, "AssuredRecovery")) {
      if (scenario_rows_n::same(val, "True"))
        _assured_recovery = 1;
      else if (scenario_rows_n::same(val, "False"))
        _assured_recovery = 0;
      else
        continue;
      ++found;
    } else if (kind == VKF_TYPE_NUMBER && scenario_rows_n::same(label, "VKF_VersionNumber")) {
      vkf_value_c number(val);
      const uint32_t v = number.as_uint();
      if (number.is_error()) continue;
      read_version = v;
      ++found;
    }
  }
  if (version) *version = read_version;
  return found == 5 || (found == 4 && read_version == 0);
}

bool scenario_conf_c::_complete_data_for_load_scenario() {
  ZKTR_ENTRY("scenario_conf_c::_complete_data_for_load_scenario");
  const uint64_t hosts = _build_host_tree(nullptr);
  if (!hosts) {
    ZKTR_PRINT(TR_ERROR, "Unable to find any node \"%s\" having prop. \"%s\"\n", "ReplNode", "Index");
    reset();
    return false;
  }
  if (hosts == 1 && _config_mode != ASSESSMENT)
    ZKTR_PRINT(TR_WARNING, "Found only one node \"%s\" having prop. \"%s\"\n", "ReplNode", "Index");
  return true;
}

scenario_conf_c* scenario_conf_c::_load_scenario_from_tree(mixed_vkf_xml_tree_c* tree, bool* translated,
                                                           bool translate) {
  ZKTR_ENTRY("scenario_conf_c::_load_scenario_from_tree");
  if (cfg_value_c* setting = cfg_find_value("TransEarlyVersion", nullptr)) translate = setting->as_bool();
  std::unique_ptr<scenario_conf_c> conf(new scenario_conf_c(tree));
  if (!conf->_check_root_label()) return nullptr;
  uint32_t version = 0;
  if (!conf->_read_scenario_header(&version)) {
    ZKTR_PRINT(TR_ERROR, "Unable to load Scenario, bad VKF format\n");
    return nullptr;
  }
  const bool early = version != definition_vkf_version();
  if (!conf->_complete_data_for_load_scenario()) {
    if (translated) *translated = early;
    ZKTR_PRINT(TR_ERROR, "Unable to Build Replication Tree\n");
    return nullptr;
  }
  if (!translate) {
    if (translated) *translated = false;
    return conf.release();
  }
  if (!early) return conf.release();
  if (translated) *translated = true;
  return _translate_from_early_version(conf.release(), version);
}

scenario_conf_c* scenario_conf_c::_load_group_from_tree(mixed_vkf_xml_tree_c* tree, bool* translated) {
  ZKTR_ENTRY("scenario_conf_c::_load_group_from_tree");
  std::unique_ptr<scenario_conf_c> conf(new scenario_conf_c(tree));
  conf->set_group(true);
  const int64_t row = scenario_rows_n::find(scenario_rows_n::GROUP, nullptr, "Group_VersionNumber");
  vkf_value_c value;
  if (row >= 0) conf->_get_group_data(static_cast<uint32_t>(row), value);
  const uint32_t version = value.as_uint();
  if (row < 0 || value.lookup_failed() || value.is_error()) {
    ZKTR_PRINT(TR_ERROR, "Unable to load Group, bad VKF format\n");
    return nullptr;
  }
  if (version == definition_group_version()) return conf.release();
  if (translated) *translated = true;
  return _translate_group_from_early_version(conf.release());
}

scenario_conf_c* scenario_conf_c::create_new_scenario() {
  ZKTR_ENTRY("scenario_conf_c::create_new_scenario");
  if (!generic_configurator()) {
    ZKTR_PRINT(TR_ERROR, "Unable to create scenario, Generic Configurator is missing\n");
    return nullptr;
  }
  return new scenario_conf_c();
}

scenario_conf_c* scenario_conf_c::create_new_regular_scenario() {
  scenario_conf_c* conf = create_new_scenario();
  if (!conf) return nullptr;
  // All 32 bits set: the scenario has no id yet.
  const int64_t row = scenario_rows_n::find(scenario_rows_n::SCENARIO, nullptr, "ScenarioID");
  if (row >= 0) conf->set_scenario_data(static_cast<uint32_t>(row), vkf_value_c(4294967295u), true);
  return conf;
}

bool scenario_conf_c::_adopt_definition_root(vkf_item_c* root) {
  generic_conf_c* generic = generic_configurator();
  mixed_vkf_xml_tree_c* tree = this->tree();
  if (!tree->version() && generic && generic->tree()) {
    tree->set_version(generic->tree()->version());
    tree->set_encoding(generic->tree()->encoding());
    tree->set_style_sheet(generic->tree()->style_sheet());
  }
  if (tree->add_child(root, nullptr, true)) return true;
  delete root;
  return false;
}

scenario_conf_c* scenario_conf_c::create_new_group_conf() {
  ZKTR_ENTRY("scenario_conf_c::create_new_group_conf");
  generic_conf_c* generic = generic_configurator();
  vkf_item_c* root = generic ? generic->get_group_default_object(vkf_tables_n::group_object_row) : nullptr;
  if (!root) {
    ZKTR_PRINT(TR_ERROR, "Unable to create group, Generic Configurator is missing\n");
    return nullptr;
  }
  std::unique_ptr<scenario_conf_c> conf(new scenario_conf_c(nullptr));
  conf->set_group(true);
  if (!conf->_adopt_definition_root(root)) return nullptr;
  const int64_t row = scenario_rows_n::find(scenario_rows_n::GROUP, nullptr, "Product");
  if (row < 0 || !conf->set_group_data(static_cast<uint32_t>(row), vkf_value_c("Ha"), false))
    ZKTR_PRINT(TR_ERROR, "Unable to set group property %s\n", "Product");
  return conf.release();
}
