/*
 * Verifies or applies, on a live scenario, a configuration file already received, then carries the
 * same step down the replica tree. Both commands load that file through the sanity check, list the
 * properties that differ from the running configuration and hand them to action objects one by
 * one. Verify sends the file and then its command to the direct replicas, so it has to come before
 * apply, which sends its command alone and counts on the file being there. Apply renames the file
 * over the scenario file once the replicas have agreed.
 */
#include "scenario_conf_runtime/changed_sce_prop_utl.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "replication/scenario_stats.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "ha_core/ha_module.h"
#include "application_services/installed_services.h"
#include "haengine_notifier/notifier.h"
#include "tlog/zktr.h"
#include "transport/sys_info_xml.h"
#include "transport/transport_env.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "transport/zknet_proxy.h"
#include "transport/zknet_status.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Rows of the index tables this unit reads.

// The running configuration is read only under its lock: a reload swaps it
// and frees the old one as soon as the lock is let go. Nothing here holds the
// lock across a connection: what a send needs is copied out first.
bool has_conf(replicator_c& scenario) {
  mtk_lock_c l(&scenario.conf_lock());
  return scenario.conf() != nullptr;
}

// The properties that differ between the running and the received configuration.
bool changed_properties(replicator_c& scenario, scenario_conf_c& received, scenario_conf_c::update_list_t& changes) {
  // The whole comparison runs under the lock, since it reads the running configuration until the
  // list is complete. False means there was nothing to compare with, which is different from true
  // with an empty list.
  mtk_lock_c l(&scenario.conf_lock());
  scenario_conf_c* current = scenario.conf();
  if (!current) return false;
  scenario_conf_c::get_changed_scenario_properties(*current, received, changes);
  return true;
}

// As changed_properties; a scenario that has stopped since the sanity check
// compared nothing, and the answer says so rather than keeping its "true".
bool changed_or_refused(replicator_c& scenario, scenario_conf_c& received, scenario_conf_c::update_list_t& changes,
                        z_data_c& answer, int32_t source) {
  if (changed_properties(scenario, received, changes)) return true;
  message_c m("ER09001");
  changed_sce_prop_utl_c::add_error_item(answer, source, scenario.host_index(), "", m.text());
  return false;
}

// A scenario-level file name of this scenario; false when the configuration
// directory is not known, so no file outside it is ever named.
bool scenario_file_name(replicator_c& scenario, int32_t kind, uint32_t id, uint64_t host, char* buffer) {
  char dir[4096] = "";
  scenario._get_config_dir(dir);
  if (!*dir) return false;
  return scenario.create_spool_file_name(kind, id, host, buffer, 0);
}

std::string host_text(scenario_conf_c* conf, uint32_t row, uint64_t host) {
  return conf ? conf->host_text(row, host) : std::string();
}

// The direct replicas of this host; false without a configuration.
bool kids_of(replicator_c& scenario, std::vector<uint64_t>& kids) {
  mtk_lock_c l(&scenario.conf_lock());
  scenario_conf_c* conf = scenario.conf();
  if (!conf) return false;
  // Host index 0 ends the sibling walk, so it can't stand for a replica. Replicas of replicas are
  // left out; their parent reaches them when it handles the same command.
  for (uint64_t kid = conf->first_child_host_index(scenario.host_index()); kid; kid = conf->next_sibling_host_index(kid))
    kids.push_back(kid);
  return true;
}

// How to reach one replica, as the running configuration says.
struct kid_address_s {
  bool proxy_read = true;
  bool use_proxy = false;
  zknet_proxy_setting_s proxy{};
  uint32_t address = 0;
  uint16_t port = 0;
  std::string name;
};

