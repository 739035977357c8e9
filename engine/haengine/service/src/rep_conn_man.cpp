#include "service/rep_conn_man.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "authentication/auth_server.h"
#include "replication/rep_router.h"
#include "service/engine_env.h"
#include "service/ms_cluster.h"
#include "service/rep_nat_man.h"
#include "service/replicators_repository.h"
#include "tlog/zktr.h"
#include "transport/auth_manager.h"
#include "transport/transport_env.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/utl_n.h"

namespace rep_conn_man_n {
namespace {

std::atomic<uint16_t> listening_port{0};
std::atomic<rep_conn_man_c*> the_manager{nullptr};
std::atomic<bool> process_exiting{false};
std::atomic<bool> nat_stopped{false};

std::string held_peer_text(z_receiver_c* receiver) {
  char text[64];
  snprintf(text, sizeof text, "%s:%u", receiver->duplex()->remote_address_text(),
           static_cast<unsigned>(receiver->duplex()->socket().remote_port));
  return text;
}

// Probes the held connection; a dead one is found out this way.
void probe_held(z_receiver_c* receiver) {
  z_command_c none(z_cmd::none, 'P', 0);
  none.set_id(utl_n::sequential_number());
  receiver->send_command_sync(none, nullptr);
}

}  // namespace

z_command_c* make_answer(const z_command_c& command) {
  z_command_c* a = command.create_answer(command.from_id());
  if (!a) {
    a = new z_command_c(command.get_type(), 'R', command.from_id());
    a->set_answer(true);
    a->set_id(command.id());
  }
  return a;
}

// ---------------------------------------------------------------- basic_receiver_c

namespace {

// Who may change a running scenario. The master's copy is changed by the
// management side, which must be logged on with full rights; a replica's copy
// only by its parent engine (engines do not log on to each other, so the
// scenario's tree names the address it comes from).
const char* runtime_update_refusal(z_receiver_c& receiver, z_data_c& values) {
  ZKTR_ENTRY("runtime_update_refusal");
  unsigned int scenario = 0;
  unsigned long long host = 0;
  values.get_generic_value("ScenarioID", scenario);
  values.get_generic_value("HostIndex", host);
  const char* peer = receiver.duplex() ? receiver.duplex()->remote_address_text() : "";
  if (host == rep_router_c::master_index) {
    if (receiver.permission_level() >= perm_super_user) return nullptr;
    ZKTR_PRINT(TR_ERROR, "Configuration change of scenario %u refused from %s: the connection's level is %d\n",
               scenario, peer, static_cast<int>(receiver.permission_level()));
    return "The command needs a logon with full rights";
  }
  replicators_repository_c* repository = engine_env().repository.load();
  if (repository && repository->is_runtime_update_peer(scenario, host, peer)) return nullptr;
  ZKTR_PRINT(TR_ERROR, "Configuration change of scenario %u host %llu refused from %s\n", scenario, host, peer);
  return "The command is accepted only from the scenario's parent host";
}

}  // namespace

// The connection owns the receiver: both go when it is reset.
basic_receiver_c::basic_receiver_c(scenario_receivers_c* scenarios)
    : z_receiver_c(0, z_connect_data_c::prod_management, 0, true), _scenarios(scenarios) {}

basic_receiver_c::~basic_receiver_c() {
  if (duplex()) duplex()->disconnect();
}

void basic_receiver_c::_on_reset_connection(bool& delete_this) { delete_this = true; }

bool basic_receiver_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("basic_receiver_c::_on_receive_z_command");
  if (answer) *answer = nullptr;
  const int32_t type = command.get_type();
  if (z_command_c::exec_by_type(type) != z_exec::basic) {
    ZKTR_PRINT(TR_ERROR, "Received command %s in basic executor\n", z_command_c::name_by_type(type));
    return false;
  }
  if (type == z_cmd::verify_runtime_updated_conf || type == z_cmd::apply_runtime_updated_conf) {
    if (const char* refusal = runtime_update_refusal(*this, *command.data())) {
      std::unique_ptr<z_command_c> a(make_answer(command));
      a->data()->add_generic_value("Result", false);
      a->data()->add_generic_value("Reason", refusal);
      if (answer) *answer = a.release();
      return false;
    }
    if (_scenarios && _scenarios->available()) return _scenarios->on_runtime_update_command(command, answer);
  }
  std::unique_ptr<z_command_c> a(make_answer(command));
  bool result;
  if (type == z_cmd::authentication) {
    unsigned long long auth_id = 0;
    command.data()->get_generic_value("auth_id", auth_id);
    a->data()->add_generic_value("auth_id", auth_id);
    int level = 0;
    result = auth_manager_n::authorize(auth_id, &level, command, *a, reinterpret_cast<uintptr_t>(this));
  } else {
    // The executors of the other general commands are not part of this engine.
    const char* name = z_command_c::name_by_type(type);
    ZKTR_PRINT(TR_ERROR, "Command %s is not available on this host\n", name ? name : "");
    a->data()->add_generic_value("Result", false);
    a->data()->add_generic_value("Reason", "The command is not available on this host");
    result = false;
  }
  if (answer) *answer = a.release();
  return result;
}

