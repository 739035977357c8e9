/*
 * Decides for each incoming connection whether it is taken and which receiver serves it, and runs
 * the listening port of the process. A connection passes the checks on cluster group, permitted
 * address and proof of deployment before its kind selects a receiver; a refusal returns null,
 * usually with the reason in cd.response. Scenario connections also go through a contest when one
 * is already held, settled by the force flag and the SBP index. The order is init(),
 * start_accept(), interrupt_accept() from another thread, then release(). The manager, port and
 * exit flags are shared as atomics.
 */
#include "service/rep_conn_man.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "authentication/auth_server.h"
#include "ha_core/group_mng.h"
#include "ha_core/group_recv.h"
#include "ha_core/ha_recv.h"
#include "ha_core/zkha.h"
#include "replication/rep_router.h"
#include "service/engine_env.h"
#include "service/management.h"
#include "ms_cluster/ms_cluster.h"
#include "service/rep_nat_man.h"
#include "service/scenario_subsystems.h"
#include "service/replicators_repository.h"
#include "tlog/zktr.h"
#include "transport/auth_manager.h"
#include "transport/file_transfer.h"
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

// Makes the "address:port" text for messages. The receiver must have a duplex, which
// _scenario_receiver() makes sure of before calling.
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
  // The outcome is not used: the newcomer is refused in any case. If the held connection proves
  // dead, a later attempt can find the place free.
  receiver->send_command_sync(none, nullptr);
}

// An HA connection: the peer proved the deployment secret (checked before,
// whatever the logon settings say) and must be a host of the scenario it
// names, in the HA core's record or in the scenario's configuration here.
z_receiver_c* ha_receiver(const char* peer, z_connect_data_c& cd, scenario_receivers_c* scenarios) {
  ZKTR_ENTRY("rep_conn_man_n::ha_receiver");
  zkha_c* core = environment_ha_core();
  // Emptied first, so that the peer reads only the reason written here.
  cd.response.truncate(0);
  if (!core) {
    cd.response << "This kind of connection is not available on this host";
    return nullptr;
  }
  std::string why;
  // The scenario's configuration is asked only when the core does not admit the peer. If both say
  // no, the reason reported is the core's.
  if (!ha_recv_c::admits(*core, cd.cfg_id, peer, why) &&
      !(scenarios && peer && scenarios->is_scenario_host(cd.cfg_id, peer))) {
    ZKTR_PRINT(TR_WARNING, "HA connection for scenario %u from %s refused: %s\n", cd.cfg_id, peer, why.c_str());
    cd.response << ("HA connection refused: " + why).c_str();
    return nullptr;
  }
  return new ha_recv_c(*core, cd.cfg_id, cd.host_id);
}

// A group connection: the peer proved the deployment secret (checked
// before) and is a host of a scenario of the group it names, started here;
// a whole-group switch-over comes only through a logged-on management connection.
z_receiver_c* group_receiver(const char* peer, z_connect_data_c& cd) {
  ZKTR_ENTRY("rep_conn_man_n::group_receiver");
  zkha_c* core = environment_ha_core();
  cd.response.truncate(0);
  if (!core) {
    cd.response << "This kind of connection is not available on this host";
    return nullptr;
  }
  std::string why;
  // admits() gets the claimed host from_id together with the real address, so a claim alone does
  // not decide.
  if (!group_recv_c::admits(core->groups(), cd.cfg_id, cd.from_id, peer, why)) {
    ZKTR_PRINT(TR_WARNING, "Group connection for group %u from %s refused: %s\n", cd.cfg_id, peer, why.c_str());
    cd.response << ("Group connection refused: " + why).c_str();
    return nullptr;
  }
  return new group_recv_c(core->groups(), cd.cfg_id, cd.from_id);
}

}  // namespace

z_command_c* make_answer(const z_command_c& command) { return command.answer_to_sender(); }

// ---------------------------------------------------------------- rep_conn_man_c

rep_conn_man_c::rep_conn_man_c(scenario_receivers_c* scenarios) : _scenarios(scenarios) {
  ZKTR_ENTRY("rep_conn_man_c::rep_conn_man_c");
  cfg_value_c* v = cfg_find_value("PermittedIP", nullptr);
  if (!v) return;
  // The key may have several values; current_string() reads one and next_string() steps to the
  // following one, so both must advance together with i.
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
      // Set for any word, valid or not, and before the check. This is how _is_ip_permitted() tells
      // a key without usable values from a missing key.
      _configured = true;
      if (utl_n::is_valid_ip_string(word.c_str()))
        _permitted.push_back(word);
      else
        ZKTR_PRINT(TR_ERROR, "Unexpected value %s for %s\n", word.c_str(), "PermittedIP");
      pos = end == std::string::npos ? text.size() : end;
    }
  }
}