kid_address_s kid_address(replicator_c& scenario, uint64_t kid) {
  kid_address_s a;
  mtk_lock_c l(&scenario.conf_lock());
  scenario_conf_c* conf = scenario.conf();
  if (!conf) return a;
  // A false return is kept in proxy_read instead of being read as "no proxy": kid_link_c then
  // refuses to connect, as going direct could bypass a proxy the configuration asks for.
  a.proxy_read = conf->if_use_proxy_server(kid, &a.use_proxy, &a.proxy);
  a.address = conf->get_host_data_ip_address(kid);
  vkf_value_c port;
  conf->get_host_data(host_row::port, kid, port);
  a.port = port.lookup_failed() ? 0 : port.as_ushort();
  a.name = host_text(conf, host_row::host, kid);
  return a;
}

// Prefers the long text written into the stream, then the short one, then an empty string.
// Returning std::string copies the characters before the local stream that holds them is
// destroyed.
std::string transfer_error(int32_t code) {
  utl_stream_c text;
  const char* short_text = get_transfer_error_text(code, text);
  return text.length() ? text.c_str() : (short_text ? short_text : "");
}

}  // namespace

// Adds at most one reason, but sets "Result" to false in any case, so a null or empty text still
// makes the command fail. A null xpath is written as an empty one.
void changed_sce_prop_utl_c::add_error_item(z_data_c& answer, int32_t error_source, uint64_t host_index,
                                            const char* xpath, const char* text) {
  if (text && *text) {
    utl_stream_c item;
    format_error_message_xml(error_source, host_index, xpath ? xpath : "", text, item);
    z_data_c::append_reason(answer, item.c_str());
  }
  answer.add_generic_value("Result", false);
}

// ---------------------------------------------------------------- 103 and 104

bool changed_sce_prop_utl_c::verify_conf(replicator_c& scenario, z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::verify_conf");
  z_data_c scratch;
  // Without an answer from the caller the findings go to scratch, so the code below can write to a
  // without testing for null.
  z_data_c& a = answer ? *answer->data() : scratch;
  scenario_conf_c* received = nullptr;
  if (!sanity_check_conf(scenario, command, a, &received)) return false;
  std::unique_ptr<scenario_conf_c> owned(received);
  scenario_conf_c::update_list_t changes;
  bool local = false;
  if (changed_or_refused(scenario, *received, changes, a, source_verify))
    local = verify_scenario_properties(scenario, *received, changes, a);
  // The replicas verify even when this host failed: one answer holds the findings of the whole tree.
  const bool below = send_updated_scenario_to_kids(scenario, a) &&
                     send_command_to_kids(scenario, z_cmd::verify_runtime_updated_conf, *command.data(), a);
  changes.remove_all();
  // True means that this host passed and that the direct replicas were reached and replied. A
  // replica that replied with a failed check shows up as "Result" false in the answer, not here.
  return local && below;
}

// The order matters: sanity check, HA record, local properties, replicas, and the scenario file at
// the end. A failure in any step before the rename leaves the old scenario file in place.
bool changed_sce_prop_utl_c::apply_conff(replicator_c& scenario, z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::apply_conff");
  z_data_c scratch;
  z_data_c& a = answer ? *answer->data() : scratch;
  scenario_conf_c* received = nullptr;
  // On failure received stays null and owned is empty; the method still runs to its end so that
  // the master sends the notification.
  bool result = sanity_check_conf(scenario, command, a, &received);
  std::unique_ptr<scenario_conf_c> owned(received);
  scenario_conf_c::update_list_t changes;
  if (result) {
    if (ha_scenario_updater_c* ha = engine_env().ha_updater.load()) {
      ha->update_ha_scenario(*received);
    } else if (received->product() == VKF_PRODUCT_HA) {
      // The HA record of the scenario would keep the old configuration.
      message_c m(replicator_c::unavailable_message);
      m << z_command_c::name_by_type(z_cmd::apply_runtime_updated_conf);
      add_error_item(a, source_apply, scenario.host_index(), "", m.text());
      result = false;
    }
  }
  // The && chain stops at the first false, so the replicas get no apply command unless the changed
  // properties have taken effect here.
  if (result)
    result = changed_or_refused(scenario, *received, changes, a, source_apply) &&
             update_scenario_properties(scenario, *received, changes, a) &&
             send_command_to_kids(scenario, z_cmd::apply_runtime_updated_conf, *command.data(), a);
  changes.remove_all();
  // send_command_to_kids() returns true for a replica that was reached and refused, so its verdict
  // has to be read from the answer. With two replicas, one answering true and the other false,
  // result is still true here, said becomes false, and the file is not renamed.
  bool said = true;
  a.get_generic_value("Result", said);
  // A replica that answered false has not applied: the file stays as it is.
  if (result && !said) result = false;
  if (result) result = update_scenario_file(scenario, *received, a);
  owned.reset();
  // Replicas report through the answer they return; ER09005 goes out from the master, so one
  // failed change doesn't raise it once per host.
  if (!result && scenario.is_master()) notifier_c::notify(scenario.scenario_id(), scenario.host_index(), "ER09005", {});
  return result;
}

