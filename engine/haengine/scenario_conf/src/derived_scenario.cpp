// Scenarios made from another one: the switch between Regular and Backward,
// Recovery, Synchron, Verific, Assessment, and the copy of a Regular one.
#include <strings.h>

#include <string>
#include <vector>

#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

// Marks a label that has no row. The helpers below test for it before casting the row to uint32_t,
// because -1 would become 4294967295 and address a row that does not exist.
constexpr int64_t derived_no_row = -1;

int64_t derived_scenario_row(const char* object, const char* label) {
  return scenario_rows_n::find(scenario_rows_n::SCENARIO, object, label);
}

int64_t derived_host_row(const char* object, const char* label) {
  return scenario_rows_n::find(scenario_rows_n::HOST, object, label);
}

// A text shorter than the prefix cannot match, since compare then sees fewer characters than the
// prefix has. An empty prefix matches every text.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The display word of a mode: Backward and Recovery come from the message store.
std::string display_word(const char* mode_name) {
  const char* id = strcasecmp(mode_name, "Backward") == 0   ? "IG00319"
                   : strcasecmp(mode_name, "Recovery") == 0 ? "IG00320"
                                                              : nullptr;
  // A mode with no message id, or one whose message cannot be read, is shown under its own mode
  // name.
  if (!id) return mode_name;
  utl_stream_c text;
  if (!message_store_c::message(id, text)) return mode_name;
  return text.c_str();
}

bool is_switch(uint32_t source, uint32_t target) {
  return (source == VKF_MODE_REGULAR && target == VKF_MODE_BACKWARD) || (source == VKF_MODE_BACKWARD && target == VKF_MODE_REGULAR);
}

// Builds the new name from the old one. With the words "Backward" and "Recovery", Regular "Mail"
// becomes "Backward Mail" when switched and "Recovery_Mail" when recovered.
std::string derived_name(uint32_t source, uint32_t target, const std::string& name, const std::string& source_word,
                         const std::string& word) {
  if (target == VKF_MODE_SYNCHRON || target == VKF_MODE_VERIFIC || target == VKF_MODE_ASSESSMENT) return name;
  if (source == VKF_MODE_BACKWARD && target == VKF_MODE_REGULAR) {
    // Switching back strips the prefix and its blank, so "Backward Mail" gives "Mail" again. The
    // blank is part of the test, so a name like "Backwards" keeps its text and gets the new word
    // in front.
    if (starts_with(name, source_word + " ")) return name.substr(source_word.size() + 1);
    return word + " " + name;
  }
  if (source == VKF_MODE_REGULAR && target == VKF_MODE_BACKWARD) return word + " " + name;
  if (source == VKF_MODE_REGULAR && target == VKF_MODE_REGULAR) return "Copy of " + name;
  // Here the mode word at the start is replaced and the rest is kept as it stands, so the
  // separator of the old name survives. Only names without that word get the underscore form.
  if (starts_with(name, source_word)) return word + name.substr(source_word.size());
  return word + "_" + name;
}

// Keeps the lower half of a 64-bit id, for example 0x100000005 becomes 5.
uint32_t low_32(uint64_t id) { return static_cast<uint32_t>(id & 0xFFFFFFFFu); }

// Writes that the Part allows to fail silently: the copy is returned as built.
void put_scenario(scenario_conf_c* conf, int64_t row, const vkf_value_c& value) {
  // A missing row turns the write into a no-op, which lets callers pass a row lookup straight in
  // without testing it.
  if (row != derived_no_row) conf->set_scenario_data(static_cast<uint32_t>(row), value, true);
}

void put_scenario(scenario_conf_c* conf, int64_t row, const char* text) {
  vkf_value_c value(text);
  put_scenario(conf, row, value);
}

void put_scenario_number(scenario_conf_c* conf, int64_t row, uint64_t number) {
  vkf_value_c value;
  value = static_cast<unsigned long long>(number);
  put_scenario(conf, row, value);
}

void put_host(scenario_conf_c* conf, int64_t row, uint64_t host, const char* text) {
  if (row == derived_no_row) return;
  vkf_value_c value(text);
  conf->set_host_data(static_cast<uint32_t>(row), host, value);
}

void put_every_host(scenario_conf_c* conf, int64_t row, const char* text) {
  if (row == derived_no_row) return;
  vkf_value_c value(text);
  conf->set_host_data(static_cast<uint32_t>(row), value);
}

// A missing row reads as false, so callers treat an absent property like one that is switched off.
bool host_on(scenario_conf_c* conf, int64_t row, uint64_t host) {
  return row != derived_no_row && conf->host_flag(static_cast<uint32_t>(row), host);
}

bool scenario_on(scenario_conf_c* conf, int64_t row) {
  return row != derived_no_row && conf->scenario_flag(static_cast<uint32_t>(row));
}

}  // namespace

