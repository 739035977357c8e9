// Whether a starting HA scenario may run on this host: the HA timestamps
// against the peer's (a direction older than its reverse never runs again),
// the traffic-identification script, where the network resources are, the
// computer-name switch on a domain controller, and whether the peer's
// application is already up.
#include <memory>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "authentication/auth_client.h"
#include "ha_core/full_system.h"
#include "ha_core/ha_task.h"
#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "ha_core/zkha_send.h"
#include "platform/accounts.h"
#include "resource_helpers.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/vm_network_mapping.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_connect_data.h"
#include "utl/message.h"
#include "utl/proxy_setting.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/utl_n.h"

namespace {

// Decides whether a scenario may start, by asking in turn for reasons against it. can_run_scenario
// is the entry and the other methods supply its facts: the directory membership, the peer's
// timestamps and state, the place of the network resources and of the virtual machine. Host 1 must
// show that the resources are here and that the peer is not already serving; a replica must show
// that they are not here. The order matters, since the timestamp tests come first and can end the
// question, or even post a release, before a script or resource check runs.
uint32_t run_permission_id(scenario_conf_c& conf) {
  vkf_value_c v;
  conf.get_scenario_data(scenario_row::scenario_id, v);
  return v.lookup_failed() ? 0 : v.as_uint();
}

// Whether any of the four redirections is on: then the check task decides.
bool run_permission_redirects(scenario_conf_c& conf) {
  using ha_resource_n::scenario_flag;
  // One redirection is enough. With none on, there is no network resource to look for and the
  // callers fall back on the peer-name check.
  return scenario_flag(conf, scenario_row::trafic_redirection_move_ip) ||
         scenario_flag(conf, scenario_row::redirect_dns_status) ||
         scenario_flag(conf, scenario_row::switch_comp_name_status) ||
         scenario_flag(conf, scenario_row::trafic_redirection_switch_alias);
}

// The text of the information message the check task's reason chooses
// (ids by reason 0 to 3); nothing for another reason.
void run_permission_reason(message_c& m, uint32_t reason, const char* const (&ids)[4], const std::string& name,
                           const std::string& host_name) {
  // Callers start with reason 4, which lies outside the table, so a check that sets no reason adds
  // no text. Reason 1 adds name, reason 2 adds host_name, 0 and 3 take no value.
  if (reason > 3) return;
  message_c info(ids[reason]);
  if (reason == 1) info << name.c_str();
  if (reason == 2) info << host_name.c_str();
  m << info.text();
}

}  // namespace

// Membership is looked up only for a joined host that is no domain controller. The account name is
// filled in only when the user is not a domain administrator, as it serves the warning for that
// case.
zkha_c::directory_facts_s zkha_c::_directory_facts() {
  directory_facts_s facts;
  facts.domain_controller = sys_info_n::is_dc();
  plat::domain_config_s config;
  facts.joined = plat::get_domain_config(&config) && config.joined;
  if (facts.joined && !facts.domain_controller) {
    bool member = false;
    // Both the call and its finding must be true, so a failed lookup counts as not an
    // administrator.
    facts.domain_admin = ad_util_c::is_current_user_domain_administrator(&member) && member;
    if (!facts.domain_admin) {
      authentication_client_c client;
      utl_stream_c name;
      client.get_current_user_name(name);
      facts.account = name.c_str() ? name.c_str() : "";
    }
  }
  return facts;
}

// Applies to host 1 and the failover replica alone, and only when the computer name is to be
// switched; otherwise it agrees at once.
bool zkha_c::_is_ha_ok_for_rename(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("zkha_c::_is_ha_ok_for_rename");
  if (host_index != 1 && host_index != conf.get_failover_replica_index()) return true;
  if (!ha_resource_n::scenario_flag(conf, scenario_row::switch_comp_name_status)) return true;
  const uint32_t id = run_permission_id(conf);
  const directory_facts_s facts = _directory_facts();
  // A domain controller is refused outright. An account that is not a domain administrator gets a
  // warning and may go on, because that alone does not prove that the rename will fail.
  if (facts.domain_controller) {
    notify(id, host_index, message_c("ER00274") << ha_resource_n::host_name(conf, host_index).c_str());
    return false;
  }
  if (facts.joined && !facts.domain_admin) notify(id, host_index, message_c("WR00275") << facts.account.c_str());
  return true;
}