// Uses the command for its type alone; the configuration comes from the file saved on this host.
// On true with a non-null received the caller owns the loaded object, and on false *received is
// null.
bool changed_sce_prop_utl_c::sanity_check_conf(replicator_c& scenario, z_command_c& command, z_data_c& answer,
                                               scenario_conf_c** received) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::sanity_check_conf");
  if (received) *received = nullptr;
  answer.add_generic_value("Result", true);
  const int32_t source = command.get_type() == z_cmd::apply_runtime_updated_conf ? source_apply : source_verify;
  if (!can_apply_changes(scenario)) {
    message_c m("ER09001");
    add_error_item(answer, source, scenario.host_index(), "", m.text());
    return false;
  }
  char name[path_n::max_path] = "";
  std::unique_ptr<scenario_conf_c> conf;
  if (scenario_file_name(scenario, zft_updated_config, scenario.scenario_id(), scenario.host_index(), name)) {
    bool translated = false;
    // The loader holds the file to its size and format limits.
    conf.reset(scenario_conf_c::load_scenario_from_file(name, &translated, true));
  }
  if (conf) {
    // A file of another scenario is no update of this one.
    vkf_value_c id;
    conf->get_scenario_data(scenario_row::scenario_id, id);
    // With scenario 7 running, a file that holds id 9, or no id, is dropped here and takes the
    // same path as a file that can't be loaded.
    if (id.lookup_failed() || id.as_uint() != scenario.scenario_id()) {
      ZKTR_PRINT(TR_ERROR, "The updated scenario file %s belongs to scenario %s\n", name,
                 id.lookup_failed() ? "?" : id.as_text());
      conf.reset();
    }
  }
  // Three cases end here: no known configuration directory, a file that fails to load, and a file
  // of another scenario. In the first, name is still empty.
  if (!conf) {
    message_c m("ER00033");
    m << name;
    add_error_item(answer, source, scenario.host_index(), "", m.text());
    return false;
  }
  // The service list is taken out, filled in and put back, so the configuration handed to the
  // caller carries the completed services. Without installed_services the list goes back as it was
  // read.
  ptr_list_ct<service_entry_s> services;
  conf->get_monitor_service_list(services);
  if (installed_services_c* installed = engine_env().installed_services.load())
    installed->complete(services);
  else if (services.first())
    ZKTR_PRINT(TR_WARNING, "The monitored services are taken as listed: no installed services to complete them\n");
  conf->initialize_customized_service_list(services);
  services.remove_all();
  // If the caller passed no pointer, conf still owns the object and frees it on return.
  if (received) *received = conf.release();
  return true;
}