// Checks the request against the source first, then copies the source and edits only the copy. It
// returns nullptr when refused or when the host tree cannot be rebuilt; otherwise the caller owns
// the returned scenario.
scenario_conf_c* scenario_conf_c::create_derived_scenario(uint32_t target, uint64_t replica) {
  ZKTR_ENTRY("scenario_conf_c::create_derived_scenario");
  // Held until return, because the source is read through to the last step, where
  // _carry_secure_comm_levels walks its host tree.
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return nullptr;
  const uint32_t source = _config_mode;
  const std::string target_name = vkf_enum_value_name(VKF_ENUM_CONFIG_MODE, target);
  const std::string source_name = vkf_enum_value_name(VKF_ENUM_CONFIG_MODE, source);
  const std::string name = _get_scenario_name();
  const std::string word = display_word(target_name.c_str());
  const std::string new_name = derived_name(source, target, name, source_name, word);
  using ull = unsigned long long;

  const bool switching = is_switch(source, target);
  // A switch without a usable replica index falls back to the replica marked as FailoverHost. An
  // index above master_index is taken as given. A result of 0 means no replica was found and ends
  // the derivation.
  if (switching && replica <= master_index) {
    const int64_t failover = derived_host_row("SpecificReplicaProps", "FailoverHost");
    replica = failover == derived_no_row ? 0 : _find_unique_replica_index(static_cast<uint32_t>(failover));
    if (!replica) {
      ZKTR_PRINT(TR_ERROR, "Unable to find failover replica to build Switch scenario\n");
      return nullptr;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Create derived scenario,replica index is %d", static_cast<int>(replica));

  // Modes outside the table are refused like any derivation the table forbids.
  if (source >= VKF_MODE_NONE || target >= VKF_MODE_NONE ||
      !is_derived_mode_allowed(source, target, _product, _assured_recovery != 0)) {
    ZKTR_PRINT(TR_ERROR, "Unable to create %s scenario from %s (%s) for %s%s\n", word.c_str(), name.c_str(),
               source_name.c_str(), vkf_enum_value_name(VKF_ENUM_PRODUCT, _product),
               _assured_recovery ? " & AR" : "");
    return nullptr;
  }
  // Recovery and Rewind are built around one replica, so the index must lie above the master and
  // exist in the source's host tree. Rewind only needs this check: its rebuild step takes no
  // index.
  if ((target == VKF_MODE_RECOVERY || target == VKF_MODE_REWIND) &&
      (replica <= master_index || !_hosts->find_host_node(replica))) {
    ZKTR_PRINT(TR_ERROR, "Unable to create %s scenario from %s (%s) for replilica #%d\n", word.c_str(), name.c_str(),
               source_name.c_str(), static_cast<int>(replica));
    return nullptr;
  }
  if (replica && target != VKF_MODE_RECOVERY && target != VKF_MODE_REWIND && !switching)
    ZKTR_PRINT(TR_WARNING, "Replica index is irrelevant for %s scenario(%s), ignored\n", word.c_str(), name.c_str());

  // Every refusal above returns before this allocation, so only the rebuild step further down has
  // a copy to delete.
  auto* copy = new scenario_conf_c(*this);
  copy->set_header(target, _product, _application, _assured_recovery != 0);
  put_scenario(copy, derived_scenario_row("Scenario", "ConfigMode"), target_name.c_str());
  // A scenario made from a template gets no derived name here.
  if (source != VKF_MODE_TEMPLATE) put_scenario(copy, derived_scenario_row("Scenario", "ScenarioName"), new_name.c_str());

  // Identity.
  const int64_t id_row = derived_scenario_row("Scenario", "ScenarioID");
  const int64_t descendant_row = derived_scenario_row("Scenario", "DescendantID");
  vkf_value_c source_id;
  if (id_row != derived_no_row) _get_scenario_data(static_cast<uint32_t>(id_row), source_id);
  if (switching) {
    // All values are read from the source before the first write, so the exchange below cannot
    // pick up a value it has just changed.
    vkf_value_c descendant;
    vkf_value_c forward;
    vkf_value_c from_master;
    vkf_value_c from_replica;
    vkf_value_c master_host;
    const int64_t forward_row = derived_scenario_row("Scenario", "IsForward");
    const int64_t from_master_row = derived_scenario_row("Switchover", "FromMasterPingIP");
    const int64_t from_replica_row = derived_scenario_row("Switchover", "FromReplicaPingIP");
    const int64_t host_name_row = derived_host_row("CommonHostProps", "Host");
    if (descendant_row != derived_no_row) _get_scenario_data(static_cast<uint32_t>(descendant_row), descendant);
    if (forward_row != derived_no_row) _get_scenario_data(static_cast<uint32_t>(forward_row), forward);
    if (from_master_row != derived_no_row) _get_scenario_data(static_cast<uint32_t>(from_master_row), from_master);
    if (from_replica_row != derived_no_row) _get_scenario_data(static_cast<uint32_t>(from_replica_row), from_replica);
    if (host_name_row != derived_no_row) _get_host_data(static_cast<uint32_t>(host_name_row), master_index, master_host);
    // The two ids trade places: a source with ScenarioID 7 and DescendantID 9 gives a copy with 9
    // and 7. Switching that copy back restores the original pair.
    put_scenario_number(copy, id_row, descendant.as_ulong());
    put_scenario_number(copy, descendant_row, source_id.as_ulong());
    // The direction flips, and the two ping addresses cross over below because master and replica
    // exchange roles.
    put_scenario(copy, forward_row, forward.as_bool() ? "False" : "True");
    put_scenario(copy, from_replica_row, from_master.as_text());
    put_scenario(copy, from_master_row, from_replica.as_text());
    // Taken from the source's master, since the tree of the copy has not been rebuilt yet.
    put_scenario(copy, derived_scenario_row("Switchover", "HostName"), master_host.as_text());
  } else if (target == VKF_MODE_SYNCHRON || target == VKF_MODE_VERIFIC || target == VKF_MODE_ASSESSMENT) {
    // These modes keep the id of their source, just as derived_name keeps its name.
    put_scenario(copy, id_row, source_id);
  } else {
    // The remaining modes are scenarios of their own and need a fresh id. One made from a template
    // also records the template's id.
    put_scenario_number(copy, id_row, low_32(utl_n::generate_unique_id64()));
    if (source == VKF_MODE_TEMPLATE) put_scenario(copy, derived_scenario_row("Scenario", "TemplateID"), source_id);
    if ((source == VKF_MODE_TEMPLATE || _application == VKF_APP_HYPER_V) && _product == VKF_PRODUCT_HA)
      put_scenario_number(copy, descendant_row, low_32(utl_n::generate_unique_id64()));
  }

  const int64_t data_rewind = derived_host_row("SpecificReplicaProps", "DataRewind");
  const int64_t replication_mode = derived_scenario_row("Scenario", "ReplicationMode");
  const int64_t auto_sync = derived_scenario_row("Scenario", "AutoSynchronization");
  if (target == VKF_MODE_SYNCHRON || target == VKF_MODE_VERIFIC || target == VKF_MODE_RECOVERY) {
    put_scenario(copy, replication_mode, "Scheduling");
    const int64_t rows[3] = {derived_host_row("SchedulerAR", "status"), derived_host_row("SuspendScheduler", "status"), data_rewind};
    // Starts after the master and ends at index 0, so only replicas are visited. Only flags that
    // are on get written; a replica without the property is left alone.
    for (uint64_t h = copy->next_host_index(master_index); h; h = copy->next_host_index(h))
      for (int64_t row : rows)
        if (host_on(copy, row, h)) put_host(copy, row, h, "False");
  }
  if (target == VKF_MODE_RECOVERY) {
    // _adjust_derived_protection reads this row back to find its host, so it must be written
    // before that call.
    put_scenario_number(copy, derived_scenario_row("Scenario", "RecoveryNodeID"), replica);
    put_scenario(copy, derived_scenario_row("Scenario", "OriginalID"), source_id);
    put_scenario(copy, auto_sync, "True");
    put_every_host(copy, data_rewind, "False");
    put_every_host(copy, derived_host_row("Report", "ReplReportStatus"), "False");
  }
  if (target == VKF_MODE_ASSESSMENT) {
    // Asks for the first child again after each removal, until the master has none. The break
    // matters: a failed removal would return the same child forever.
    while (uint64_t first = copy->first_child_host_index(master_index))
      if (!copy->rem_replica(first)) break;
    put_scenario(copy, auto_sync, "False");
    put_scenario(copy, replication_mode, "Online");
    put_every_host(copy, derived_host_row("TriggerFile", "status"), "False");
    put_every_host(copy, derived_host_row("Report", "SynchReportStatus"), "False");
    put_every_host(copy, derived_host_row("Report", "ReplReportTimeout"), "0");
  }

  bool rebuilt = true;
  {
    // The edits below go directly to the copy's tree, so they need its writer lock. The block ends
    // before the copy can be deleted, as the guard must release _lock while that lock still
    // exists.
    single_writer_lock_c copy_guard(copy->_lock);
    if (copy->_product == VKF_PRODUCT_HA &&
        (target == VKF_MODE_SYNCHRON || target == VKF_MODE_VERIFIC || target == VKF_MODE_ASSESSMENT || target == VKF_MODE_RECOVERY)) {
      // The _product field and the "Product" item in the tree must change together, or the two
      // would disagree about the product.
      copy->_product = VKF_PRODUCT_DR;
      vkf_item_c* root = copy->_tree->root();
      if (vkf_item_c* product = copy->_find_object("Product", FIND_DATA, root, false))
        product->set_attribute("val", "Dr");
      if (_application != VKF_APP_HYPER_V && _application != VKF_APP_FULL_SYSTEM)
        if (vkf_item_c* switchover = copy->_find_object("Switchover", FIND_OBJECTS, root, false))
          copy->_tree->remove(switchover);
      for (const char* label : {"DescendantID", "IsForward"})
        if (vkf_item_c* data = copy->_find_object(label, FIND_DATA, root, false)) copy->_tree->remove(data);
    }
    // Modes not named here keep the host tree as copied, and rebuilt stays true for them.
    if (switching)
      rebuilt = copy->_rebuild_tree(1, replica);
    else if (target == VKF_MODE_RECOVERY)
      rebuilt = copy->_rebuild_tree(0, replica);
    else if (target == VKF_MODE_REWIND)
      rebuilt = copy->_rebuild_tree_for_rewind();
  }
  if (!rebuilt) {
    delete copy;
    return nullptr;
  }
  // Must run after copy_guard is gone, because the Backward branch takes the copy's lock itself.
  // It also looks hosts up in the tree, so it has to follow the rebuild.
  copy->_adjust_derived_protection();
  _carry_secure_comm_levels(copy, target, replica);
  ZKTR_PRINT(TR_DEBUG, "Created %s scenario \"%s\" from \"%s\" (replica %llu)\n", target_name.c_str(),
             new_name.c_str(), name.c_str(), static_cast<ull>(replica));
  return copy;
}

// Turns off protection settings that do not apply to the host a Backward or Recovery scenario is
// built around. That host is the FailoverHost replica for Backward and RecoveryNodeID for
// Recovery; 0 means none was found.
void scenario_conf_c::_adjust_derived_protection() {
  if (_config_mode != VKF_MODE_BACKWARD && _config_mode != VKF_MODE_RECOVERY) return;
  uint64_t host = 0;
  if (_config_mode == VKF_MODE_BACKWARD) {
    // Limited to this branch, so the lock is free again before the setters below are called.
    multi_reader_lock_c guard(_lock);
    const int64_t failover = derived_host_row("SpecificReplicaProps", "FailoverHost");
    if (failover != derived_no_row) host = _find_unique_replica_index(static_cast<uint32_t>(failover));
  } else {
    const int64_t row = derived_scenario_row("Scenario", "RecoveryNodeID");
    vkf_value_c value;
    if (row != derived_no_row) get_scenario_data(static_cast<uint32_t>(row), value);
    host = value.lookup_failed() ? 0 : value.as_uint64();
  }
  if (_assured_recovery) put_host(this, derived_host_row("AssuredRecoveryObj", "status"), host, "False");

  const int64_t protection = derived_scenario_row("Scenario", "SystemStateProtection");
  if (!scenario_on(this, protection)) return;
  if (host) {
    const int64_t retain = derived_host_row("SpecificReplicaProps", "RetainSystemState");
    put_host(this, retain, host, "False");
    // In Backward another direct replica may still retain its system state, and then protection
    // stays on. With replicas 2 and 3 and failover host 2, replica 2 is cleared; if 3 still has
    // the flag, the method returns here, otherwise protection goes off below.
    if (_config_mode == VKF_MODE_BACKWARD) {
      for (uint64_t h = first_child_host_index(master_index); h; h = next_sibling_host_index(h))
        if (host_on(this, retain, h)) return;
    }
  }
  put_scenario(this, protection, "False");
}

// Copies the levels along the replica's path to the master. They are collected from the source,
// from the replica upwards, and written to the derived tree in the same order by position.
void scenario_conf_c::_carry_secure_comm_levels(scenario_conf_c* derived, uint32_t target, uint64_t replica) {
  if (target != VKF_MODE_RECOVERY || !derived) return;
  const int64_t row = derived_host_row("SpecificReplicaProps", "SecureCommLevel");
  if (row == derived_no_row) return;
  std::vector<std::string> levels;
  for (uint64_t h = replica; h && h != master_index; h = _hosts->parent_index(h)) {
    vkf_value_c value;
    _get_host_data(static_cast<uint32_t>(row), h, value);
    // A failed lookup still adds an entry. Skipping it would shift each later level to the wrong
    // host.
    levels.push_back(value.lookup_failed() ? "" : value.as_text());
  }
  size_t next = 0;
  // The derived tree may have a different number of hosts on this path, so the walk stops at
  // whichever ends first, the path or the list.
  for (uint64_t h = replica; h && h != master_index && next < levels.size(); h = derived->parent_host_index(h))
    put_host(derived, row, h, levels[next++].c_str());
}
