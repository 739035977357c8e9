// Exchange: the master's and the replica's Exchange records become a
// migration plan (pairs, states, new records with their names) written into
// the relation document; the replica hands the document to the service
// manager's Exchange migration.
#include <strings.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "application_db/exch_db_tree.h"
#include "application_services/auto_configuration.h"
#include "application_services/db_service_mng.h"
#include "application_services/exchange_migration.h"
#include "application_services/exchange_migration_data.h"
#include "application_services/ha_info.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr const char* autocfg_exch_helper_name = "Keldrane TDX Helper";

bool autocfg_exch_iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool autocfg_exch_same_path(const std::string& a, const std::string& b) {
  return path_n::pathcmp(a.c_str(), b.c_str()) == 0;
}

// Null for a null scenario and also when the stored object is of another type.
db_conf_c* autocfg_exch_tree(scenario_conf_c* scenario) {
  return scenario ? dynamic_cast<db_conf_c*>(scenario->get_generic_object(db_conf_c::object_id)) : nullptr;
}

// Group prefixes are compared without regard to case; the first match is returned, null if there
// is none.
ex2k_migration_sg_info_c* autocfg_exch_group_by_prefix(ex2k_ha_migration_c& half, const std::string& prefix) {
  for (ex2k_migration_sg_info_c* g : half.migration_groups())
    if (autocfg_exch_iequal(g->base_name, prefix)) return g;
  return nullptr;
}

void autocfg_exch_message(std::vector<message_c>& messages, const char* id, const std::string& argument) {
  message_c m(id);
  m << argument.c_str();
  messages.push_back(m);
}

// The replica of the scenario: the fail-over replica of an HA scenario, the
// one replica under an assured-recovery test of a DR scenario.
std::string autocfg_exch_replica_host(scenario_conf_c& scenario) {
  uint64_t index = 0;
  if (scenario.product() == VKF_PRODUCT_HA) {
    index = scenario.get_failover_replica_index();
  } else {
    std::vector<scenario_conf_c::host_property_s> hosts;
    scenario.get_hosts_by_ar_status("True", hosts);
    if (hosts.size() == 1) index = hosts.front().host;
  }
  // Index 0 means that no single replica was found, for example when two hosts are under test; the
  // message then shows the word "Replica" in place of a host name.
  return index ? scenario.host_text(host_row::host, index) : std::string("Replica");
}

// A name the migration turns into a directory object: not empty, bounded, no
// control characters.
bool autocfg_exch_name_ok(const std::string& name) {
  if (name.empty() || name.size() > auto_configuration_exch_c::max_object_name) return false;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, fall
  // below 0x20 and get every non-ASCII name refused.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Only the target half is checked, groups and their databases alike. The walk stops at the first
// refused name and leaves it in bad, which must not be null.
bool autocfg_exch_plan_names_ok(exch_migration_data_c& plan, std::string* bad) {
  for (ex2k_migration_sg_info_c* g : plan.target.migration_groups()) {
    if (!autocfg_exch_name_ok(g->cn_name)) {
      *bad = g->cn_name;
      return false;
    }
    for (ex2k_migration_mdb_info_c* db : g->dbs())
      if (!autocfg_exch_name_ok(db->cn_name)) {
        *bad = db->cn_name;
        return false;
      }
  }
  return true;
}

// Databases of one source and one target group, each target tried once.
void autocfg_exch_pair_dbs(ex2k_migration_sg_info_c& source, ex2k_migration_sg_info_c& target, bool new_form,
                           const std::string& source_server, const std::string& target_server) {
  for (ex2k_migration_mdb_info_c* s : source.dbs()) {
    for (ex2k_migration_mdb_info_c* t : target.dbs()) {
      // A target that already has a partner is passed over, which keeps the pairing one to one.
      if (t->get_pair()) continue;
      // Public folder databases have to belong to the same folder tree to be partners; for private
      // ones the tree plays no part.
      const bool same_tree = s->private_mdb || autocfg_exch_iequal(s->owning_pf_tree, t->owning_pf_tree);
      // First test: are these the same files? The new form compares database file, system path,
      // kind and base name. The old form compares database file, streaming file and kind, and
      // matches the names with both server names taken into account.
      const bool same_files =
          new_form ? autocfg_exch_same_path(s->edb_file, t->edb_file) &&
                         autocfg_exch_same_path(s->system_path, t->system_path) &&
                         s->private_mdb == t->private_mdb && autocfg_exch_iequal(s->base_name, t->base_name)
                   : autocfg_exch_same_path(s->edb_file, t->edb_file) &&
                         autocfg_exch_same_path(s->slv_file, t->slv_file) && s->private_mdb == t->private_mdb &&
                         same_store_name(s->cn_name, source_server, t->cn_name, target_server);
      if (same_files) {
        // Same files under another folder tree are no match: the search moves to the next target
        // without trying the name test below.
        if (!same_tree) continue;
        s->set_pair(t);
        t->set_pair(s);
        break;
      }
      // Second test, by name alone: the target is a counterpart whose files lie elsewhere. It is
      // paired, marked EX2K_MIGR_GENERATE and given the source's paths, so the written plan
      // describes the master's layout.
      if (is_suffixed_name(s->cn_name, t->cn_name) && s->private_mdb == t->private_mdb && same_tree) {
        s->set_pair(t);
        t->set_pair(s);
        t->set_state(EX2K_MIGR_GENERATE);
        t->edb_file = s->edb_file;
        t->slv_file = s->slv_file;
        if (new_form) {
          t->base_name = s->base_name;
          t->log_file_path = s->log_file_path;
          t->system_path = s->system_path;
        }
        break;
      }
    }
  }
}

}  // namespace