// Both commands ask this before they read the file. A scenario passes when it is running or
// suspended, flag is clear, and its HA state, if it has one, is stable.
bool changed_sce_prop_utl_c::can_apply_changes(replicator_c& scenario) {
  bool flag = false;
  const int32_t state = scenario.stats.get_state(&flag);
  if (state != scenario_stats_c::st_running && state != scenario_stats_c::st_suspend) return false;
  // A state not yet reached (or entered for a maintenance reboot) takes no change.
  if (flag) return false;
  ha_stats_c* ha = scenario.stats.get_ha_stats();
  if (ha && ha->get_ha_state() != ha_host_stats_c::st_stable) return false;
  return has_conf(scenario);
}

// ---------------------------------------------------------------- properties

bool changed_sce_prop_utl_c::verify_scenario_properties(replicator_c& scenario, scenario_conf_c& received,
                                                        scenario_conf_c::update_list_t& changes, z_data_c& answer) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::verify_scenario_properties");
  bool all = true;
  for (auto* p = changes.first(); p; p = changes.next(p))
    if (!do_property_action(scenario, received, *p, answer, true)) all = false;
  return all;
}

bool changed_sce_prop_utl_c::update_scenario_properties(replicator_c& scenario, scenario_conf_c& received,
                                                        scenario_conf_c::update_list_t& changes, z_data_c& answer) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::update_scenario_properties");
  // Stops at the first failure, unlike the verify pass, which goes on so that one answer lists the
  // findings for all changed properties. Later properties stay untouched here, while those already
  // done keep their new value.
  for (auto* p = changes.first(); p; p = changes.next(p))
    if (!do_property_action(scenario, received, *p, answer, false)) return false;
  return true;
}

changed_sce_prop_action_c* changed_sce_prop_utl_c::create_property_action(
    replicator_c& scenario, scenario_conf_c& received, const scenario_conf_c::update_result_s& property) {
  return changed_sce_prop_action_c::create(scenario, received, property);
}

// perform() does the check or the run-time change; on apply, the value is then written to the
// running configuration as well. That order keeps a value whose action failed out of the
// configuration.
bool changed_sce_prop_utl_c::do_property_action(replicator_c& scenario, scenario_conf_c& received,
                                                const scenario_conf_c::update_result_s& property, z_data_c& answer,
                                                bool verify) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::do_property_action");
  std::unique_ptr<changed_sce_prop_action_c> action(create_property_action(scenario, received, property));
  if (!action) return false;
  sce_prop_failures_t failures;
  // A property that doesn't concern this host counts as done, yet on apply it still goes through
  // apply_to_conf() below. When a script that runs on the master changes, a replica skips the
  // action but updates its own running configuration, so the hosts keep the same settings.
  const bool relevant = action->is_relevant();
  int32_t code = relevant ? action->perform(failures, verify) : changed_sce_prop_action_c::done;
  if (!verify && code == changed_sce_prop_action_c::done) {
    bool applied;
    {
      // The pointer is fetched anew under the lock, since a reload may have replaced the
      // configuration while perform() ran.
      mtk_lock_c l(&scenario.conf_lock());
      scenario_conf_c* current = scenario.conf();
      applied = current && action->apply_to_conf(*current);
    }
    if (!applied) {
      message_c m("ER09007");
      m << action->item_label();
      failures.push_back(m.text());
      code = changed_sce_prop_action_c::failed;
    }
  }
  const int32_t row = action->get_reported_index();
  action.reset();
  if (code == changed_sce_prop_action_c::done) return true;
  report_property_errors(scenario, received, failures, verify ? source_verify : source_apply, property, answer, row);
  ZKTR_PRINT(TR_ERROR, "Can't do the action,verify or update ? %d", verify ? 1 : 0);
  return false;
}