bool zkha_c::_is_for_exchange_scenario_conf(scenario_conf_c& conf) {
  const std::shared_ptr<ha_resource_i> family = ha_resources().find(static_cast<int32_t>(conf.application()));
  return family && family->run_checks_peer_names(conf);
}

bool zkha_c::_is_equal_for_exchange_to_run(scenario_conf_c& conf) {
  ZKTR_ENTRY("zkha_c::_is_equal_for_exchange_to_run");
  auto* tree = dynamic_cast<db_conf_c*>(conf.get_generic_object(db_conf_c::object_id));
  if (!tree || !tree->tree().root()) return false;
  std::string host;
  if (!plat::get_computer_name_ex(plat::ComputerNameDnsHostname, &host) || host.empty()) {
    ZKTR_PRINT(TR_WARNING, "HA checker failed to get host name.\n");
    return false;
  }
  // The Exchange helper program that lists the host's mailbox databases is
  // not on this host: it cannot be said to hold them.
  ZKTR_PRINT(TR_WARNING, "HA checker failed to init exchange info err: %s.\n",
             "the Exchange helper is not on this host");
  ZKTR_PRINT(TR_DEBUG, "HA checker has checked host %s don't have the resources to run the scenario.\n",
             host.c_str());
  return false;
}

// True only for a machine that a switch-over registered on this host. One registered in another
// way answers false, and so does a controller that cannot be reached or built, so those cases do
// not hold up a start.
bool zkha_c::is_p2v_vm_resource_in(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("zkha_c::is_p2v_vm_resource_in");
  p2v_ha_controllers_i* controllers = _p2v_controllers();
  std::string folder;
  if (!controllers || !controllers->vm_folder(conf, folder)) return false;
  std::unique_ptr<p2v_ha_controller_i> c =
      controllers->ha_controller(std::to_string(run_permission_id(conf)), host_index, folder,
                                 controllers->platform(conf, host_index));
  if (!c) {
    ZKTR_PRINT(TR_DEBUG, "Build P2V HA controller failed!\n");
    return false;
  }
  // On EC2 a machine must also be running to count, and this is asked before the registration.
  if (controllers->platform(conf, host_index).type == p2v_platform_s::ec2 && !c->is_vm_running()) {
    ZKTR_PRINT(TR_DEBUG, "p2v vm resource was not running in host %d!\n", static_cast<int>(host_index));
    return false;
  }
  int32_t reason = 0;
  if (!c->is_vm_registered(reason)) {
    ZKTR_PRINT(TR_DEBUG, "p2v vm resource doesn't located in host %d.\n", static_cast<int>(host_index));
    return false;
  }
  if (reason == p2v_ha_controller_i::registered_by_switchover) return true;
  ZKTR_PRINT(TR_DEBUG, "p2v vm resource was registered(not by switchover) in host %d.\n",
             static_cast<int>(host_index));
  return false;
}

bool zkha_c::is_hyperv_vm_resource_in(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("zkha_c::is_hyperv_vm_resource_in");
  network_mapping_list_c mappings;
  conf.get_hyper_v_vm_network_mapping_list(mappings, true, host_index);
  // Only the first mapping is looked at for the machine's id. Without mappings no machine is
  // named, so the answer is false.
  network_mapping_s* first = mappings.first();
  if (!first) return false;
  hyperv_mng_i* hyperv = _hyperv();
  // Without the Hyper-V management no machine of it can be running here.
  if (!hyperv || !hyperv->is_vm_running(first->vm_uuid)) return false;
  ZKTR_PRINT(TR_ERROR, "Virtual Machine %s is running on %d, scenario should not run\n", first->vm_uuid.c_str(),
             static_cast<int>(host_index));
  return true;
}