// Fills one half of the plan by way of XML: the host's record is saved, turned into text, parsed
// again by _parse_text and read from its Exchange element. A record whose text exceeds the size
// limit of _parse_text therefore fails here.
bool auto_configuration_exch_c::_init_db_for_1(ha_info_c& info, ex2k_ha_migration_c& half) {
  xml_tree_c written;
  info.save_to_xml(written);
  utl_stream_c text;
  written.save_to_stream(text, true);
  xml_tree_c tree;
  if (!_parse_text(text.c_str(), tree)) return false;
  xml_item_c* root = tree.root();
  // The element may be the document's root or lie deeper, so the root is tested before the search.
  xml_item_c* element =
      root->name_equals("Exchange_server_information") ? root : xml_tree_find(root, "Exchange_server_information", true);
  if (!element || !half.read_from_xml(element)) return false;
  half.adopt_records();
  // The drives are replaced by the volumes the host reported, so that names read from the record
  // do not mix with them.
  if (info.initialised) {
    half.clear_drives();
    for (const auto& [name, type] : info.volumes) half.add_drive(name.c_str());
  }
  return true;
}

// Both records have to be initialised. On failure the plan may be half filled, since the source is
// read before the target; the callers return at once and drop it.
bool auto_configuration_exch_c::_fill_halves(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica,
                                             exch_migration_data_c& plan) {
  ZKTR_ENTRY("auto_configuration_exch_c::_fill_halves");
  if (!scenario || !master.initialised || !replica.initialised) return false;
  if (!_init_db_for_1(master, plan.source) || !_init_db_for_1(replica, plan.target)) {
    ZKTR_PRINT(TR_ERROR, "The Exchange records of the master and the replica cannot be read\n");
    return false;
  }
  return true;
}

bool auto_configuration_exch_c::_compare_db_configs(scenario_conf_c* scenario, ha_info_c& master, ha_info_c& replica,
                                                    utl_stream_c& out, std::vector<message_c>& messages,
                                                    bool& needed, bool& possible) {
  ZKTR_ENTRY("auto_configuration_exch_c::_compare_db_configs");
  exch_migration_data_c plan;
  if (!_fill_halves(scenario, master, replica, plan)) return false;
  // Set only once both halves are read. Until then the flags keep the caller's values, and
  // possible has to be true here because the planning step only ever lowers it.
  needed = possible = true;
  return _make_autoconfig_relations(scenario, plan, out, messages, needed, possible);
}

bool auto_configuration_exch14_c::_compare_db_configs(scenario_conf_c* scenario, ha_info_c& master,
                                                      ha_info_c& replica, utl_stream_c& out,
                                                      std::vector<message_c>& messages, bool& needed,
                                                      bool& possible) {
  ZKTR_ENTRY("auto_configuration_exch14_c::_compare_db_configs");
  exch_migration_data_c plan;
  if (!_fill_halves(scenario, master, replica, plan)) return false;
  needed = possible = true;
  // Each half needs a server name before planning starts, as the pairing and the messages use both
  // names. Returning here leaves the output stream untouched.
  if (plan.source.cn_name.empty()) {
    autocfg_exch_message(messages, "EM03225", scenario->host_text(host_row::host, scenario_conf_c::master_index));
    possible = false;
    return false;
  }
  if (plan.target.cn_name.empty()) {
    autocfg_exch_message(messages, "EM03225", autocfg_exch_replica_host(*scenario));
    possible = false;
    return false;
  }
  const bool result = _make_autoconfig_relations(scenario, plan, out, messages, needed, possible);
  // These two loops only add warnings about either server; neither the result nor the flags
  // change.
  for (const ex2k_ha_migration_c* half : {&plan.source, &plan.target})
    if (!half->is_domain_admin) {
      message_c m("WM00475");
      m << autocfg_exch_helper_name << half->cn_name.c_str();
      messages.push_back(m);
    }
  for (const ex2k_ha_migration_c* half : {&plan.source, &plan.target})
    if (half->is_dag_member) autocfg_exch_message(messages, "WM03013", half->cn_name);
  // Tested after the plan has been written, so the document is there even in this case and
  // compare_db_configs can still record in it that configuration is not possible.
  if (!plan.target.is_mailbox_server) {
    autocfg_exch_message(messages, "ER01490", plan.target.cn_name);
    possible = false;
    return false;
  }
  return result;
}