void changed_sce_prop_utl_c::report_property_errors(replicator_c& scenario, scenario_conf_c& received,
                                                    const sce_prop_failures_t& failures, int32_t error_source,
                                                    const scenario_conf_c::update_result_s& property,
                                                    z_data_c& answer, int32_t reported_row) {
  utl_stream_c path;
  const char* xpath = nullptr;
  // A negative row means there is no place in the configuration to point to, and the texts go out
  // with an empty path. Otherwise the path is built from the received configuration, which holds
  // the rejected value.
  if (reported_row >= 0) {
    if (property.is_scenario_property) {
      xpath = received.scenario_data_path(static_cast<uint32_t>(reported_row), path);
    } else {
      multi_reader_lock_c l(received.scenario_lock());
      xpath = received._host_data_path(static_cast<uint32_t>(reported_row), property.host_index, path);
    }
  }
  for (const std::string& text : failures)
    add_error_item(answer, error_source, scenario.host_index(), xpath ? xpath : "", text.c_str());
  // A failure without a text still fails the command.
  answer.add_generic_value("Result", false);
}

// ---------------------------------------------------------------- the replicas

bool changed_sce_prop_utl_c::send_updated_scenario_to_kids(replicator_c& scenario, z_data_c& answer) {
  // The file goes ahead of the verify command, because a replica's sanity check loads its own
  // saved copy.
  ZKTR_ENTRY("changed_sce_prop_utl_c::send_updated_scenario_to_kids");
  std::vector<uint64_t> kids;
  if (!kids_of(scenario, kids)) return false;
  if (kids.empty()) return true;
  char name[path_n::max_path] = "";
  if (!scenario_file_name(scenario, zft_updated_config, scenario.scenario_id(), scenario.host_index(), name)) {
    ZKTR_PRINT(TR_ERROR, "The updated scenario file of scenario %u has no name\n", scenario.scenario_id());
    answer.add_generic_value("Result", false);
    return false;
  }
  // One file object serves all replicas; HostIndex is set again before each send to name the
  // receiver. The first failed send ends the loop, and verify_conf() then sends no verify command
  // to the replicas.
  z_file_c file(zft_updated_config, name, 'R', 0);
  file.data()->add_generic_value("ScenarioID", scenario.scenario_id());
  for (uint64_t kid : kids) {
    file.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(kid));
    if (!send_updated_scenario_to_kid(scenario, file, name, answer, kid)) return false;
  }
  return true;
}

bool changed_sce_prop_utl_c::send_updated_scenario_to_kid(replicator_c& scenario, z_file_c& file, const char* name,
                                                          z_data_c& answer, uint64_t kid) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::send_updated_scenario_to_kid");
  const int32_t rc = send_file_sync(scenario, kid, file);
  if (rc == 0) return true;
  const std::string error = transfer_error(rc);
  message_c m("ER00105");
  m << (name ? name : "") << kid_address(scenario, kid).name.c_str() << error.c_str();
  add_error_item(answer, source_kid, kid, "", m.text());
  ZKTR_PRINT(TR_ERROR, "Send updated scenario file to kid %d failed,the error is %s", static_cast<int>(kid),
             error.c_str());
  return false;
}

namespace {

// A management connection to one replica's engine for one exchange.
class kid_link_c {
 public:
  // Connects in the constructor, so status() has to be zknet_ok before sender() is used. The
  // address is copied out by kid_address() first, which keeps the configuration lock free during
  // the connect.
  kid_link_c(replicator_c& scenario, uint64_t kid)
      : _sender(scenario.host_index(), z_connect_data_c::prod_management, 0) {
    ZKTR_ENTRY("kid_link_c::kid_link_c");
    kid_address_s a = kid_address(scenario, kid);
    if (!a.proxy_read) {
      ZKTR_PRINT(TR_ERROR, "Unable to load Proxy info data from scenario conf.\n");
      _status = 5;
      return;
    }
    // "Prod" 0: the general management receiver, which takes the updated file
    // and 103 and 104 only from a parent that proves it belongs to the deployment.
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_management;
    cd.engine_auth = true;
    _status = _sender.connect(a.address, a.port, cd, nullptr, a.use_proxy ? &a.proxy : nullptr, true, true);
  }
  ~kid_link_c() {
    if (_sender.duplex()) _sender.duplex()->disconnect();
  }
  kid_link_c(const kid_link_c&) = delete;
  kid_link_c& operator=(const kid_link_c&) = delete;
  int32_t status() const { return _status; }
  z_sender_c& sender() { return _sender; }

