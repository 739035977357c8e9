// The two self-checks of a scenario: the well-formedness walk and the
// validity check of values and of the rules that tie hosts together. Both
// record every finding and go on; nothing here changes the tree.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_validity.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

using scenario_rows_n::has_label;
using scenario_rows_n::same;

namespace {

constexpr uint32_t no_row = 0xFFFFFFFFu;
constexpr int32_t db_object_id = 6799;
constexpr const char* mapping_id = "4450";

// Rows are taken by object and label: the built-in tables are the authority
// on numbers.
uint32_t checks_host_row(const char* object, const char* label) {
  const int64_t r = scenario_rows_n::find(scenario_rows_n::HOST, object, label);
  return r < 0 ? no_row : static_cast<uint32_t>(r);
}

uint32_t checks_scenario_row(const char* object, const char* label) {
  const int64_t r = scenario_rows_n::find(scenario_rows_n::SCENARIO, object, label);
  return r < 0 ? no_row : static_cast<uint32_t>(r);
}

bool parse_int64(const char* text, int64_t* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || !end || *end) return false;
  *out = v;
  return true;
}

// Walk step in document order from the root's first child.
xml_item_c* next_element(const xml_item_c* item, bool skip_children, const xml_item_c* root) {
  return static_cast<xml_item_c*>(generic_links_n::next_in_order(item, skip_children, root));
}

// The contents of an external object are plain elements; the interface of
// the generic objects takes a VKF element, so a checked child is handed over
// as a VKF element that holds copies of the child's attributes and subtree.
class external_child_copy_c {
 public:
  explicit external_child_copy_c(const xml_item_c* child) : _item(child->name()) {
    for (size_t k = 0; k < child->attribute_count(); ++k) _item.set_attribute(*child->attribute_at(k));
    for (xml_item_c* c = child->first_child_item(); c; c = c->next_sibling_item()) {
      xml_item_c* copy = new xml_item_c(*c, true);
      if (!xml_tree_attach(copy, &_item)) delete copy;
    }
  }
  ~external_child_copy_c() { xml_tree_remove_children(&_item); }
  external_child_copy_c(const external_child_copy_c&) = delete;
  external_child_copy_c& operator=(const external_child_copy_c&) = delete;
  vkf_item_c* item() { return &_item; }

 private:
  vkf_item_c _item;
};

const char* checks_start_tag(const xml_item_c* item, utl_stream_c& text) {
  text.truncate(0);
  return item->write_start_tag(text);
}

}  // namespace

// ------------------------------------------------------------ well-formedness