bool auto_configuration_exch_c::_make_autoconfig_relations(scenario_conf_c* scenario, exch_migration_data_c& plan,
                                                           utl_stream_c& out, std::vector<message_c>& messages,
                                                           bool& needed, bool& possible) {
  ZKTR_ENTRY("auto_configuration_exch_c::_make_autoconfig_relations");
  // Old pairs have to go first: every later step reads a missing pair as "no partner on the other
  // side".
  plan.reset_pairs();
  ex2k_uncheck_items_by_db_tree(&plan.source, autocfg_exch_tree(scenario), false);
  ex2k_mdb_map_t map;
  std::string report;
  // The configuration is needed exactly when the comparison finds the two sides unequal. It runs
  // before the planning changes the target, so the report shows the hosts as they are.
  needed = !plan.source.compare_storage_groups(plan.target, map, report, false);
  _diff1.truncate(0);
  _diff1 << report.c_str();
  return _plan_and_write(scenario, plan, false, out, messages, possible);
}

bool auto_configuration_exch14_c::_make_autoconfig_relations(scenario_conf_c* scenario, exch_migration_data_c& plan,
                                                             utl_stream_c& out, std::vector<message_c>& messages,
                                                             bool& needed, bool& possible) {
  ZKTR_ENTRY("auto_configuration_exch14_c::_make_autoconfig_relations");
  plan.reset_pairs();
  ex2k_ha_info_c::uncheck_unchecked_items_by_db3(&plan.source, autocfg_exch_tree(scenario));
  ex2k_mdb_map_t map;
  std::string report;
  // Above version class 2 the databases are compared directly, at or below it by way of their
  // storage groups.
  const bool equal = plan.source.get_exchange_version_class() > 2
                         ? plan.source.compare_databases(plan.target, map, report, false)
                         : plan.source.compare_storage_groups(plan.target, map, report, false);
  needed = !equal;
  _diff1.truncate(0);
  _diff1 << report.c_str();
  return _plan_and_write(scenario, plan, true, out, messages, possible);
}