 private:
  z_sender_c _sender;
  int32_t _status = zknet_ok;
};

}  // namespace

int32_t changed_sce_prop_utl_c::send_file_sync(replicator_c& scenario, uint64_t kid, z_file_c& file) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::send_file_sync");
  kid_link_c link(scenario, kid);
  if (link.status() != zknet_ok) return link.status();
  z_data_c reply;
  const int32_t rc = link.sender().send_file_sync(file, &reply);
  if (rc != zknet_ok) return rc;
  // A receiver that did not keep the file sends no reply.
  bool kept = false;
  // && binds tighter than ?:, so zknet_ok needs both a "Result" in the reply and a true value; a
  // missing or false one becomes zknet_refused_by_remote.
  return reply.get_generic_value("Result", kept) && kept ? zknet_ok : zknet_refused_by_remote;
}

// Replicas are asked one after another. One that can't be reached ends the loop; one that answers
// false does not, so the rest are still asked. The scenario id is taken from the incoming command,
// and without it nothing is sent.
bool changed_sce_prop_utl_c::send_command_to_kids(replicator_c& scenario, int32_t type, z_data_c& values,
                                                  z_data_c& answer) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::send_command_to_kids");
  unsigned int id = 0;
  if (!values.get_generic_value("ScenarioID", id)) return false;
  std::vector<uint64_t> kids;
  if (!kids_of(scenario, kids)) return false;
  for (uint64_t kid : kids)
    if (!send_command_to_kid(scenario, type, id, kid, answer)) return false;
  return true;
}

bool changed_sce_prop_utl_c::send_command_to_kid(replicator_c& scenario, int32_t type, uint32_t scenario_id,
                                                 uint64_t kid, z_data_c& answer) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::send_command_to_kid");
  z_command_c command(type, 'R', kid);
  command.set_id(utl_n::sequential_number());
  command.data()->add_generic_value("ScenarioID", scenario_id);
  command.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(kid));
  std::unique_ptr<z_command_c> kid_answer(command.create_answer(0));
  if (!kid_answer) kid_answer = std::make_unique<z_command_c>();
  int32_t rc;
  {
    // The inner block closes the link before the answer is evaluated or an error is worded.
    kid_link_c link(scenario, kid);
    rc = link.status();
    if (rc == zknet_ok) rc = link.sender().send_command_sync(command, kid_answer.get());
  }
  if (rc != zknet_ok) {
    const kid_address_s a = kid_address(scenario, kid);
    const char* name = z_command_c::name_by_type(type);
    message_c m("ER00325");
    m << (name ? name : "") << a.name.c_str() << static_cast<unsigned int>(a.port);
    add_error_item(answer, source_kid, kid, "", m.text());
    ZKTR_PRINT(TR_ERROR, "Send the command %s to kid %d failed,the error is %s", name ? name : "",
               static_cast<int>(kid), transfer_error(rc).c_str());
    return false;
  }
  // The replica's reasons already include those gathered from the hosts under it, so appending
  // them here carries the texts up towards the master.
  utl_stream_c reason;
  if (kid_answer->data()->get_generic_value("Reason", reason) && reason.length())
    z_data_c::append_reason(answer, reason.c_str());
  bool said = true;
  // An answer without "Result" has not said the replica succeeded.
  if (!kid_answer->data()->get_generic_value("Result", said) || !said) answer.add_generic_value("Result", false);
  return true;
}

// ---------------------------------------------------------------- the files