bool basic_receiver_c::_on_receive_z_file(z_file_c& file, z_data_c* reply) {
  ZKTR_ENTRY("basic_receiver_c::_on_receive_z_file");
  bool result = false;
  const char* received = file.file_name();
  if (file.type() == zft_updated_config) {
    unsigned int scenario = 0, host = 0;
    if (file.data()->get_generic_value("ScenarioID", scenario) && file.data()->get_generic_value("HostIndex", host) &&
        !runtime_update_refusal(*this, *file.data())) {
      const std::string dir = replicators_repository_c::config_dir(port());
      char target[4096];
      snprintf(target, sizeof target, "%s/%u_%u_updated.%s", dir.c_str(), scenario, host,
               z_file_c::file_extension(zft_updated_config));
      // The configuration directory is an engine path ("C:/..."), mapped to the host's.
      result = received && file_manipulation_n::rename_file(received, target);
      if (!result) ZKTR_PRINT(TR_ERROR, "Can't store the updated scenario file as %s\n", target);
    }
  } else {
    ZKTR_PRINT(TR_ERROR, "Received file %s type %s in basic receiver\n", received ? received : "",
               z_file_c::name_by_file_type(file.type()));
  }
  // A file moved to its place is no longer there.
  if (received) std::remove(received);
  // A sender that wants a reply learns from it whether the file was kept; a
  // false result would leave it waiting for an acknowledgement that never comes.
  if (reply) {
    reply->add_generic_value("Result", result);
    return true;
  }
  return result;
}

// ---------------------------------------------------------------- rep_conn_man_c

rep_conn_man_c::rep_conn_man_c(scenario_receivers_c* scenarios) : _scenarios(scenarios) {
  ZKTR_ENTRY("rep_conn_man_c::rep_conn_man_c");
  cfg_value_c* v = cfg_find_value("PermittedIP", nullptr);
  if (!v) return;
  for (uint64_t i = 0; i < v->value_count(); ++i, v->next_string()) {
    const char* line = v->current_string();
    if (!line) continue;
    // The values of one line are separated by blanks.
    std::string text(line);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t start = text.find_first_not_of(" \t", pos);
      if (start == std::string::npos) break;
      size_t end = text.find_first_of(" \t", start);
      std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      _configured = true;
      if (utl_n::is_valid_ip_string(word.c_str()))
        _permitted.push_back(word);
      else
        ZKTR_PRINT(TR_ERROR, "Unexpected value %s for %s\n", word.c_str(), "PermittedIP");
      pos = end == std::string::npos ? text.size() : end;
    }
  }
}

rep_conn_man_c::~rep_conn_man_c() { receiver_manager()->wait_for_handshakes(); }