bool scenario_conf_c::check_consistency(vkf_item_c*) {
  ZKTR_ENTRY("scenario_conf_c::check_consistency");
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  bool ok = true;
  vkf_validity_c report;
  const xml_item_c* root = _tree->root();
  utl_stream_c text;
  for (xml_item_c* i = root->first_child_item(); i;) {
    vkf_item_c* item = vkf_item_c::from(i);
    const vkf_item_c::kind_e kind = item ? item->item_kind() : vkf_item_c::KIND_OTHER;
    if (kind == vkf_item_c::KIND_OBJECT) {
      bool good = false;
      _check_object_content_get_name(item, &good, &report, nullptr);
      if (!good) ok = false;
    } else if (kind == vkf_item_c::KIND_DATA) {
      if (!_check_data_content(&report, item, true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        ok = false;
    } else if (kind == vkf_item_c::KIND_EXTERNAL) {
      for (xml_item_c* c = i->first_child_item(); c; c = c->next_sibling_item()) {
        conf_c* object = _get_generic_object(c);
        if (!object) {
          ok = false;
          ZKTR_PRINT(TR_ERROR, "Unable to create external object for node %s\n", checks_start_tag(c, text));
          continue;
        }
        external_child_copy_c copy(c);
        if (!object->check_consistency(copy.item())) {
          ok = false;
          ZKTR_PRINT(TR_ERROR, "Found inconsistent external object of node %s\n", checks_start_tag(c, text));
        }
      }
    } else if (kind != vkf_item_c::KIND_TITLE) {
      _report_item_error(&report, i, 1, nullptr);
      ok = false;
    }
    i = static_cast<xml_item_c*>(generic_links_n::next_in_order(i, kind == vkf_item_c::KIND_EXTERNAL, root));
  }
  if (report.count()) {
    utl_stream_c findings;
    report.get_text(findings);
    ZKTR_PRINT(TR_ERROR, "%s\n", findings.c_str());
  }
  return ok;
}

// ------------------------------------------------------------ validity

bool scenario_conf_c::check_vkf_validity(vkf_validity_c* report, vkf_item_c*) {
  ZKTR_ENTRY("scenario_conf_c::check_vkf_validity");
  multi_reader_lock_c guard(_lock);
  bool ok = _check_header(report);
  vkf_item_c* root = _tree ? _tree->root() : nullptr;
  if (!root || !root->first_child_item()) {
    if (report) report->add(0, -1, "Scenario", 0);
    return false;
  }
  for (xml_item_c* i = root->first_child_item(); i;) {
    bool descend = true;
    vkf_item_c* item = vkf_item_c::from(i);
    // Plain elements inside an external object are its generic object's to check.
    if (item && !_check_general_validity(report, item, &descend)) ok = false;
    i = next_element(i, !descend, root);
  }
  if (_hosts->host_item(master_index) &&
      (_hosts->count_children(master_index, true) > 0 || _config_mode == VKF_MODE_ASSESSMENT)) {
    const bool dirs = _check_array_root_dirs(report, true);
    const bool compress = _check_compress_attributes(report);
    const bool unique = _check_uniqueue_fields(report);
    const bool features = _check_specific_features(report);
    return ok && dirs && compress && unique && features;
  }
  if (report) report->add(2, -1, "Scenario.ReplNode", 3);
  return false;
}

bool scenario_conf_c::_check_header(vkf_validity_c* report) {
  bool ok = true;
  if (_config_mode == VKF_MODE_NONE) {
    if (report) report->add(0, -1, "Scenario.ConfigMode", 3);
    ok = false;
  }
  if (_product == VKF_PRODUCT_NONE) {
    if (report) report->add(0, -1, "Scenario.Product", 3);
    ok = false;
  }
  if (_application == VKF_APP_NONE) {
    if (report) report->add(0, -1, "Scenario.Application", 3);
    return false;
  }
  return ok;
}

bool scenario_conf_c::_check_general_validity(vkf_validity_c* report, vkf_item_c* item, bool* descend) {
  ZKTR_ENTRY("scenario_conf_c::_check_general_validity");
  if (!item) {
    *descend = false;
    return false;
  }
  if (item->attribute_count() == 0) return true;
  switch (item->item_kind()) {
    case vkf_item_c::KIND_OBJECT: {
      bool ok = false;
      const char* label = _check_object_content_get_name(item, &ok, report, nullptr);
      if (same(item->attribute_text("status"), "False")) *descend = false;
      if ((_application == VKF_APP_FULL_SYSTEM || _application == VKF_APP_HYPER_V) && label &&
          strcasecmp(label, "VirtualNetworkMapping") == 0)
        *descend = false;
      return ok;
    }
    case vkf_item_c::KIND_DATA: {
      data_content_s d;
      if (!_check_data_content(report, item, false, &d)) return false;
      const auto [label, val, type, mandatory, kids, check_if, limits] = d;
      bool ok = true;
      if (!check_if || _check_is_equal(item, check_if)) {
        const uint32_t kind = item->value_type();
        const uint32_t enumeration = item->enum_index();
        const bool last_rule_only =
            _application == VKF_APP_FULL_SYSTEM && label && strcasecmp(label, "VirtualMachineIPOnReplicainDNS") == 0;
        if (!vkf_enum_c::data_fits_type(val, kind, enumeration, item) ||
            (kids && !vkf_enum_c::data_fits_type(kids, kind, enumeration, item))) {
          _report_item_error(report, item, 12, type);
          ok = false;
        } else if (kind == VKF_TYPE_NUMBER && limits && !_check_limits(item)) {
          _report_item_error(report, item, 24, val);
          ok = false;
        } else if (mandatory && kind == VKF_TYPE_MULTI_ENTRY && !last_rule_only) {
          if (!item->first_child_item()) {
            _report_item_error(report, item, 2, nullptr);
            ok = false;
          } else if (!*val) {
            _report_item_error(report, item, 5, "val");
            ok = false;
          }
        } else if (!*val && (mandatory || (kind != VKF_TYPE_TEXT && kind != VKF_TYPE_DEF_FULL_PATH))) {
          _report_item_error(report, item, 5, "val");
          ok = false;
        }
      }
      if (kids && !same(kids, val)) *descend = false;
      return ok;
    }
    case vkf_item_c::KIND_EXTERNAL:
      if (_application == VKF_APP_HYPER_V) {
        xml_item_c* first = item->first_child_item();
        xml_item_c* second = first ? first->first_child_item() : nullptr;
        xml_item_c* list = second ? second->first_child_item() : nullptr;
        if (!list) {
          *descend = false;
          return true;
        }
        for (xml_item_c* vm = list->first_child_item(); vm; vm = vm->next_sibling_item()) {
          const char* fqn = vm->attribute_text("fqn_name");
          if (!same(vm->attribute_text("checked"), "True") || (fqn && *fqn)) continue;
          if (vkf_item_c* name = _find_object("VirtualMachineFQName", FIND_DATA, _tree->root(), false))
            _report_item_error(report, name, 12, "fqn_name");
          *descend = false;
          return false;
        }
        return true;
      } else {
        bool ok = true;
        utl_stream_c text;
        for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
          conf_c* object = _get_generic_object(c);
          if (!object) {
            ZKTR_PRINT(TR_ERROR, "Unable to create external object for node %s\n", checks_start_tag(c, text));
            ok = false;
            continue;
          }
          external_child_copy_c copy(c);
          if (!object->check_vkf_validity(report, copy.item())) {
            ZKTR_PRINT(TR_ERROR, "Found invalid external object of node %s\n", checks_start_tag(c, text));
            ok = false;
          }
        }
        return ok;
      }
    default:
      return true;
  }
}

bool scenario_conf_c::_check_limits(const vkf_item_c* data) const {
  int64_t val = 0;
  if (!data || !parse_int64(data->attribute_text("val"), &val)) return false;
  int64_t bound = 0;
  if (const char* minimum = data->attribute_text("minimum")) {
    if (!parse_int64(minimum, &bound) || val < bound) return false;
  }
  if (const char* maximum = data->attribute_text("maximum")) {
    if (!parse_int64(maximum, &bound) || val > bound) return false;
  }
  return true;
}

bool scenario_conf_c::_check_is_equal(vkf_item_c* data, const char* reference) const {
  const char* wanted = data ? data->attribute_text("is_equal") : nullptr;
  if (!wanted || !reference) return true;
  // The whole reference is followed, whatever its length.
  const std::string whole(reference);
  const size_t dot = whole.find('.');
  if (dot == std::string::npos) return true;
  const std::string object = whole.substr(0, dot);
  const std::string property = whole.substr(dot + 1);
  vkf_item_c* scope = nullptr;
  for (xml_item_c* a = data->parent_item(); a && !scope; a = a->parent_item()) {
    vkf_item_c* v = vkf_item_c::from(a);
    if (v && v->is_object() && (has_label(a, "Scenario") || has_label(a, "ReplNode"))) scope = v;
  }
  if (!scope) return true;
  vkf_item_c* holder = nullptr;
  labeled_value_c* found = _find_property(object.c_str(), property.c_str(), scope, &holder);
  if (!found) return true;
  const char* text = found->get_text();
  return same(text ? text : "", wanted);
}

// ------------------------------------------------------------ rules across hosts

void scenario_conf_c::_report_host_row_error(vkf_validity_c* report, uint32_t row, uint64_t host, int32_t code) {
  if (!report) return;
  scenario_rows_n::row_s r;
  vkf_item_c* host_item = _host_item(host);
  vkf_item_c* holder = nullptr;
  if (host_item && scenario_rows_n::lookup(scenario_rows_n::HOST, row, &r) &&
      _find_property(r.object, r.label, host_item, &holder) && holder) {
    const char* own = holder->attribute_text("label");
    utl_stream_c path;
    path << (own && *own ? own : "label");
    for (xml_item_c* a = holder->parent_item(); a && a != host_item; a = a->parent_item()) {
      const vkf_item_c* v = vkf_item_c::from(a);
      if (v && v->is_title()) continue;
      const char* label = a->attribute_text("label");
      path << "." << (label ? label : "");
    }
    report->add(host, -1, path.c_str(), code);
    return;
  }
  report->add_host_row(row, code, host);
}

bool scenario_conf_c::_check_compress_attributes(vkf_validity_c* report) {
  const uint32_t row = checks_host_row("CommonHostProps", "Compress");
  if (row == no_row) return true;
  scenario_rows_n::row_s r;
  scenario_rows_n::lookup(scenario_rows_n::HOST, row, &r);
  bool ok = true;
  std::vector<const xml_item_c*> compressing;
  for (uint64_t h = master_index; h; h = _hosts->next_host_index(h)) {
    vkf_item_c* node = _host_item(h);
    vkf_item_c* holder = nullptr;
    labeled_value_c* property = node ? _find_property(r.object, r.label, node, &holder) : nullptr;
    if (!property || !holder) continue;
    vkf_value_c value(property->get_text());
    if (value.as_bool()) {
      compressing.push_back(node);
      continue;
    }
    for (const xml_item_c* a = node->parent_item(); a; a = a->parent_item()) {
      for (const xml_item_c* kept : compressing) {
        if (kept != a) continue;
        _report_item_error(report, holder, 20, nullptr);
        ok = false;
      }
    }
  }
  return ok;
}

bool scenario_conf_c::_check_uniqueue_fields(vkf_validity_c* report) {
  auto hosts_with = [this](uint32_t row, bool exact_true) {
    std::vector<uint64_t> found;
    if (row == no_row) return found;
    for (uint64_t h = master_index; h; h = _hosts->next_host_index(h)) {
      vkf_value_c value;
      _get_host_data(row, h, value);
      if (value.lookup_failed()) continue;
      if (exact_true ? same(value.as_text(), "True") : value.as_bool()) found.push_back(h);
    }
    return found;
  };
  auto scenario_on = [this](uint32_t row) {
    if (row == no_row) return false;
    vkf_value_c value;
    _get_scenario_data(row, value);
    return !value.lookup_failed() && value.as_bool();
  };
  bool ok = true;
  // Two settings that may be on for one host between them.
  auto one_between = [&](uint32_t first_row, uint32_t second_row) {
    const std::vector<uint64_t> first = hosts_with(first_row, true);
    const std::vector<uint64_t> second = hosts_with(second_row, true);
    if (first.size() + second.size() < 2) return;
    for (uint64_t h : first) _report_host_row_error(report, first_row, h, 21);
    for (uint64_t h : second) _report_host_row_error(report, second_row, h, 21);
    ok = false;
  };
  one_between(checks_host_row("AssuredRecoveryObj", "status"), checks_host_row("Suspend", "status"));
  if (scenario_on(checks_scenario_row("Scenario", "KeldraneIntegrated")))
    one_between(checks_host_row("AssuredRecoveryObj", "ShadowCopy"), checks_host_row("Suspend", "OffLineShadowCopy"));

  const bool cdp_scenario = scenario_on(checks_scenario_row("Scenario", "IsCDPScenario"));
  const uint32_t cdp_row = checks_host_row("SpecificReplicaProps", "CDPHost");
  const std::vector<uint64_t> cdp = hosts_with(cdp_row, true);
  if (cdp.size() == 1 && !cdp_scenario) {
    _report_host_row_error(report, cdp_row, cdp.front(), 4);
    ok = false;
  } else if (cdp.size() > 1) {
    for (uint64_t h : cdp) _report_host_row_error(report, cdp_row, h, cdp_scenario ? 22 : 4);
    ok = false;
  }
  const uint32_t failover_row = checks_host_row("SpecificReplicaProps", "FailoverHost");
  const std::vector<uint64_t> failover = hosts_with(failover_row, true);
  if (failover.size() > 1) {
    for (uint64_t h : failover) _report_host_row_error(report, failover_row, h, 22);
    ok = false;
  }
  return ok;
}

bool scenario_conf_c::_check_specific_features(vkf_validity_c* report) {
  ZKTR_ENTRY("scenario_conf_c::_check_specific_features");
  auto scenario_value = [this](uint32_t row, vkf_value_c& value) -> bool {
    if (row == no_row) return false;
    _get_scenario_data(row, value);
    return !value.lookup_failed();
  };
  auto scenario_on = [&](uint32_t row) {
    vkf_value_c value;
    return scenario_value(row, value) && value.as_bool();
  };
  auto host_on = [this](uint32_t row, uint64_t host) {
    if (row == no_row) return false;
    vkf_value_c value;
    _get_host_data(row, host, value);
    return !value.lookup_failed() && value.as_bool();
  };
  bool ok = true;

  if (scenario_on(checks_scenario_row("Scenario", "IsCDPScenario")) && !get_generic_object(db_object_id)) {
    ZKTR_PRINT(TR_ERROR, "Cdp scenario is missing corresponding DB object\n");
    if (report) report->add(0, -1, "External", 3);
    ok = false;
  }

  if (_application == VKF_APP_FILE_SERVER) {
    const uint32_t shares = checks_scenario_row("Scenario", "BuildShares");
    if (scenario_on(checks_scenario_row("Switchover", "Automatic")) && !scenario_on(shares)) {
      ZKTR_PRINT(TR_ERROR, "%s\n",
                 "Field Share Management tobe On requires Synchronize Windows Shares field tobe On as well");
      _report_row_error(report, shares, 23);
      ok = false;
    }
  }

  if (_product == VKF_PRODUCT_HA) {
    const uint32_t heartbeat_row = checks_scenario_row("Switchover", "HeartbeatTimeout");
    vkf_value_c heartbeat;
    vkf_value_c alive;
    scenario_value(heartbeat_row, heartbeat);
    scenario_value(checks_scenario_row("Switchover", "IsAliveTimeout"), alive);
    // Wide arithmetic: a huge heartbeat must not wrap below the limit.
    if (3ull * heartbeat.as_ulong() > alive.as_ulong()) {
      ZKTR_PRINT(TR_ERROR, "%s\n", "Value of HeartbeatTimeout surpasses permitted limit 1/3 * IsAliveTimeout");
      _report_row_error(report, heartbeat_row, 25);
      ok = false;
    }
  }

  if (scenario_on(checks_scenario_row("Scenario", "RegistrySynchronization"))) {
    const uint32_t rows[2] = {checks_host_row("ListRegistryPaths_32", "RegistryPaths"),
                              checks_host_row("ListRegistryPaths_64", "RegistryPaths")};
    auto count_of = [this](uint32_t row, uint64_t host) -> size_t {
      vkf_value_c value;
      if (row == no_row) return 0;
      _get_host_data(row, host, value);
      const vkf_string_array_c* list = value.lookup_failed() ? nullptr : value.string_array();
      return list ? list->count() : 0;
    };
    const size_t master_counts[2] = {count_of(rows[0], master_index), count_of(rows[1], master_index)};
    if (!master_counts[0] && !master_counts[1]) {
      ZKTR_PRINT(TR_ERROR, "The list of Registry Keys is empty, while RegistrySynchronization parameter is True");
      _report_host_row_error(report, rows[0], master_index, 32);
      ok = false;
    } else {
      for (uint64_t h = _hosts->next_host_index(master_index); h; h = _hosts->next_host_index(h)) {
        for (int k = 0; k < 2; ++k) {
          if (count_of(rows[k], h) == master_counts[k]) continue;
          ZKTR_PRINT(TR_ERROR, "Host #%u, %s\n", static_cast<unsigned>(h),
                     "Number of Registry Keys on Master and Replica differ");
          _report_host_row_error(report, rows[k], h, 29);
          ok = false;
          break;
        }
      }
    }
  }

  vkf_value_c mode;
  if (scenario_value(checks_scenario_row("Scenario", "ReplicationMode"), mode) &&
      mode.as_replication_mode() == VKF_REPL_SCHEDULING) {
    struct off_rule_s {
      uint32_t row;
      int32_t code;
      const char* shown;  // null: the property's own label
    };
    const off_rule_s rules[3] = {{checks_host_row("SpecificReplicaProps", "DataRewind"), 26, nullptr},
                                 {checks_host_row("SuspendScheduler", "status"), 28, "SuspendScheduler"},
                                 {checks_host_row("SchedulerAR", "status"), 28, "SchedulerAR"}};
    for (uint64_t h = _hosts->next_host_index(master_index); h; h = _hosts->next_host_index(h)) {
      for (const off_rule_s& rule : rules) {
        if (!host_on(rule.row, h)) continue;
        scenario_rows_n::row_s r;
        scenario_rows_n::lookup(scenario_rows_n::HOST, rule.row, &r);
        ZKTR_PRINT(TR_ERROR, "Host #%u, property %s must be set Off if %s is set as %s\n", static_cast<unsigned>(h),
                   rule.shown ? rule.shown : r.label, "ReplicationMode", "Scheduling");
        if (report) report->add_host_row(rule.row, rule.code, h);
        ok = false;
      }
    }
  }

  const uint32_t trigger = checks_host_row("TriggerFile", "status");
  const uint32_t script = checks_host_row("TrigFileScript", "status");
  for (uint64_t h = master_index; h; h = _hosts->next_host_index(h)) {
    if (!host_on(trigger, h) || host_on(script, h)) continue;
    ZKTR_PRINT(TR_ERROR, "Host #%u, use of Trigger File requires corresponding Script to be set On\n",
               static_cast<unsigned>(h));
    if (report) report->add_host_row(script, 27, h);
    ok = false;
  }

  if (_product == VKF_PRODUCT_HA && _application == VKF_APP_HYPER_V) {
    if (!_check_networkmapping(report, 0)) ok = false;
  } else if (_product == VKF_PRODUCT_HA && _application == VKF_APP_FULL_SYSTEM) {
    for (uint64_t h = _hosts->next_host_index(master_index); h; h = _hosts->next_host_index(h))
      if (!_check_networkmapping(report, h)) ok = false;
  }

  if (_config_mode != VKF_MODE_ASSESSMENT && scenario_on(checks_scenario_row("Scenario", "SystemStateProtection"))) {
    const uint32_t retain = checks_host_row("SpecificReplicaProps", "RetainSystemState");
    bool kept = false;
    for (uint64_t h = _hosts->first_child_index(master_index); h && !kept; h = _hosts->next_sibling_index(h))
      kept = host_on(retain, h);
    if (!kept) {
      ZKTR_PRINT(TR_ERROR,
                 "System state snapshot is created, but there are no replicas retain system state snapshots\n");
      if (report) report->add(0, -1, "SystemStateProtection", 31);
      ok = false;
    }
  }
  return ok;
}

bool scenario_conf_c::_check_networkmapping(vkf_validity_c* report, uint64_t host) {
  ZKTR_ENTRY("scenario_conf_c::_check_networkmapping");
  vkf_item_c* start = host ? _host_item(host) : _tree->root();
  const char* label = host ? "ListVirtualNetworkMappingsSwitchover" : "ListVirtualNetworkMappings";
  vkf_item_c* list = start ? _find_object(label, FIND_DATA, start, false) : nullptr;
  if (!list) return true;
  bool any_unassigned = false;
  bool any_assigned = false;
  for (xml_item_c* m = list->first_child_item(); m; m = m->next_sibling_item()) {
    if (!same(m->attribute_text("id"), mapping_id)) continue;
    const char* name = "";
    const char* uuid = "";
    for (xml_item_c* d = m->first_child_item(); d; d = d->next_sibling_item()) {
      const char* field = d->attribute_text("label");
      const char* val = d->attribute_text("val");
      if (!field || !val) continue;
      if (strcasecmp(field, "ReplicaVirtualNetworkName") == 0) name = val;
      if (strcasecmp(field, "ReplicaVirtualNetworkUUID") == 0) uuid = val;
    }
    if (!*name || !*uuid) any_unassigned = true;
    if (*name || *uuid) any_assigned = true;
  }
  if (_application == VKF_APP_HYPER_V) {
    if (!any_unassigned) return true;
    ZKTR_PRINT(TR_ERROR, "Hyper-V HA scenario has unassigned virtual network mapping\n");
    if (report) report->add(0, -1, "Switchover.VirtualNetworkMappingsEdit", 30);
    return false;
  }
  if (any_assigned) return true;
  ZKTR_PRINT(TR_ERROR, "P2V HA scenario has unassigned virtual network mapping\n");
  if (report) report->add(host, -1, "SpecificReplicaProps.VirtualMachine.VirtualNetworkMappingsEditSwitchover", 34);
  return false;
}