// Works in a fixed order: check the drives, pair, mark surplus target records, add the missing
// ones, rename the additions, write. The plan is written even when it cannot be carried out;
// possible is lowered, never raised, and is also the return value.
bool auto_configuration_exch_c::_plan_and_write(scenario_conf_c* scenario, exch_migration_data_c& plan, bool new_form,
                                                utl_stream_c& out, std::vector<message_c>& messages,
                                                bool& possible) {
  ex2k_ha_migration_c& target = plan.target;
  // Where the master keeps its files must exist on the replica.
  for (ex2k_migration_sg_info_c* g : plan.source.migration_groups()) {
    // A missing drive does not end the loop, so one run reports every path that the replica cannot
    // hold.
    if (!target.is_on_available_drive(g->system_path)) {
      autocfg_exch_message(messages, "EM00583", g->cn_name);
      possible = false;
    }
    if (!target.is_on_available_drive(g->log_file_path)) {
      autocfg_exch_message(messages, "EM00584", g->cn_name);
      possible = false;
    }
    for (ex2k_migration_mdb_info_c* db : g->dbs()) {
      if (!target.is_on_available_drive(db->edb_file)) {
        autocfg_exch_message(messages, "EM00585", db->short_label());
        possible = false;
      }
      // The streaming file is looked at only when the target's version class is below 2.
      if (target.get_exchange_version_class() < 2 && !target.is_on_available_drive(db->slv_file)) {
        autocfg_exch_message(messages, "EM00586", db->short_label());
        possible = false;
      }
    }
  }

  // Has to come before the planning below, which tells surplus and missing records by their lack
  // of a pair.
  _pair(plan);

  // Planning: what the replica has and the master lacks goes; what the
  // master has and the replica lacks is made.
  std::vector<std::string> removed;
  // A pass of its own, so that the list of private databases to be removed is complete before
  // check_db_removal is asked about any of them. Checked against a half-built list, the answer
  // could depend on the order of the groups.
  for (ex2k_migration_sg_info_c* g : target.migration_groups())
    for (ex2k_migration_mdb_info_c* db : g->dbs())
      if (!db->get_pair()) {
        db->set_state(EX2K_MIGR_REMOVE);
        if (db->private_mdb) removed.push_back(db->distinguished_name);
      }
  bool planned = true;
  for (ex2k_migration_sg_info_c* g : target.migration_groups()) {
    if (g->get_pair()) continue;
    std::string failures;
    for (ex2k_migration_mdb_info_c* db : g->dbs()) {
      std::string why;
      // Reasons are joined by line feeds because report_lines_to_messages splits them there: two
      // refused databases with one-line reasons give two messages for the group.
      if (!db->check_db_removal(why, removed)) failures += why + "\n";
    }
    if (!failures.empty()) {
      report_lines_to_messages(failures, messages);
      // A refused removal does not stop the planning: the group is still marked below and the
      // document shows the whole plan, while possible is lowered at the end.
      planned = false;
    }
    g->set_state(EX2K_MIGR_REMOVE);
    for (ex2k_migration_mdb_info_c* db : g->dbs()) db->set_state(EX2K_MIGR_REMOVE);
  }
  std::vector<ex2k_migration_sg_info_c*> new_groups;
  std::vector<ex2k_migration_mdb_info_c*> new_dbs;
  for (ex2k_migration_sg_info_c* g : plan.source.migration_groups()) {
    // A paired group gets only the databases it lacks; a source group without a partner is copied
    // whole into the target. The removal loops are finished by now, so they do not see what is
    // added here.
    if (ex2k_migration_sg_info_c* partner = g->get_pair()) {
      for (ex2k_migration_mdb_info_c* db : g->dbs())
        if (!db->get_pair()) new_dbs.push_back(partner->add_db_from(*db));
      continue;
    }
    auto made = std::make_unique<ex2k_migration_sg_info_c>(*g, g->base_name, &target);
    // The raw pointers stay valid after the group is moved into the target's list: the unique_ptr
    // changes hands, the object it points to stays where it is.
    new_groups.push_back(made.get());
    for (ex2k_migration_mdb_info_c* db : made->dbs()) new_dbs.push_back(db);
    std::string key = made->base_name;
    target.storage_groups.emplace_back(std::move(key), std::move(made));
  }
  // Only records added above are renamed; paired ones keep the names that the pairing gave them.
  // The virtual _new_name decides the form of the new name.
  for (ex2k_migration_sg_info_c* g : new_groups) g->cn_name = _new_name(scenario, plan, g->cn_name);
  for (ex2k_migration_mdb_info_c* db : new_dbs) {
    // The group's store list is keyed by name: the key follows.
    const std::string old_name = db->cn_name;
    db->cn_name = _new_name(scenario, plan, old_name);
    if (ex2k_migration_sg_info_c* owner = db->get_owner())
      for (auto& [name, store] : owner->stores)
        if (store.get() == db) name = db->cn_name;
  }
  if (!planned) possible = false;

  xml_tree_c doc;
  plan.save_to_xmldoc(doc);
  doc.set_version("1.0");
  // Emptied only now, when the new document is complete, so the stream holds this plan and nothing
  // from before.
  out.truncate(0);
  doc.save_to_stream(out, true);
  return possible;
}

// Pairs each source group with the first free target group that has the same prefix, circular
// logging setting and log file size. A target that differs in one of these stays unpaired, and the
// planning then removes it and makes a new group from the source.
void auto_configuration_exch_c::_pair(exch_migration_data_c& plan) {
  for (ex2k_migration_sg_info_c* s : plan.source.migration_groups()) {
    ex2k_migration_sg_info_c* t = nullptr;
    for (ex2k_migration_sg_info_c* c : plan.target.migration_groups())
      if (!c->get_pair() && autocfg_exch_iequal(c->base_name, s->base_name) && c->circular_log == s->circular_log &&
          c->log_file_size == s->log_file_size) {
        t = c;
        break;
      }
    if (!t) continue;
    s->set_pair(t);
    t->set_pair(s);
    // Different paths do not prevent the pair, they mark the target EX2K_MIGR_GENERATE. It takes
    // over the master's paths and name only if the names are already equal or the target's version
    // class is 2; otherwise it keeps its own.
    if (!autocfg_exch_same_path(s->log_file_path, t->log_file_path) ||
        !autocfg_exch_same_path(s->system_path, t->system_path)) {
      t->set_state(EX2K_MIGR_GENERATE);
      if (s->cn_name == t->cn_name || plan.target.get_exchange_version_class() == 2) {
        t->log_file_path = s->log_file_path;
        t->system_path = s->system_path;
        t->cn_name = s->cn_name;
      }
    }
    // Databases are matched only inside a pair of groups, so one that sits in another group on the
    // replica counts as missing here and as surplus there.
    autocfg_exch_pair_dbs(*s, *t, false, plan.source.cn_name, plan.target.cn_name);
  }
}