bool rep_conn_man_c::_is_ip_permitted(const char* address) const {
  // A key whose every value was unusable admits nobody rather than everybody.
  if (!_configured) return true;
  for (const auto& p : _permitted)
    if (address && p == address) return true;
  return false;
}

scenario_receivers_c* rep_conn_man_c::_available_scenarios() const {
  return _scenarios && _scenarios->available() ? _scenarios : nullptr;
}

uint64_t rep_conn_man_c::split_brain_index() const {
  std::lock_guard<std::mutex> l(_sbp_lock);
  return _sbp_index;
}

z_receiver_c* rep_conn_man_c::_on_new_connection(uint32_t remote_ip, uint32_t local_ip, uint16_t,
                                                 z_connect_data_c& cd, bool* start_receiving) {
  ZKTR_ENTRY("rep_conn_man_c::_on_new_connection");
  if (start_receiving) *start_receiving = true;
  char peer[utl_n::ip_text_size] = "";
  utl_n::ip_to_string(remote_ip, peer);
  if (cd.prod != z_connect_data_c::prod_ha2) {
    if (ms_cluster_c* cluster = engine_env().cluster.load(); cluster && cluster->is_cluster()) {
      // Cluster groups are not known to this engine yet: no address belongs to one.
      char local[utl_n::ip_text_size] = "";
      utl_n::ip_to_string(local_ip, local);
      message_c m("ER00432");
      m << local;
      cd.response.truncate(0);
      cd.response << m.text();
      return nullptr;
    }
  }
  utl_stream_c text;
  if (cd.to_string(text, false))
    ZKTR_PRINT(TR_DEBUG, "Received connection from %s [%s]", peer, text.c_str());
  else
    ZKTR_PRINT(TR_ERROR, "Unable to serialize connection data to string");
  if (!_is_ip_permitted(peer)) {
    message_c m("WR00214");
    m << peer;
    ZKTR_PRINT(TR_WARNING, "%s", m.text());
    cd.response.truncate(0);
    cd.response << m.text();
    return nullptr;
  }
  switch (cd.prod) {
    case z_connect_data_c::prod_management:
      return new basic_receiver_c(_scenarios);
    case z_connect_data_c::prod_replication:
      return _scenario_receiver(peer, cd);
    case z_connect_data_c::prod_additional_stream: {
      scenario_receivers_c* s = _available_scenarios();
      if (!s) {
        cd.response.truncate(0);
        cd.response << "Scenarios are not available on this host";
        return nullptr;
      }
      return s->get_receiver(cd.cfg_id, cd.host_id);
    }
    case z_connect_data_c::prod_ha:
    case z_connect_data_c::prod_ha2:
    case z_connect_data_c::prod_group:
    case z_connect_data_c::prod_loose_management:
      cd.response.truncate(0);
      cd.response << "This kind of connection is not available on this host";
      return nullptr;
    case z_connect_data_c::prod_nat: {
      nat_manager_c* nat = transport_env().nat_manager;
      return nat ? nat->on_new_connection(cd, start_receiving) : nullptr;
    }
    default:
      return nullptr;
  }
}