// Handshakes use this manager through its virtual methods, so they have to finish before its
// members go.
rep_conn_man_c::~rep_conn_man_c() { receiver_manager()->wait_for_handshakes(); }

bool rep_conn_man_c::_is_ip_permitted(const char* address) const {
  // A key whose every value was unusable admits nobody rather than everybody.
  if (!_configured) return true;
  // Addresses are compared as text, so an entry has to be spelled the way ip_to_string() writes
  // it. A null address matches nothing.
  for (const auto& p : _permitted)
    if (address && p == address) return true;
  return false;
}

// Null both when there are no scenarios at all and when they are not available at present; callers
// need just one test.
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
  // Receiving starts at once by default; the flag is passed on only to the NAT manager, which may
  // decide otherwise.
  if (start_receiving) *start_receiving = true;
  char peer[utl_n::ip_text_size] = "";
  utl_n::ip_to_string(remote_ip, peer);
  // The prod_ha2 kind skips the group check, so it can connect to a node whose group is not ready.
  if (cd.prod != z_connect_data_c::prod_ha2) {
    if (ms_cluster_c* cluster = engine_env().cluster.load(); cluster && cluster->is_cluster()) {
      // Only the node where the group of the local address is ready takes its connections.
      char local[utl_n::ip_text_size] = "";
      utl_n::ip_to_string(local_ip, local);
      std::string group;
      if (!cluster->is_group_ready(local, &group)) {
        // An empty name means no group was found to report, so the message names the local address
        // instead of the group.
        message_c m(group.empty() ? "ER00432" : "IR00215");
        if (group.empty()) {
          m << local;
        } else {
          ZKTR_PRINT(TR_DEBUG, "Group %s is not ready", group.c_str());
          m << group.c_str();
        }
        cd.response.truncate(0);
        cd.response << m.text();
        return nullptr;
      }
    }
  }
  utl_stream_c text;
  if (cd.to_string(text, false))
    ZKTR_PRINT(TR_DEBUG, "Received connection from %s [%s]", peer, text.c_str());
  else
    ZKTR_PRINT(TR_ERROR, "Unable to serialize connection data to string");
  // Comes before the kind is looked at, so the address list applies to management connections as
  // well.
  if (!_is_ip_permitted(peer)) {
    message_c m("WR00214");
    m << peer;
    ZKTR_PRINT(TR_WARNING, "%s", m.text());
    cd.response.truncate(0);
    cd.response << m.text();
    return nullptr;
  }
  // Of the kinds handled below, only the two management ones are not in this list and go on
  // without cd.proven.
  const bool engine_kind = cd.prod == z_connect_data_c::prod_replication || cd.prod == z_connect_data_c::prod_ha ||
                           cd.prod == z_connect_data_c::prod_ha2 || cd.prod == z_connect_data_c::prod_group ||
                           cd.prod == z_connect_data_c::prod_additional_stream || cd.prod == z_connect_data_c::prod_nat;
  if (engine_kind && !cd.proven) {
    // The transport refuses such a peer already; a connection handed over
    // by other means (a NAT dial-back) meets the same rule here.
    ZKTR_PRINT(TR_WARNING, "Connection of kind %d from %s refused: the peer has not proved it belongs to this deployment\n",
               static_cast<int>(cd.prod), peer);
    cd.response.truncate(0);
    cd.response << "The peer has not proved it belongs to this deployment";
    return nullptr;
  }
  switch (cd.prod) {
    case z_connect_data_c::prod_management:
    case z_connect_data_c::prod_loose_management:
      if (management_c* management = engine_env().management.load()) {
        // Null from management falls through to the same answer as having no management at all.
        z_receiver_c* receiver = management->new_receiver(cd.prod, _scenarios);
        if (receiver) return receiver;
      }
      cd.response.truncate(0);
      cd.response << "This kind of connection is not available on this host";
      return nullptr;
    case z_connect_data_c::prod_replication:
      return _scenario_receiver(peer, cd);
    // An additional stream belongs to a connection that already exists, so it gets the peer check
    // but not the contest over a held connection.
    case z_connect_data_c::prod_additional_stream: {
      scenario_receivers_c* s = _available_scenarios();
      if (!s) {
        cd.response.truncate(0);
        cd.response << "Scenarios are not available on this host";
        return nullptr;
      }
      return _scenario_peer_refused(*s, peer, cd) ? nullptr : _bounded_receiver(*s, peer, cd);
    }
    case z_connect_data_c::prod_ha:
    case z_connect_data_c::prod_ha2:
      // Scenarios may be null here: the HA core can admit the peer by itself.
      return ha_receiver(peer, cd, _available_scenarios());
    case z_connect_data_c::prod_group:
      return group_receiver(peer, cd);
    case z_connect_data_c::prod_nat: {
      nat_manager_c* nat = transport_env().nat_manager;
      return nat ? nat->on_new_connection(cd, start_receiving) : nullptr;
    }
    default:
      return nullptr;
  }
}