// Here the prefix alone decides; logging settings and group paths are not compared, and the
// target's own paths are left alone.
void auto_configuration_exch14_c::_pair(exch_migration_data_c& plan) {
  for (ex2k_migration_sg_info_c* s : plan.source.migration_groups()) {
    ex2k_migration_sg_info_c* t = autocfg_exch_group_by_prefix(plan.target, s->base_name);
    if (!t) continue;
    s->set_pair(t);
    t->set_pair(s);
    autocfg_exch_pair_dbs(*s, *t, true, plan.source.cn_name, plan.target.cn_name);
    // A target database can be kept if no source database uses its base name. With source base
    // names E00 and E01, a target E05 may stay while a target E01 may not. The test covers paired
    // databases as well.
    for (ex2k_migration_mdb_info_c* tdb : t->dbs()) {
      bool used = false;
      for (ex2k_migration_mdb_info_c* sdb : s->dbs()) used = used || autocfg_exch_iequal(sdb->base_name, tdb->base_name);
      tdb->set_can_keep(!used);
    }
  }
}

// Derives the name from the two server names; the scenario is not used in this variant.
std::string auto_configuration_exch_c::_new_name(scenario_conf_c*, const exch_migration_data_c& plan,
                                                 const std::string& name) {
  return ex2k_name_for_server(name, plan.source.cn_name, plan.target.cn_name);
}

std::string auto_configuration_exch14_c::_new_name(scenario_conf_c* scenario, const exch_migration_data_c&,
                                                   const std::string& name) {
  // Shared by all calls in the process and used only without a scenario; the atomic increment
  // gives concurrent callers different numbers.
  static std::atomic<uint32_t> autocfg_exch_fresh_number{1};
  uint32_t id = 0;
  if (scenario) {
    vkf_value_c value;
    scenario->get_scenario_data(scenario_row::scenario_id, value);
    // A failed lookup of the scenario's id is not an error here: the number becomes 0.
    id = value.lookup_failed() ? 0u : value.as_uint();
  } else {
    id = autocfg_exch_fresh_number.fetch_add(1);
  }
  // The cut comes before the number is added, so the suffix is never cut off. A name within
  // new_name_prefix stays whole: "Sales" with id 42 becomes "Sales_42".
  return name.substr(0, new_name_prefix) + "_" + std::to_string(id);
}

bool auto_configuration_exch_c::_autoconfig_replica(const utl_stream_c& text, utl_stream_c& message) {
  ZKTR_ENTRY("auto_configuration_exch_c::_autoconfig_replica");
  xml_tree_c tree;
  _parse_text(text.c_str(), tree);
  // The plan's names become directory objects: a damaged or hostile one
  // stops the migration before it starts.
  exch_migration_data_c plan;
  std::string bad;
  if (tree.root() && plan.read_from_xmldoc(tree) && !autocfg_exch_plan_names_ok(plan, &bad)) {
    // The log gets only the length of the refused name, because the name itself may hold control
    // characters or be very long.
    ZKTR_PRINT(TR_ERROR, "The migration plan names a record the directory cannot take (%zu bytes)\n", bad.size());
    message_c m("ER06450");
    message << m.text() << "\n";
    return false;
  }
  // Stands in when the environment supplies no service manager; it lives until the end of the
  // method and so outlasts the migration call.
  db_service_mng_c own;
  db_service_mng_c* services = _env.services ? _env.services : &own;
  ptr_string_list_c failures;
  const bool ok = services->config_migration_exchange(tree, failures);
  // The collected failures reach the caller only if the migration failed, one per line and without
  // empty entries for missing names; after a success the message stays untouched.
  if (!ok)
    for (const void* d = failures.first(); d; d = failures.next())
      if (const char* line = failures.get_current_name()) message << line << "\n";
  return ok;
}