// Finds whose proxy setting applies, which depends on the direction of the scenario. False also
// means that no setting was read, in which case use and proxy stay as the caller set them, so they
// need starting values.
bool zkha_c::get_scenario_proxy_info(scenario_conf_c& conf, uint64_t host_index, bool* use,
                                     proxy_description_s* proxy) {
  ZKTR_ENTRY("zkha_c::get_scenario_proxy_info");
  ZKTR_PRINT(TR_DEBUG, "Get proxy info from host %d for HA scenarios\n", static_cast<int>(host_index));
  switch (conf.config_mode()) {
    case VKF_MODE_REGULAR:
      return conf.if_use_proxy_server(host_index, use, proxy);
    case VKF_MODE_RECOVERY:
      // In recovery only whole-machine scenarios have an answer. Host 1 is read as the failover
      // replica, so with failover index 2 both host 1 and host 2 lead to the setting of host 2.
      if (!ha_resource_n::whole_machine(*this, conf.application())) return false;
      return conf.if_use_proxy_server(host_index == 1 ? conf.get_failover_replica_index() : host_index, use, proxy);
    case VKF_MODE_BACKWARD: {
      // A backward scenario takes the settings of its forward direction, where the hosts are
      // numbered the other way round: with failover index 2, host 1 here is host 2 there and host
      // 2 is host 1.
      std::unique_ptr<scenario_conf_c> forward(conf.create_derived_scenario(VKF_MODE_REGULAR, 0));
      if (!forward) return false;
      return forward->if_use_proxy_server(host_index == 1 ? forward->get_failover_replica_index() : 1, use, proxy);
    }
    default:
      return false;
  }
}

// Returns the reverse direction's timestamp, or 0 when the answer has none. peer_timestamp is
// written only if the answer carries one, so it keeps the caller's starting value otherwise.
uint32_t zkha_c::read_timestamp_answer(z_command_c& answer, uint32_t* peer_timestamp) {
  unsigned reverse = 0, timestamp = 0;
  answer.data()->get_generic_value("HATimestamp", reverse);
  if (peer_timestamp && answer.data()->get_generic_value("Timestamp", timestamp)) *peer_timestamp = timestamp;
  return reverse;
}

// Makes two separate exchanges, the timestamps first and the state after. A failure of the first
// returns 0, which can_run_scenario cannot take for a younger direction. A failure of the second
// costs only the state: the timestamp is still returned and peer_state is left alone.
uint32_t zkha_c::_get_peer_timestamp(scenario_conf_c& conf, uint64_t peer_index, uint32_t* peer_timestamp,
                                     uint32_t* peer_state) {
  ZKTR_ENTRY("zkha_c::_get_peer_timestamp");
  const uint32_t id = run_permission_id(conf);
  z_command_c ask(z_cmd::get_ha_timestamp, 'P', 1);
  ask.set_id(utl_n::sequential_number());
  ask.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(peer_index));
  z_command_c answer;
  zkha_send_c sender;
  if (const int32_t rc = sender.send_command(conf, peer_index, ask, &answer); rc != 0) {
    ZKTR_PRINT(TR_WARNING, "sc(%u) no HA timestamp from host %llu: %d\n", id,
               static_cast<unsigned long long>(peer_index), static_cast<int>(rc));
    return 0;
  }
  const uint32_t reverse = read_timestamp_answer(answer, peer_timestamp);
  // The peer's state through a scenario connection of its own.
  bool use_proxy = false;
  proxy_description_s proxy{};
  if (get_scenario_proxy_info(conf, peer_index, &use_proxy, &proxy) && use_proxy)
    ZKTR_PRINT(TR_DEBUG, "sc(%u) no proxy road between HA engines: the state is asked directly\n", id);
  vkf_value_c port;
  conf.get_host_data(host_row::port, peer_index, port);
  // The state is asked with a second sender because it needs a connection made for this scenario
  // and host, which connect_as sets up.
  zkha_send_c state_sender;
  if (state_sender.connect_as(z_connect_data_c::prod_replication, id, peer_index,
                              conf.get_host_data_ip_address(peer_index),
                              port.lookup_failed() ? 0 : port.as_ushort()) != 0) {
    ZKTR_PRINT(TR_WARNING, "sc(%u) unable to connect replica during getting timestamp\n", id);
    return reverse;
  }
  z_command_c state(z_cmd::get_scenario_state, 'P', 1);
  state.set_id(utl_n::sequential_number());
  state.data()->add_generic_value("ScenarioID_2", id);
  state.data()->add_generic_value("HostIndex_2", static_cast<unsigned long long>(peer_index));
  z_command_c state_answer;
  unsigned value = 0;
  // The exchange must succeed and the answer must hold a state; otherwise peer_state keeps the
  // caller's value, which can_run_scenario sets to 0.
  if (state_sender.send_command_sync(state, &state_answer) == 0 &&
      state_answer.data()->get_generic_value("State", value)) {
    if (peer_state) *peer_state = value;
  } else {
    ZKTR_PRINT(TR_WARNING, "sc(%u) unable to get replica(%d) state during getting timestamp for scenario %u\n", id,
               static_cast<int>(peer_index), id);
  }
  return reverse;
}