// Takes the peer check first, then finds the receiver, then settles who keeps it. A free receiver
// is given at once; a held one only to a peer that sets force and does not bring a lower SBP
// index.
z_receiver_c* rep_conn_man_c::_scenario_receiver(const char* peer, z_connect_data_c& cd) {
  ZKTR_ENTRY("rep_conn_man_c::_scenario_receiver");
  scenario_receivers_c* s = _available_scenarios();
  if (!s) {
    cd.response.truncate(0);
    cd.response << "Scenarios are not available on this host";
    return nullptr;
  }
  if (_scenario_peer_refused(*s, peer, cd)) return nullptr;
  z_receiver_c* receiver = _bounded_receiver(*s, peer, cd);
  if (!receiver) return nullptr;
  const bool held = receiver->duplex() && receiver->duplex()->is_connected();
  if (!held) {
    std::lock_guard<std::mutex> l(_sbp_lock);
    // With no connection held, any other non-zero index is taken over, also a lower one: 3
    // replaces 5. Zero means the peer sent none and changes nothing.
    if (cd.sbp_index != 0 && cd.sbp_index != _sbp_index) {
      ZKTR_PRINT(TR_DEBUG, "Disconnected SBPIdx %u changed to %u from %s\n", static_cast<unsigned>(_sbp_index),
                 static_cast<unsigned>(cd.sbp_index), peer);
      _sbp_index = cd.sbp_index;
    }
    return receiver;
  }
  const std::string held_peer = held_peer_text(receiver);
  // Without force the held connection stays, whatever index the peer brings; it is only probed.
  if (!cd.force) {
    probe_held(receiver);
    std::string text = "Connection is held from " + held_peer;
    ZKTR_PRINT(TR_WARNING, "%s", text.c_str());
    cd.response.truncate(0);
    cd.response << text.c_str();
    return nullptr;
  }
  // Force without an index leaves nothing to compare, so the newcomer gets the receiver.
  if (cd.sbp_index == 0) return receiver;
  uint64_t local;
  {
    // The comparison and the update are one step for concurrent handshakes.
    std::lock_guard<std::mutex> l(_sbp_lock);
    local = _sbp_index;
    // Example with a local index of 5: an offered 5 is accepted unchanged, 7 is accepted and
    // becomes the local index, and 3 is refused below.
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
  // Reached only when the local index is higher. The probe is sent after the lock is released, so
  // a slow peer does not hold up other handshakes.
  probe_held(receiver);
  cd.response.truncate(0);
  // A bare word and not a sentence, unlike the other refusals, so the peer can tell this case
  // apart; keep the spelling.
  cd.response << "SBPReject";
  ZKTR_PRINT(TR_WARNING, "Connection is held from %s, SBPIdx %u is greater than %u from %s\n", held_peer.c_str(),
             static_cast<unsigned>(local), static_cast<unsigned>(cd.sbp_index), peer);
  return nullptr;
}

z_receiver_c* rep_conn_man_c::_bounded_receiver(scenario_receivers_c& s, const char* peer, z_connect_data_c& cd) {
  std::string refusal;
  z_receiver_c* receiver = s.get_receiver_for_peer(cd.cfg_id, cd.host_id, peer, refusal);
  // The response is replaced only when there is a reason to give; a null receiver with no text
  // leaves cd.response as it was.
  if (!receiver && !refusal.empty()) {
    cd.response.truncate(0);
    cd.response << refusal.c_str();
  }
  return receiver;
}

// Tells the scenarios that a receiver handed out earlier got no connection; without available
// scenarios nobody is told.
void rep_conn_man_c::_on_receiver_not_attached(zknet_duplex_c* receiver) {
  if (scenario_receivers_c* s = _available_scenarios()) s->not_attached(receiver);
}

// Returns true for a refusal, with the response already filled in. The check covers the scenario,
// its host, the claimed host and the real address together.
bool rep_conn_man_c::_scenario_peer_refused(scenario_receivers_c& s, const char* peer, z_connect_data_c& cd) {
  ZKTR_ENTRY("rep_conn_man_c::_scenario_peer_refused");
  if (s.is_scenario_peer(cd.cfg_id, cd.host_id, cd.from_id, peer)) return false;
  ZKTR_PRINT(TR_WARNING, "Connection for scenario %u host %llu refused: %s (host %llu claimed) is no host of the scenario\n",
             cd.cfg_id, static_cast<unsigned long long>(cd.host_id), peer, static_cast<unsigned long long>(cd.from_id));
  cd.response.truncate(0);
  cd.response << "The peer is no host of this scenario";
  return true;
}

// ---------------------------------------------------------------- process-wide

bool init(uint16_t port, scenario_receivers_c* scenarios) {
  ZKTR_ENTRY("rep_conn_man_n::init");
  listening_port = port;
  auto* manager = new rep_conn_man_c(scenarios);
  // Asked before anything else is set up, so a second engine on the same port stops here and does
  // not touch the received files of the first.
  if (manager->receiver_manager()->is_bound(port)) {
    ZKTR_PRINT(TR_ERROR, "Port %d is already bound.\n", port);
    // Also where the one who started the engine looks: a console start has no other answer.
    std::fprintf(stderr, "haengine: port %d is already bound by another program\n", port);
    delete manager;
    return false;
  }
  // NAT comes up before the manager is published, so on failure the new manager can be deleted
  // with nobody else holding it.
  if (!rep_nat_man_c::init()) {
    ZKTR_PRINT(TR_ERROR, "Fail to initialize NAT connections.\n");
    delete manager;
    return false;
  }
  // Files of the last run that never arrived whole are gone with it.
  zknet_n::remove_received_leftovers(port);
  // Kept for the life of the process.
  delete the_manager.exchange(manager);
  // By now the new manager is published. One left from an earlier init() was deleted in the
  // exchange, which first waited for its handshakes.
  return true;
}

bool start_accept(void (*on_listening)(uint16_t port)) {
  ZKTR_ENTRY("rep_conn_man_n::start_accept");
  rep_conn_man_c* manager = the_manager.load();
  const uint16_t p = listening_port.load();
  // False when init() has not succeeded yet or release() has already run.
  if (p == 0 || !manager) return false;
  ZKTR_PRINT(TR_DEBUG, "Start listening on port %u\n", static_cast<unsigned>(p));
  const bool ok = manager->receiver_manager()->start_accept(p, on_listening);
  // Handshakes still running hold sockets and pool tasks; the pool goes next.
  manager->receiver_manager()->wait_for_handshakes();
  return ok;
}

bool interrupt_accept() {
  ZKTR_ENTRY("rep_conn_man_n::interrupt_accept");
  // Set first, and even when nothing listens, so that other threads learn of the exit in any case.
  process_exiting = true;
  rep_conn_man_c* manager = the_manager.load();
  const uint16_t p = listening_port.load();
  if (p == 0 || !manager) return false;
  manager->receiver_manager()->_interrupt();
  ZKTR_PRINT(TR_DEBUG, "Listening on port %u interrupted\n", static_cast<unsigned>(p));
  // Set before the NAT manager is destroyed, so code that asks is_nat_stopped() during the
  // teardown already gets true.
  nat_stopped = true;
  if (rep_nat_man_c* nat = rep_nat_man_c::get_instance()) nat->_destroy();
  return true;
}

void release() {
  ZKTR_ENTRY("rep_conn_man_n::release");
  // Taken out of the global before the teardown, so manager() returns null from here on and a
  // second release() finds nothing to delete.
  rep_conn_man_c* manager = the_manager.exchange(nullptr);
  if (manager) {
    manager->receiver_manager()->_interrupt();
    // New connections are cut off first and the running handshakes waited for next; only then can
    // NAT and the manager they use go.
    manager->receiver_manager()->wait_for_handshakes();
  }
  rep_nat_man_c::release();
  delete manager;
  // Port and flags return to their starting values, so init() can be called again in the same
  // process.
  listening_port = 0;
  process_exiting = false;
  nat_stopped = false;
}

uint16_t port() { return listening_port.load(); }
bool is_process_exiting() { return process_exiting.load(); }
bool is_nat_stopped() { return nat_stopped.load(); }
// Null before a successful init() and after release(). The pointer is lent, not given: release()
// deletes the object.
rep_conn_man_c* manager() { return the_manager.load(); }

}  // namespace rep_conn_man_n
