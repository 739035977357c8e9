// The configurator base: the flags of a relation document, the choice of the
// configurator by application, and the two entries.
#include "application_services/auto_configuration.h"

#include <strings.h>

#include <cstring>

#include "application_services/ha_info.h"
#include "scenario_conf/scenario_conf.h"
#include "tlog/zktr.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// The position in this table is the application code: application_name indexes it and
// application_of returns the index, so "Exchange" stands for 1 and "IIS" for 5. A code written as
// a name by _append_flags comes back through application_of into the factory's switch, so the app_
// constants have to match these positions.
const char* const autocfg_application_names[] = {"FileServer", "Exchange", "Oracle",     "DB2",
                                                  "SQL",        "IIS",      "ControlService", "HyperV",
                                                  "SharePoint", "vCenter",  "CRM",        "FullSystem",
                                                  "CustomApp"};
// Has to equal the number of names above: a larger value lets both lookups read past the array, a
// smaller one hides the last names.
constexpr int32_t autocfg_application_count = 13;

}  // namespace

const char* auto_configuration_c::application_name(int32_t application) {
  return application >= 0 && application < autocfg_application_count ? autocfg_application_names[application] : "";
}

// Exact, case-sensitive match; null and unknown names give -1, which _get_flags takes as "leave
// the caller's value alone".
int32_t auto_configuration_c::application_of(const char* name) {
  if (!name) return -1;
  for (int32_t i = 0; i < autocfg_application_count; ++i)
    if (std::strcmp(name, autocfg_application_names[i]) == 0) return i;
  return -1;
}

// The tree is emptied first, so a refused text never leaves the content of an earlier parse
// behind. True means that there is a root, so callers use tree.root() without a check of their
// own.
bool auto_configuration_c::_parse_text(const char* text, xml_tree_c& tree) {
  ZKTR_ENTRY("auto_configuration_c::_parse_text");
  tree.clear();
  if (!text || !*text) return false;
  // Measured before the parser sees anything; a text of exactly max_tree_bytes still passes.
  if (std::strlen(text) > max_tree_bytes) {
    ZKTR_PRINT(TR_ERROR, "The relation document is larger than %zu bytes\n", max_tree_bytes);
    return false;
  }
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  const bool declared = std::strncmp(p, "<?xml", 5) == 0;
  return tree.load_from_secret_str(text, declared) && tree.root();
}

// Depth-first walk in document order without recursion, so deep nesting costs no stack. The root
// itself is not tested, case is ignored, and the earliest matching item wins whatever the order of
// the names in the list.
xml_item_c* auto_configuration_c::_first_item(xml_item_c* root, std::initializer_list<const char*> names) {
  xml_item_c* item = root ? root->first_child_item() : nullptr;
  while (item) {
    for (const char* name : names)
      if (item->name() && strcasecmp(item->name(), name) == 0) return item;
    if (xml_item_c* child = item->first_child_item()) {
      item = child;
      continue;
    }
    while (item && item != root && !item->next_sibling_item()) item = item->parent_item();
    // After the climb, item is either an ancestor-or-self with a next sibling or the root.
    // Stopping at the root keeps the walk from leaving the subtree it was given.
    item = item && item != root ? item->next_sibling_item() : nullptr;
  }
  return nullptr;
}

// One message for each line: "a\nb" and "a\nb\n" both give two, since a closing line feed starts
// no further line. An empty line in the middle still gives a message with an empty argument, and
// an empty text gives none.
void auto_configuration_c::report_lines_to_messages(const std::string& text, std::vector<message_c>& messages) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      message_c m("EM00461");
      m << text.substr(start).c_str();
      messages.push_back(m);
      return;
    }
    message_c m("EM00461");
    m << text.substr(start, end - start).c_str();
    messages.push_back(m);
    start = end + 1;
  }
}

std::unique_ptr<auto_configuration_c> auto_configuration_c::_create_auto_configurator(int32_t application) {
  switch (application) {
    case app_exchange: return std::make_unique<auto_configuration_exch_c>();
    case app_iis: return std::make_unique<auto_configuration_iis_c>();
    case app_sharepoint: return std::make_unique<auto_configuration_sps_c>();
    case app_vcenter: return std::make_unique<auto_configuration_vtc_c>();
    default: return nullptr;
  }
}

