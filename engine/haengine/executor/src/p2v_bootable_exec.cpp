// Whether a full-system replica machine boots, as the management side proves
// it: its state and restore points asked, and the machine stopped and
// unregistered again. A stop holds the scenario's operation registration for
// its whole run (released on every road); progress goes to the control
// services the request names. Credentials reach only the platform connection.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "application_services/p2v_util.h"
#include "exec_util.h"
#include "executor/rep_comm_exec.h"
#include "full_system/p2v_controller.h"
#include "full_system_ops/p2v_ha_controller.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vm_network_mapping.h"
#include "utl/program_dirs.h"
#include "ha_core/scenario_ops.h"
#include "haengine_notifier/notifier.h"
#include "platform/fs.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"

namespace rep_comm_exec_n {
namespace {

// What every one of these requests names: its scenario, host and the control
// services progress goes to.
struct bootable_request_s {
  // Goes to the controller as text. It keeps leading zeros when the request sends them, so "0007"
  // stays "0007" here while number is 7.
  std::string scenario;
  uint32_t number = 0;
  // False leaves number at 0, and no controller is opened from the request then.
  bool numeric = false;
  uint64_t host_index = 0;
  std::string host_name;
  // Where tell and the notify agent send. When it is empty, tell stays silent.
  std::vector<notifier_c::host_ip_s> addresses;
};

// A bad ScenarioID does not fail here: it leaves numeric false and number 0, and the caller or
// open_bootable_controller refuses it later. The other fields are passed on as they were read.
bootable_request_s read_request(z_command_c& request) {
  ZKTR_ENTRY("rep_comm_exec_n::read_request");
  z_data_c& data = *request.data();
  bootable_request_s r;
  get_text(data, "ScenarioID", &r.scenario);
  // The text names the controller's files: only a 32-bit decimal is taken.
  uint64_t n = 0;
  // Ten digits is the length of 4294967295, so n cannot overflow its 64 bits for text that is
  // accepted.
  r.numeric = !r.scenario.empty() && r.scenario.size() <= 10;
  // The loop runs on after a bad character, counting it as 0. That does no harm, because numeric
  // is already false and n is then dropped.
  for (char c : r.scenario) {
    if (c < '0' || c > '9') r.numeric = false;
    n = n * 10 + uint64_t(c >= '0' && c <= '9' ? c - '0' : 0);
  }
  // Length alone is not enough: 4294967295 passes, while 4294967296 also has ten digits and is
  // refused here.
  r.numeric = r.numeric && n <= 0xFFFFFFFFull;
  r.number = r.numeric ? uint32_t(n) : 0;
  unsigned long long host = 0;
  data.get_generic_value("HostIndex", host);
  r.host_index = host;
  get_text(data, "HostName", &r.host_name);
  std::string cs;
  get_text(data, "IpString", &cs);
  // A list that cannot be parsed is only logged. The request itself goes on, since progress
  // messages are not needed to do the work.
  if (!notifier_c::cs_config_info_from_xml(cs.c_str(), r.addresses))
    ZKTR_PRINT(TR_ERROR, "Failed to get control service info from xml.\n");
  return r;
}

// Sends without a controller, for the steps before one exists or when none can be made. Once a
// controller is open, messages go through its notify instead.
void tell(const bootable_request_s& r, const message_c& m) {
  if (r.number == 0 || r.addresses.empty()) return;
  notifier_c::send_notify_msg_directly(r.addresses, int32_t(r.number), r.host_index, r.host_name, m, nullptr);
}

// Leaves sender as the type sets it; a caller with a live receiver connection fills it in
// afterwards.
notify_agent_s agent_of(const bootable_request_s& r) {
  notify_agent_s a;
  a.scenario_id = r.number;
  a.host_index = int64_t(r.host_index);
  a.host_name = r.host_name;
  a.addresses = r.addresses;
  return a;
}

// Gives nullptr for a scenario that is not numeric or a controller that did not initialize. The
// controller gets the address of platform, so callers declare platform first and it outlives the
// controller. The same holds for whatever keeps sender alive.
std::unique_ptr<::p2v_controller> open_bootable_controller(const bootable_request_s& r, z_command_c& request,
                                                          p2v_platform_info_s& platform,
                                                          z_receiver_c* sender = nullptr) {
  ZKTR_ENTRY("rep_comm_exec_n::open_bootable_controller");
  _read_platform_info(platform, request);
  // The scenario text goes into the controller as it stands, so anything but a checked decimal
  // stops here.
  if (!r.numeric) return nullptr;
  vkf_value_c folder_value;
  // folder_value must live until the controller is built, as the returned pointer may point into
  // it.
  const char* folder = p2v_util_c::get_vm_folder(r.number, folder_value);
  ZKTR_PRINT(TR_DEBUG, "bootable status - scenario id:%s, host_id:%d. working_dir:%s\n", r.scenario.c_str(),
             int(r.host_index), folder ? folder : "");
  auto c = std::make_unique<::p2v_controller>(r.scenario.c_str(), r.host_index, folder, &platform, false);
  // A constructor has no return value, so a failed load shows only in this test.
  if (!c->is_initialized()) return nullptr;
  notify_agent_s agent = agent_of(r);
  agent.sender = sender;
  // Set before the controller is handed out, so that the caller's first notify already has its
  // addresses and sender.
  c->set_notify_agent(agent);
  return c;
}

// The registration of type for the request's scenario and host, refused
// (told to the control services) when another operation holds it or the
// scenario runs here. Released when the holder goes.
std::unique_ptr<scenario_op_lock_c> register_operation(const bootable_request_s& r, int32_t type) {
  // Registering comes before the running check. If that check then refuses, leaving the function
  // destroys held and gives the registration back.
  auto held = std::make_unique<scenario_op_lock_c>(r.number, r.host_index, type, true);
  int32_t code = 0;
  if (!held->registered_by_me(&code)) {
    const char* mine = scenario_op_lock_c::display_message(type);
    const char* theirs = scenario_op_lock_c::display_message(held->holder_code());
    // The refusal names both operations, the one asked for and the one holding the scenario. If
    // either has no display text, the request is refused without a message.
    if (mine && theirs) tell(r, message_c("WM04500") << message_c(mine).text() << message_c(theirs).text());
    return nullptr;
  }
  // Without a repository there is nothing to ask about running scenarios, and the registration
  // alone decides.
  replicators_repository_c* repository = engine_env().repository.load();
  if (repository && repository->is_scenario_running(r.number, r.host_index)) {
    tell(r, message_c("WM04505"));
    return nullptr;
  }
  // The caller has to keep this for the whole operation; dropping it early would let another
  // operation in.
  return held;
}

// A failed lookup and a null text both become an empty string, so callers cannot tell a missing
// row from an empty one.
std::string host_text(scenario_conf_c& conf, uint32_t row, uint64_t host) {
  vkf_value_c v;
  conf.get_host_data(row, host, v);
  return !v.lookup_failed() && v.as_text() ? v.as_text() : "";
}

// Reads a decimal row: "4096" gives 4096. An empty text gives 0, and one character that is not a
// digit makes the whole value 0, so "4 GB" is 0 and not 4.
template <class T>
T host_number(scenario_conf_c& conf, uint32_t row, uint64_t host) {
  const std::string t = host_text(conf, row, host);
  T v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = T(v * 10 + T(c - '0'));
  }
  return v;
}

// The engine's stored configuration of the scenario: the first file (by name)
// of the configuration folder whose name begins with the scenario's number.
std::string stored_scenario_conf(uint32_t scenario) {
  // The configuration folder depends on the engine's port; 25000 is used when none is configured.
  cfg_value_c* v = cfg_find_value("Port", nullptr);
  const std::string dir = replicators_repository_c::config_dir(v ? v->as_ushort() : 25000);
  std::string host;
  std::vector<std::string> names;
  // A folder that cannot be mapped or listed gives the same empty path as one without a match, and
  // the caller reads both as no configuration.
  if (!plat::map_engine_path(dir, &host, false) || !plat::fs().list_dir(host.c_str(), &names)) return {};
  // Sorting makes the choice the same from run to run, whatever order the folder is listed in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Reads at most ten leading digits, enough for a 32-bit number and too few to overflow n.
    size_t digits = 0;
    uint64_t n = 0;
    while (digits < name.size() && digits < 10 && name[digits] >= '0' && name[digits] <= '9')
      n = n * 10 + uint64_t(name[digits++] - '0');
    // For scenario 12, "12_a.vkf" and "0012.vkf" match, "123.vkf" does not, and a name without
    // leading digits is skipped. An eleventh digit also rules a name out; otherwise "12345678901"
    // would pass for scenario 1234567890.
    if (digits == 0 || (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') || n != scenario)
      continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is not a regular file here and is passed
    // over. The path returned is the engine's form, not the mapped host path, because the loader
    // is given engine paths.
    if (::lstat((host + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dir + "/" + name;
  }
  return {};
}

}  // namespace

// Prefers a file sent for this scenario, misc/<number>.vkf in the temporary folder, over the
// stored configuration. The choice is made once: if the sent file does not load, the stored one is
// not tried in the same call. As the sent file is gone afterwards, a second call for the scenario
// works from the stored one.
std::unique_ptr<scenario_conf_c> _load_scenario_conf_by_id(uint32_t scenario) {
  ZKTR_ENTRY("rep_comm_exec_n::_load_scenario_conf_by_id");
  char tmp[4096] = "";
  utl_n::get_tmp_dir(tmp);
  const std::string sent = std::string(tmp) + "/misc/" + std::to_string(scenario) + ".vkf";
  std::string sent_host;
  struct stat st {};
  const bool was_sent = plat::map_engine_path(sent, &sent_host, false) && ::stat(sent_host.c_str(), &st) == 0;
  const std::string path = was_sent ? sent : stored_scenario_conf(scenario);
  // Neither a sent nor a stored file exists.
  if (path.empty()) return nullptr;
  bool translated = false;
  std::unique_ptr<scenario_conf_c> conf(scenario_conf_c::load_scenario_from_file(path.c_str(), &translated, true));
  // The transferred file is used once; the stored one stays the engine's.
  if (was_sent) ::unlink(sent_host.c_str());
  return conf;
}

// Finds the running replicator of the descendant scenario and lends its connection to agent for
// messages. agent.sender is a plain pointer into that replicator, so the caller must keep the
// returned pointer as long as the agent is used. On nullptr the agent is unchanged.
std::shared_ptr<replicator_c> hold_event_receiver(scenario_conf_c& conf, uint64_t host_index, notify_agent_s& agent) {
  ZKTR_ENTRY("rep_comm_exec_n::hold_event_receiver");
  // Only a regular scenario's failover replica has its events sent this way.
  if (conf.config_mode() != VKF_MODE_REGULAR || host_index != conf.get_failover_replica_index()) return nullptr;
  vkf_value_c v;
  conf.get_scenario_data(scenario_row::descendant_id, v);
  // 0 stands for no descendant, whether the row is missing or holds 0; no replicator is looked up
  // then.
  const uint32_t descendant = v.lookup_failed() ? 0 : v.as_uint();
  replicators_repository_c* repository = engine_env().repository.load();
  // The descendant is looked up at its host index 1, not at the index of the request.
  std::shared_ptr<replicator_c> held = repository && descendant ? repository->hold_replicator(descendant, 1) : nullptr;
  z_receiver_c* receiver = held ? held->receiver() : nullptr;
  // Returning here also lets go of a replicator that was held but has no receiver.
  if (!receiver) return nullptr;
  ZKTR_PRINT(TR_DEBUG, "Get the receiver connection for event notification.\n");
  agent.sender = receiver;
  return held;
}

// A configured name "web" on host 3 gives "web_custom_3". Without one, the name of host 1 is used
// and the suffix is 1 whatever host_index is, as in "master_custom_1".
std::string bootable_vm_name(scenario_conf_c& conf, uint64_t host_index) {
  const std::string name = host_text(conf, host_row::virtual_machine_name, host_index);
  if (!name.empty()) return name + "_custom_" + std::to_string(host_index);
  return host_text(conf, host_row::host, 1) + "_custom_1";
}

// Loads the configuration, registers the operation, then builds the machine's settings and starts
// it. A false return means it gave up before trying, with no Result in the answer. Once a start
// was tried it returns true, and Result tells the outcome: 64 for started, 512 for failed.
bool _p2v_assure_vm_bootable_start(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_p2v_assure_vm_bootable_start");
  bootable_request_s r = read_request(request);
  unsigned int number = 0;
  // A ScenarioID sent as a number wins over the text form. Number, text and flag are replaced
  // together, so that the folder lookup and the controller work on the same scenario.
  if (request.data()->get_generic_value("ScenarioID", number)) {
    r.number = number;
    r.scenario = std::to_string(number);
    r.numeric = true;
  }
  short mapping_id = 0;
  request.data()->get_generic_value("net_mapping_id", mapping_id);
  std::string snapshot;
  get_text(*request.data(), "p2v_snapshot_guid", &snapshot);
  utl_stream_c user;
  apply_cmd_user_name(*request.data(), user);
  // Told before anything can be refused, so the control services see who asked even when the start
  // goes no further.
  tell(r, message_c("IR06022") << (user.c_str() ? user.c_str() : ""));
  std::unique_ptr<scenario_conf_c> conf = r.numeric ? _load_scenario_conf_by_id(r.number) : nullptr;
  if (!conf) {
    message_c m("ER09303");
    tell(r, m);
    ZKTR_PRINT(TR_ERROR, "%s\n", m.text());
    return false;
  }
  notify_agent_s agent = agent_of(r);
  // Kept while the agent names its connection.
  const std::shared_ptr<replicator_c> descendant = hold_event_receiver(*conf, r.host_index, agent);
  // Declared before the controller and so destroyed after it: the registration still holds while
  // the controller is torn down.
  const std::unique_ptr<scenario_op_lock_c> held = register_operation(r, z_cmd::assure_vm_bootable_start);
  if (!held) return false;
  vkf_value_c folder_value;
  const char* folder = p2v_util_c::get_vm_folder(r.number, folder_value);
  // An empty folder is refused as well as a null one, before the platform is looked up.
  if (!folder || !*folder) return false;
  p2v_platform_info_s platform;
  // The platform comes from the scenario's configuration here; the status query and the stop take
  // it from the request instead.
  p2v_util_c::get_virtual_platform_info(*conf, r.host_index, platform);
  p2v_ha_controller c(r.scenario.c_str(), r.host_index, folder, &platform, false);
  if (!c.is_initialized()) return false;
  c.set_notify_agent(agent);
  vm_config_s config;
  // A missing or malformed row gives 0 for processors or memory, and that 0 is passed on to
  // start_vm.
  config.cpu_count = host_number<uint16_t>(*conf, host_row::cpu_info, r.host_index);
  config.memory_size = host_number<uint64_t>(*conf, host_row::memory_info, r.host_index);
  config.vm_name = bootable_vm_name(*conf, r.host_index);
  // 1 and 2 pick one of two stored mapping lists. With any other value, or none in the request,
  // config goes to start_vm without network mappings.
  if (mapping_id == 1 || mapping_id == 2) {
    network_mapping_list_c list;
    if (conf->get_hyper_v_vm_network_mapping_list(list, mapping_id == 1, r.host_index))
      for (network_mapping_s* p = list.first(); p; p = list.next(p)) {
        const network_mapping_s& m = *p;
        vm_network_mapping_s v;
        v.network = m.replica_network_name;
        v.mac_address = m.mac_address;
        v.use_dhcp = m.use_dhcp;
        // The two structures name this differently: taking over the source adapter's settings
        // becomes having the same address as the master.
        v.same_ip_as_master = m.apply_source_adapter_setting;
        v.wins_primary = m.wins_primary;
        v.wins_secondary = m.wins_secondary;
        v.ip_addresses = m.ips;
        v.subnet_masks = m.subnets;
        v.gateways = m.gateways;
        v.dns_servers = m.dns;
        config.network_mappings.push_back(std::move(v));
      }
  }
  vm_snapshot_ex_s record;
  int32_t code = 64;
  // snapshot carries the restore point named in the request. A failed start is reported in three
  // ways: the log has the controller's error text, the control services get ER09302, and the
  // answer gets 512.
  if (c.start_vm(config, &record, snapshot)) {
    c.notify(message_c("IR06035"));
  } else {
    ZKTR_PRINT(TR_ERROR, "Failed to start virtual machine: %s.\n", c.get_error_message().c_str());
    c.notify(message_c("ER09302"));
    code = 512;
  }
  answer.data()->add_generic_value("Result", code);
  answer.data()->add_generic_value("Message", "");
  return true;
}

// Writes the restore points in reverse, so a list A, B, C comes out as C, B, A. The list is
// emptied on the way; a caller that needs its size or entries must read them first.
void snapshot_list_to_xml(std::vector<p2v::snapshot_s>& list, bool last_sync_done, std::string& out) {
  out.clear();
  // The tree made from root owns it from the next line on, so it is not deleted here.
  auto* root = new xml_item_c("snapshot_list");
  xml_tree_c doc(root);
  root->set_attribute("last_sync_done", last_sync_done ? "true" : "false");
  bool reverted = false;
  // The root carries last_reverted only if some entry does, and leaves it out otherwise. The
  // entries themselves have it as true or false.
  for (const p2v::snapshot_s& s : list) reverted = reverted || s.last_reverted;
  if (reverted) root->set_attribute("last_reverted", "true");
  auto* items = new xml_item_c("items");
  if (!xml_tree_attach(items, root)) delete items;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto* e = new xml_item_c("snapshot");
    e->set_attribute("name", plat::utf16_to_utf8(it->name).c_str());
    e->set_attribute("create_time", plat::utf16_to_utf8(it->creation_time).c_str());
    e->set_attribute("guid", plat::utf16_to_utf8(it->instance_id).c_str());
    e->set_attribute("last_reverted", it->last_reverted ? "true" : "false");
    // Three states: "0" is not the last synchronized point, "1" is that point with the
    // synchronization finished, "2" is that point with it still unfinished.
    e->set_attribute("last_synced", !it->last_synced ? "0" : last_sync_done ? "1" : "2");
    if (!xml_tree_attach(e, items)) delete e;
  }
  list.clear();
  utl_stream_c text;
  doc.save_to_stream(text, true);
  out = text.c_str() ? text.c_str() : "";
}

// Takes no registration, so it can be asked while a start or stop is under way. Result is 2 for a
// running machine, 1 with the list of restore points, and 32 when there is no controller or no
// usable point yet.
bool _p2v_assure_vm_bootable_query_status(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_p2v_assure_vm_bootable_query_status");
  const bootable_request_s r = read_request(request);
  p2v_platform_info_s platform;
  std::unique_ptr<::p2v_controller> c = open_bootable_controller(r, request, platform);
  z_data_c& out = *answer.data();
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "Fail to initialize p2v_controller (load configuration). \n");
    out.add_generic_value("Result", int32_t(32));
    out.add_generic_value("Message", "");
    return false;
  }
  int32_t code = 2;
  // While the machine runs, the disks are not read and the answer has no IdLst.
  if (c->is_vm_running()) {
    ZKTR_PRINT(TR_DEBUG, "p2v assure vm bootable query status: vm is Running\n");
  } else {
    ZKTR_PRINT(TR_DEBUG, "p2v assure vm bootable query status: checking current status AND snapshot list\n");
    const p2v::p2v_disks_info info = c->get_disks_info();
    std::vector<p2v::snapshot_s> list = info.get_snapshot_list();
    const bool done = info._sync_status == 3;
    // A single entry without an instance id, while the synchronization is unfinished, gives 32.
    // The same entry after it has finished gives 1, and so does an empty list.
    code = list.size() == 1 && !done && list.front().instance_id.empty() ? 32 : 1;
    // Taken now because snapshot_list_to_xml empties the list.
    const size_t count = list.size();
    std::string xml;
    snapshot_list_to_xml(list, done, xml);
    out.add_generic_value("IdLst", xml.c_str());
    ZKTR_PRINT(TR_DEBUG, "p2v assure vm bootable query status: current status[%d], total snapshot[%d]\n", code,
               int(count));
  }
  out.add_generic_value("Result", code);
  if (code != 1) out.add_generic_value("Message", "");
  return true;
}

// Result is 128 when the machine was stopped and unregistered, 256 when it was not running, 2048
// when it could not be done and -1 without a controller. If the registration is refused, the
// answer has no Result and the return is false.
bool _p2v_assure_vm_bootable_stop(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_p2v_assure_vm_bootable_stop");
  const bootable_request_s r = read_request(request);
  // Without a configuration the machine is still stopped, only without the
  // descendant scenario's connection for the messages.
  notify_agent_s agent;
  // Declared out here so that the connection outlives the configuration, which is gone after the
  // if, and also the controller that sends through it.
  std::shared_ptr<replicator_c> descendant;
  if (std::unique_ptr<scenario_conf_c> conf = r.numeric ? _load_scenario_conf_by_id(r.number) : nullptr)
    descendant = hold_event_receiver(*conf, r.host_index, agent);
  utl_stream_c user;
  apply_cmd_user_name(*request.data(), user);
  tell(r, message_c("IR06023") << (user.c_str() ? user.c_str() : ""));
  // Taken before the platform is contacted, so a refused stop does not touch the machine.
  const std::unique_ptr<scenario_op_lock_c> held = register_operation(r, z_cmd::assure_vm_bootable_stop);
  if (!held) return false;
  p2v_platform_info_s platform;
  std::unique_ptr<::p2v_controller> c = open_bootable_controller(r, request, platform, agent.sender);
  z_data_c& out = *answer.data();
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "Fail to initialize p2v_controller (load configuration). \n");
    out.add_generic_value("Result", int32_t(-1));
    return false;
  }
  // Stands unless the machine is found running.
  int32_t code = 256;
  if (c->is_vm_running()) {
    c->notify(message_c("IR06032"));
    // Tested before unregistering: with an unsupported metadata version the machine is left as it
    // is.
    if (!c->is_metadata_version_support()) {
      ZKTR_PRINT(TR_ERROR, "Current operation could not be supported based on current metadata information.\n");
      code = 2048;
    } else if (c->unregister_vm(true, false)) {
      ZKTR_PRINT(TR_DEBUG, "Successfully stop the VM for p2v bootable checking.\n");
      c->notify(message_c("IR06033"));
      code = 128;
    } else {
      code = 2048;
    }
    // An unsupported version and a failed unregister meet here and share one code and one message;
    // only the log tells them apart.
    if (code == 2048) {
      ZKTR_PRINT(TR_DEBUG, "Failure occurred during the unregister the vm for bootable checking.\n");
      c->notify(message_c("ER09301"));
    }
  } else {
    ZKTR_PRINT(TR_DEBUG, "The VM is already in stop status.\n");
    // The control services get the same message as after a real stop. The answer keeps the
    // difference, 256 against 128.
    c->notify(message_c("IR06033"));
  }
  out.add_generic_value("Result", code);
  if (code != 128) out.add_generic_value("Message", "");
  return true;
}