bool zkha_c::_check_net_res_here(scenario_conf_c& conf, uint64_t host_index, bool all, uint32_t* reason) {
  // The task lives on the stack and runs on the calling thread, so its reason can be read as soon
  // as the call returns.
  task_check_net_res_c check(*this, conf, host_index, all ? 1 : 0);
  const bool present = static_cast<task_queue_item_c&>(check)._call();
  if (reason) *reason = check.reason();
  return present;
}

// Two separate sets of rules follow, one for host 1 and one for the other hosts. False refuses the
// start, usually with a notice already sent. check_net_res has an effect on host 1 only, where it
// turns the traffic script and the resource checks on.
bool zkha_c::can_run_scenario(scenario_conf_c& conf, uint64_t host_index, bool check_net_res,
                              uint32_t ha_timestamp) {
  ZKTR_ENTRY("zkha_c::can_run_scenario");
  using ha_resource_n::host_name;
  if (!_is_ha_ok_for_rename(conf, host_index)) return false;
  const uint32_t id = run_permission_id(conf);
  const std::string name = ha_resource_n::scenario_text(conf, scenario_row::scenario_name);
  std::string path, args;
  if (host_index == 1) {
    if (refuses_older_direction(conf, 1, ha_timestamp)) return false;
    const uint64_t failover = conf.get_failover_replica_index();
    uint32_t peer_state = 0;
    // A start without a timestamp has nothing to compare, so the peer is not asked and its state
    // stays 0.
    if (ha_timestamp != 0) {
      uint32_t peer_timestamp = 0;
      const uint32_t reverse = _get_peer_timestamp(conf, failover, &peer_timestamp, &peer_state);
      ZKTR_PRINT(TR_DEBUG,
                 "HA scenario [%s] run: my timestamp %u, peer reverse timestamp %u, peer timestamp %u, peer state "
                 "%u\n",
                 name.c_str(), ha_timestamp, reverse, peer_timestamp, peer_state);
      // With 100 here and 120 for the peer's reverse direction, the peer took over later and this
      // host must yield. An equal value passes, and so does 0, which stands for no answer as well.
      if (ha_timestamp < reverse) {
        // The peer took over after this start: this host gives up what it still holds.
        notify(id, 1, "ER00262");
        const bool remove_spn = _is_cluster_node() && !ha_resource_n::scenario_flag(conf, scenario_row::is_forward);
        // The two flags after remove_spn keep the release quiet if the configuration is missing
        // and have it run the stop script. The task belongs to the queue once posted.
        auto* release = new task_release_net_res_c(*this, conf, 1, false, remove_spn, true, true);
        // One object is shared by the release, which writes its result there, and the reboot that
        // follows. It also makes the release translate index 1 into the failover replica, which it
        // does only when it has values.
        auto result = std::make_shared<z_data_c>();
        release->set_command_data(result);
        post_task(id, release);
        // Posted after the release and given the same values, as it depends on the result the
        // release leaves there.
        reboot_after_so(conf, 1, result, nullptr);
        return false;
      }
    }
    if (check_net_res && ha_resource_n::script(conf, scenario_row::identify_traffic_status,
                                               scenario_row::identify_traffic_path,
                                               scenario_row::identify_traffic_args, path, args)) {
      // On host 1 success of the script means that the traffic arrives here, which is wanted; the
      // replica side below runs the same script and takes success as the reason to refuse.
      if (execute_script(id, 1, path.c_str(), args.c_str(), false, nullptr, &conf) != script_ok) {
        notify(id, 1, message_c("ER00263") << host_name(conf, 1).c_str() << path.c_str());
        return false;
      }
    }
    if (check_net_res) {
      if (run_permission_redirects(conf)) {
        // 4 lies past the four texts, so the warning goes out without a reason if the check gives
        // none.
        uint32_t reason = 4;
        // Asked with all set, and absence refuses. The replica side asks without it, and there
        // presence refuses.
        if (!_check_net_res_here(conf, 1, true, &reason)) {
          static const char* const infos[4] = {"IR00266", "IR00267", "IR00268", "IR00269"};
          message_c m("WR00265");
          m << host_name(conf, 1).c_str();
          run_permission_reason(m, reason, infos, host_name(conf, 1),
                                ha_resource_n::scenario_text(conf, scenario_row::switchover_host_name));
          notify(id, 1, m);
          return false;
        }
      } else if (_is_for_exchange_scenario_conf(conf) && !_is_equal_for_exchange_to_run(conf)) {
        notify(id, 1, message_c("WR03002") << host_name(conf, 1).c_str());
        return false;
      }
    }
    const bool connect_to_db = ha_resource_n::scenario_flag(conf, scenario_row::switchover_connect_to_db);
    const bool on_active = ha_resource_n::script(conf, scenario_row::on_active_status, scenario_row::on_active_path,
                                                 scenario_row::on_active_args, path, args);
    // The alive check is made only if a database connection or an active script is configured;
    // otherwise the start is allowed without it.
    if (connect_to_db || on_active) {
      app_check_s app = ha_resource_n::descriptor(conf, id, 1);
      // The descriptor comes with the tree filled in. It is taken out so that a script configured
      // alone is what decides.
      if (!connect_to_db) app.db_tree = nullptr;
      ha_resource_n::refresh_service_lists(conf, &app.services);
      const char* script = on_active ? path.c_str() : nullptr;
      const char* script_args = on_active ? args.c_str() : nullptr;
      const uint32_t here = is_alive_with_script(app, script, script_args, true, nullptr);
      // The peer is asked only when the application does not answer as master here and the state
      // reported above is not 3. With no timestamp given the state is 0, so the peer is asked.
      if (here != master_ok && peer_state != 3) {
        // The same descriptor is turned towards the failover host; index and address must change
        // together.
        app.host_index = failover;
        app.address = conf.get_host_data_ip_address(failover);
        vkf_value_c port;
        conf.get_host_data(host_row::port, failover, port);
        const uint32_t there = is_peer_db_up(conf, app, port.lookup_failed() ? 0 : port.as_ushort(), script,
                                             script_args, true, false, nullptr);
        // An application that is up on the peer refuses the start. If it is up on neither side the
        // start is allowed, since some host has to bring it up.
        if (there == master_ok) {
          if (ha_resource_n::own_services(*this, static_cast<uint32_t>(app.app_type)))
            notify(id, 1, "ER00348");
          else if (script)
            notify(id, 1, message_c("ER00347") << path.c_str());
          return false;
        }
      }
    }
    return true;
  }
  // A start without a timestamp is refused only where the other direction
  // runs: it cannot be younger than that one.
  if (ha_timestamp == 0) return !refuses_older_direction(conf, host_index, ha_timestamp);
  // Stands before the timestamp comparison, so a blocked scenario is refused however young its
  // timestamp is.
  if (if_scenario_blocked(id)) {
    notify(id, host_index, "ER00264");
    return false;
  }
  uint32_t reverse = 0;
  const uint32_t current = get_scenario_timestamp(id, &reverse);
  ZKTR_PRINT(TR_DEBUG, "HA scenario run %s: timestamp %u, current timestamp %u, reverse timestamp %u\n", name.c_str(),
             ha_timestamp, current, reverse);
  // Not above the running one's is older too.
  if (refuses_older_direction(conf, host_index, ha_timestamp)) return false;
  // A reverse timestamp other than 0 that got past the refusal above belongs to an older direction
  // known here, so the start is allowed without looking for resources. A host that is not the
  // failover replica takes over nothing and is allowed too.
  if (reverse != 0 || host_index != conf.get_failover_replica_index()) return true;
  // The other direction ran here as master on an older timestamp and has
  // stopped since (a master cut off while its replica took over): what this
  // host still holds is the older direction's, which the replica's start
  // gives up. Refusing here would make the younger master give up its own.
  if (const uint32_t ran = other_direction_ran(id); ran != 0 && ha_timestamp > ran) {
    // If the reverse direction ran on 100, a start with 120 ends here, while one with 100 goes on
    // to the resource checks below.
    ZKTR_PRINT(TR_DEBUG, "HA scenario run %s: the reverse direction ran here on the older timestamp %u\n",
               name.c_str(), ran);
    return true;
  }
  if (ha_resource_n::script(conf, scenario_row::identify_traffic_status, scenario_row::identify_traffic_path,
                            scenario_row::identify_traffic_args, path, args)) {
    std::string text;
    // Any result but success lets the start go on, including a script that could not be run
    // properly.
    if (execute_script(id, host_index, path.c_str(), args.c_str(), false, &text, &conf) == script_ok) {
      notify(id, host_index, message_c("ER00269") << host_name(conf, host_index).c_str() << path.c_str());
      return false;
    }
  }
  const uint32_t app = conf.application();
  if (run_permission_redirects(conf)) {
    // As on host 1, 4 stands for no reason given.
    uint32_t reason = 4;
    if (_check_net_res_here(conf, host_index, false, &reason)) {
      static const char* const infos[4] = {"IR00271", "IR00272", "IR00273", "IR00274"};
      // A virtual machine scenario is reported under the machine's own name, the others under the
      // host's. The same name fills the text for reason 1.
      const std::string first =
          ha_resource_n::virtual_machine(*this, app) ? ha_resource_n::scenario_text(conf, scenario_row::switchover_virtual_machine_fq_name)
                                 : host_name(conf, host_index);
      message_c m("ER00270");
      m << first.c_str();
      run_permission_reason(m, reason, infos, first,
                            ha_resource_n::scenario_text(conf, scenario_row::switchover_host_name));
      notify(id, host_index, m);
      return false;
    }
  } else if (_is_for_exchange_scenario_conf(conf) && _is_equal_for_exchange_to_run(conf)) {
    notify(id, host_index, message_c("ER09008") << host_name(conf, host_index).c_str());
    return false;
  }
  // The machine checks apply to the regular direction only. A whole machine found here sends its
  // notice from this method, while the Hyper-V check only writes its finding to the trace.
  const bool regular = conf.config_mode() == VKF_MODE_REGULAR;
  if (ha_resource_n::whole_machine(*this, app) && regular && is_p2v_vm_resource_in(conf, host_index)) {
    notify(id, host_index, "ER06016");
    return false;
  }
  if (ha_resource_n::virtual_machine(*this, app) && regular && is_hyperv_vm_resource_in(conf, host_index)) return false;
  return true;
}