bool changed_sce_prop_utl_c::update_scenario_file(replicator_c& scenario, scenario_conf_c& received,
                                                  z_data_c& answer) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::update_scenario_file");
  message_c m("ER00350");
  char current[path_n::max_path] = "";
  char updated[path_n::max_path] = "";
  const bool named =
      scenario_file_name(scenario, zft_config, scenario.scenario_id(), scenario.host_index(), current) &&
      scenario_file_name(scenario, zft_updated_config, scenario.scenario_id(), scenario.host_index(), updated);
  bool renamed = false;
  if (named) {
    // The rename uses up the received file, so another apply needs the file to be sent again. If
    // the flush afterwards fails, the result is false although the new file already bears the
    // scenario file's name.
    renamed = file_manipulation_n::rename_file(updated, current);
    if (!renamed) ZKTR_PRINT(TR_ERROR, "Can't rename scenario file %s to %s.", updated, current);
    // Answered applied, the change must survive a crash: the new name on disk too.
    if (renamed && !make_received_file_durable(current)) {
      ZKTR_PRINT(TR_ERROR, "The scenario file %s cannot be flushed (%s)\n", current, std::strerror(errno));
      renamed = false;
    }
  } else {
    // Counting this as done would leave the old file while the answer says success.
    ZKTR_PRINT(TR_ERROR, "The scenario file of scenario %u has no name\n", scenario.scenario_id());
  }
  if (!renamed) {
    m << current;
    add_error_item(answer, source_apply, scenario.host_index(), "", m.text());
    notifier_c::notify(scenario.scenario_id(), scenario.host_index(), "ER00350", {current});
    return false;
  }
  // From here on failures are logged and not returned: the scenario's own file is already in
  // place, and a missing backward file does not undo the change.
  if (received.product() == VKF_PRODUCT_HA) {
    vkf_value_c descendant;
    received.get_scenario_data(scenario_row::descendant_id, descendant);
    char backward[path_n::max_path] = "";
    if (!descendant.lookup_failed() &&
        scenario_file_name(scenario, zft_config, descendant.as_uint(), rep_router_c::master_index, backward))
      save_backward_scenario_file(scenario, received, backward);
    else
      ZKTR_PRINT(TR_ERROR, "The backward scenario file of scenario %u has no name\n", scenario.scenario_id());
  }
  return true;
}

// Writes the file for the opposite direction, and does so just on the failover replica; other
// hosts return true at once.
bool changed_sce_prop_utl_c::save_backward_scenario_file(replicator_c& scenario, scenario_conf_c& received,
                                                         const char* path) {
  ZKTR_ENTRY("changed_sce_prop_utl_c::save_backward_scenario_file");
  if (received.get_failover_replica_index() != scenario.host_index()) return true;
  // VKF_MODE_REGULAR gives VKF_MODE_BACKWARD; any other mode gives VKF_MODE_REGULAR.
  const uint32_t mode = received.config_mode() == VKF_MODE_REGULAR ? VKF_MODE_BACKWARD : VKF_MODE_REGULAR;
  std::unique_ptr<scenario_conf_c> derived(received.create_derived_scenario(mode, 0));
  if (!derived || !path || !derived->save_signed(path))
    ZKTR_PRINT(TR_ERROR, "Can't save the scenario file %s.", path ? path : "");
  return true;
}

// ---------------------------------------------------------------- handler

bool changed_sce_prop_handler_c::verify_conf(replicator_c& scenario, z_command_c& command, z_command_c* answer) {
  return changed_sce_prop_utl_c::verify_conf(scenario, command, answer);
}

bool changed_sce_prop_handler_c::apply_conf(replicator_c& scenario, z_command_c& command, z_command_c* answer) {
  return changed_sce_prop_utl_c::apply_conff(scenario, command, answer);
}

// Built on the first call and shared afterwards; C++ makes that first construction thread-safe.
changed_sce_prop_handler_c& changed_sce_prop_handler_c::instance() {
  static changed_sce_prop_handler_c handler;
  return handler;
}