// Keeps the control services' addresses the request brings, then posts a start_failover command to
// the scenario's replicator. Trouble with the addresses is logged and does not hold up the
// failover.
bool _p2v_failover_from_cs(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_p2v_failover_from_cs");
  z_data_c& data = *request.data();
  unsigned int scenario = 0;
  unsigned long long host = 0;
  bool reverse = false;
  data.get_generic_value("ScenarioID", scenario);
  data.get_generic_value("HostIndex", host);
  data.get_generic_value("run_reverse_scenario", reverse);
  std::string cs;
  get_text(data, "IpString", &cs);
  // An empty or unreadable list leaves the saved addresses as they were.
  if (!cs.empty()) {
    std::vector<notifier_c::host_ip_s> parsed;
    if (!notifier_c::cs_config_info_from_xml(cs.c_str(), parsed)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get control service info from xml.\n");
    } else {
      std::vector<p2v_cs_address_s> list;
      for (const notifier_c::host_ip_s& h : parsed) list.push_back({h.ip, h.port, h.object_type});
      if (!p2v_util_c::save_cs_config_info(list)) ZKTR_PRINT(TR_ERROR, "Failed to save control service info.\n");
    }
  }
  z_command_c failover(z_cmd::start_failover, 'P', 0);
  // The request's host index is used twice: as the switchover target and to pick the replicator
  // that gets the command.
  failover.data()->add_generic_value("switchover_index", host);
  failover.data()->add_generic_value("run_reverse_scenario", reverse);
  replicators_repository_c* repository = engine_env().repository.load();
  // The scenario refuses the failover when it takes the command (not running,
  // or its HA state moving): the answer says so rather than that it was posted.
  const std::shared_ptr<replicator_c> target = repository ? repository->hold_replicator(scenario, host) : nullptr;
  // Asked before the command is posted, since handling it may change the state being asked about.
  const bool takes = target && target->takes_failover();
  // The command is posted even when takes is false, and the scenario then refuses it itself; takes
  // only keeps the answer from claiming success.
  const bool result = repository && repository->send_command_to_replicator(failover, scenario, host) && takes;
  answer.data()->add_generic_value("Result", result);
  return result;
}