z_receiver_c* rep_conn_man_c::_scenario_receiver(const char* peer, z_connect_data_c& cd) {
  ZKTR_ENTRY("rep_conn_man_c::_scenario_receiver");
  scenario_receivers_c* s = _available_scenarios();
  if (!s) {
    cd.response.truncate(0);
    cd.response << "Scenarios are not available on this host";
    return nullptr;
  }
  z_receiver_c* receiver = s->get_receiver(cd.cfg_id, cd.host_id);
  if (!receiver) return nullptr;
  const bool held = receiver->duplex() && receiver->duplex()->is_connected();
  if (!held) {
    std::lock_guard<std::mutex> l(_sbp_lock);
    if (cd.sbp_index != 0 && cd.sbp_index != _sbp_index) {
      ZKTR_PRINT(TR_DEBUG, "Disconnected SBPIdx %u changed to %u from %s\n", static_cast<unsigned>(_sbp_index),
                 static_cast<unsigned>(cd.sbp_index), peer);
      _sbp_index = cd.sbp_index;
    }
    return receiver;
  }
  const std::string held_peer = held_peer_text(receiver);
  if (!cd.force) {
    probe_held(receiver);
    std::string text = "Connection is held from " + held_peer;
    ZKTR_PRINT(TR_WARNING, "%s", text.c_str());
    cd.response.truncate(0);
    cd.response << text.c_str();
    return nullptr;
  }
  if (cd.sbp_index == 0) return receiver;
  uint64_t local;
  {
    // The comparison and the update are one step for concurrent handshakes.
    std::lock_guard<std::mutex> l(_sbp_lock);
    local = _sbp_index;
    if (local == cd.sbp_index) {
      ZKTR_PRINT(TR_DEBUG, "Local and remote %s SBPIdx are equal to %u\n", peer, static_cast<unsigned>(local));
      return receiver;
    }
    if (local < cd.sbp_index) {
      ZKTR_PRINT(TR_DEBUG, "SBPIdx %u changed to %u from %s\n", static_cast<unsigned>(local),
                 static_cast<unsigned>(cd.sbp_index), peer);
      _sbp_index = cd.sbp_index;
      return receiver;
    }
  }
  probe_held(receiver);
  cd.response.truncate(0);
  cd.response << "SBPReject";
  ZKTR_PRINT(TR_WARNING, "Connection is held from %s, SBPIdx %u is greater than %u from %s\n", held_peer.c_str(),
             static_cast<unsigned>(local), static_cast<unsigned>(cd.sbp_index), peer);
  return nullptr;
}

// ---------------------------------------------------------------- process-wide

bool init(uint16_t port, scenario_receivers_c* scenarios) {
  ZKTR_ENTRY("rep_conn_man_n::init");
  listening_port = port;
  auto* manager = new rep_conn_man_c(scenarios);
  if (manager->receiver_manager()->is_bound(port)) {
    ZKTR_PRINT(TR_ERROR, "Port %d is already bound.\n", port);
    // Also where the one who started the engine looks: a console start has no other answer.
    std::fprintf(stderr, "haengine: port %d is already bound by another program\n", port);
    delete manager;
    return false;
  }
  if (!rep_nat_man_c::init()) {
    ZKTR_PRINT(TR_ERROR, "Fail to initialize NAT connections.\n");
    delete manager;
    return false;
  }
  // Kept for the life of the process.
  delete the_manager.exchange(manager);
  return true;
}

bool start_accept(void (*on_listening)(uint16_t port)) {
  ZKTR_ENTRY("rep_conn_man_n::start_accept");
  rep_conn_man_c* manager = the_manager.load();
  const uint16_t p = listening_port.load();
  if (p == 0 || !manager) return false;
  ZKTR_PRINT(TR_DEBUG, "Start listening on port %u\n", static_cast<unsigned>(p));
  const bool ok = manager->receiver_manager()->start_accept(p, on_listening);
  // Handshakes still running hold sockets and pool tasks; the pool goes next.
  manager->receiver_manager()->wait_for_handshakes();
  return ok;
}

bool interrupt_accept() {
  ZKTR_ENTRY("rep_conn_man_n::interrupt_accept");
  process_exiting = true;
  rep_conn_man_c* manager = the_manager.load();
  const uint16_t p = listening_port.load();
  if (p == 0 || !manager) return false;
  manager->receiver_manager()->_interrupt();
  ZKTR_PRINT(TR_DEBUG, "Listening on port %u interrupted\n", static_cast<unsigned>(p));
  nat_stopped = true;
  if (rep_nat_man_c* nat = rep_nat_man_c::get_instance()) nat->_destroy();
  return true;
}

uint16_t port() { return listening_port.load(); }
bool is_process_exiting() { return process_exiting.load(); }
bool is_nat_stopped() { return nat_stopped.load(); }
rep_conn_man_c* manager() { return the_manager.load(); }

}  // namespace rep_conn_man_n