// The version matters only for Exchange, where a class above 2 selects the Exchange 14 variant.
// autoconfig_replica calls the overload without it, because the flags read from the document carry
// no version.
std::unique_ptr<auto_configuration_c> auto_configuration_c::_create_auto_configurator(int32_t application,
                                                                                      int version_class) {
  if (application == app_exchange && version_class > 2) return std::make_unique<auto_configuration_exch14_c>();
  return _create_auto_configurator(application);
}

void auto_configuration_c::_append_flags(utl_stream_c& out, int32_t application, bool needed, bool possible) {
  xml_tree_c tree;
  if (!_parse_text(out.c_str(), tree)) return;
  xml_item_c* root = tree.root();
  root->set_attribute("is_autoconfig_needed", needed);
  root->set_attribute("is_autoconfig_possible", possible);
  root->set_attribute("application", application_name(application));
  // The stream is both source and destination: it is emptied only after its text has been parsed
  // into the tree. A text that does not parse returns earlier and stays as it was.
  out.truncate(0);
  tree.save_to_stream(out, true);
}

// Each output is written only if its attribute is found, so the caller's initial values act as the
// defaults.
void auto_configuration_c::_get_flags(const char* text, int32_t& application, bool& needed, bool& possible) {
  xml_tree_c tree;
  if (!_parse_text(text, tree)) return;
  xml_item_c* root = tree.root();
  if (const char* name = root->attribute_text("application")) {
    const int32_t a = application_of(name);
    if (a >= 0) application = a;
  }
  if (labeled_value_c* v = root->find_attribute("is_autoconfig_needed")) needed = v->as_bool();
  if (labeled_value_c* v = root->find_attribute("is_autoconfig_possible")) possible = v->as_bool();
}

bool auto_configuration_c::autoconfig_replica(const char* tree, utl_stream_c& message,
                                              const auto_configuration_env_s& env) {
  ZKTR_ENTRY("auto_configuration_c::autoconfig_replica");
  int32_t application = app_none;
  // With these defaults a document without flags, or one that cannot be parsed, counts as "nothing
  // to do" and the call returns true before a configurator is made.
  bool needed = false, possible = true;
  _get_flags(tree, application, needed, possible);
  if (!needed) return true;
  if (!possible) return false;
  std::unique_ptr<auto_configuration_c> configurator = _create_auto_configurator(application);
  if (!configurator) {
    ZKTR_PRINT(TR_ERROR, "No automatic configuration for the application %d\n", static_cast<int>(application));
    return false;
  }
  configurator->set_env(env);
  const utl_stream_c text(tree ? tree : "", tree ? std::strlen(tree) : 0);
  return configurator->_autoconfig_replica(text, message);
}

bool auto_configuration_c::compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica,
                                              utl_stream_c& out, std::vector<message_c>& messages) {
  ZKTR_ENTRY("auto_configuration_c::compare_db_configs");
  if (!scenario) return false;
  // A configurator that gives up before setting the flags leaves them at needed but not possible,
  // which autoconfig_replica answers with false.
  bool needed = true, possible = false;
  const int32_t application = static_cast<int32_t>(scenario->application());
  std::unique_ptr<auto_configuration_c> configurator;
  if (application == app_exchange) {
    // The record of an uninitialised master is not consulted; class 0 selects the plain Exchange
    // configurator, whose _fill_halves then turns the master down.
    const int version_class = master.initialised ? master.exchange_record.get_exchange_version_class() : 0;
    configurator = _create_auto_configurator(application, version_class);
  } else {
    configurator = _create_auto_configurator(application, 0);
  }
  if (!configurator) return false;
  const bool result =
      configurator->_compare_db_configs(scenario, master, replica, out, messages, needed, possible);
  // Done for a failed comparison too, so a document that was already written still carries its
  // flags.
  _append_flags(out, application, needed, possible);
  return result;
}