// Opens a controller from the platform values in the request and has it unregister the machine.
// Result is a plain boolean here, not one of the codes of start, query and stop. If no controller
// can be made, the answer has no Result.
bool _p2v_notify_appliance_operation(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_p2v_notify_appliance_operation");
  const bootable_request_s r = read_request(request);
  // 5 is what gets converted when the request names no platform.
  unsigned int type = 5;
  request.data()->get_generic_value("virtual_platform", type);
  p2v_platform_info_s platform;
  read_platform_values(platform, *request.data(), p2v_util_c::convert_platform_type(int32_t(type)));
  if (!r.numeric) {
    ZKTR_PRINT(TR_DEBUG, "build P2V HA controller failed!\n");
    return false;
  }
  vkf_value_c folder_value;
  const char* folder = p2v_util_c::get_vm_folder(r.number, folder_value);
  ::p2v_controller c(r.scenario.c_str(), r.host_index, folder, &platform, false);
  if (!c.is_initialized()) {
    ZKTR_PRINT(TR_DEBUG, "build P2V HA controller failed!\n");
    return false;
  }
  // Set before unregister_vm, so that messages sent during that call have somewhere to go.
  c.set_notify_agent(agent_of(r));
  // The two flags are the reverse of those the bootable stop passes.
  const bool result = c.unregister_vm(false, true);
  answer.data()->add_generic_value("Result", result);
  ZKTR_PRINT(TR_DEBUG, "P2V notify appliance operation is %s.\n", result ? "successful" : "failed");
  return result;
}

}  // namespace rep_comm_exec_n
