#include "transport/nat_manager.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/transport_env.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_receiver_manager.h"
#include "transport/zknet_status.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

std::string dotted(uint32_t ip) {
  char text[utl_n::ip_text_size];
  return utl_n::ip_to_string(ip, text);
}

}  // namespace

// ---------------------------------------------------------------- ip_list_c

ip_list_c::ip_list_c(std::vector<uint32_t> ips, uint16_t port) : _ips(std::move(ips)), _port(port) {
  for (uint32_t ip : _ips) {
    if (!_text.empty()) _text += ",";
    _text += dotted(ip);
  }
}

ip_list_c ip_list_c::from_text(const char* text, uint16_t port) {
  std::vector<uint32_t> ips;
  std::string all(text ? text : "");
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find(',', pos);
    std::string part = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (utl_n::is_valid_ip_string(part.c_str())) ips.push_back(utl_n::string_to_ip(part.c_str()));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return ip_list_c(std::move(ips), port);
}

bool ip_list_c::contains(uint32_t ip) const { return std::find(_ips.begin(), _ips.end(), ip) != _ips.end(); }

bool ip_list_c::same_addresses(const std::vector<uint32_t>& other) const {
  if (other.size() != _ips.size()) return false;
  for (uint32_t ip : other)
    if (!contains(ip)) return false;
  return true;
}

// ---------------------------------------------------------------- nat_duplex_c

nat_duplex_c::nat_duplex_c(nat_manager_c* manager, ip_list_c addresses)
    : z_sender_c(1, z_connect_data_c::prod_nat, 0), _manager(manager), _addresses(std::move(addresses)) {
  // The peer was admitted as a NAT engine; its commands meet the manager's own checks.
  set_logon_gate(false);
  // A reconnecting inner engine gets this connection back, and may answer a
  // new-connection command on its next socket.
  _duplex->keep_acks_across_sockets(z_cmd::nat_create_new_connection);
}

nat_duplex_c::~nat_duplex_c() {
  // No handler may run on a half-destroyed connection.
  shutdown();
}

int64_t nat_duplex_c::_now_s() const { return plat::clock().mono_ms() / 1000; }

void nat_duplex_c::reset_alive(int64_t now_s) {
  _last_check_s = now_s;
  _alive_failures = 0;
}

bool nat_duplex_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("nat_duplex_c::_on_receive_z_command");
  if (answer) *answer = nullptr;
  if (zknet_receiver_manager_c::accept_interrupted()) return false;
  _command_in_progress = true;
  bool result = true;
  if (command.get_type() != z_cmd::socket_is_alive_check) {
    result = _manager ? _manager->_on_nat_command(_addresses, command, answer) : false;
  }
  _command_in_progress = false;
  return result;
}

void nat_duplex_c::_on_reset_connection(bool& delete_this) {
  ZKTR_ENTRY("nat_duplex_c::_on_reset_connection");
  delete_this = false;
  ZKTR_PRINT(TR_DEBUG, "NAT Connection with papa %s reset\n", _duplex ? _duplex->remote_address_text() : "");
}

int32_t nat_duplex_c::_send_is_alive() {
  z_command_c check(z_cmd::socket_is_alive_check, 'P', 0);
  return send_command_sync(check, nullptr);
}

void nat_duplex_c::alive_check() {
  if (!_duplex || !_duplex->is_connected()) return;
  _alive_step();
}

void nat_duplex_c::_alive_step() {
  ZKTR_ENTRY("nat_duplex_c::_alive_step");
  const int64_t now = _now_s();
  const int64_t last = _last_check_s.load();
  if (last != 0 && now - last < alive_check_interval_s) return;
  _last_check_s = now;
  bool passed;
  if (_command_in_progress.load()) {
    ZKTR_PRINT(TR_DEBUG, "Skip is-alive check as other command is being executed.\n");
    passed = true;
  } else {
    const int32_t rc = _send_is_alive();
    passed = rc == zknet_ok;
    if (!passed)
      ZKTR_PRINT(TR_ERROR, "Fail to send is-alive check command to host %s:%d, %s.\n", _addresses.text(),
                 static_cast<int>(_addresses.port()), zknet_n::status_text(rc));
  }
  if (passed) {
    _alive_failures = 0;
    return;
  }
  const uint32_t failures = ++_alive_failures;
  if (failures >= alive_failures_to_disconnect) {
    ZKTR_PRINT(TR_ERROR, "Fail to perform is-alive check the host %s:%d %d times, disconnect forcely.\n",
               _addresses.text(), static_cast<int>(_addresses.port()), static_cast<int>(failures));
    if (_duplex) _duplex->disconnect();
    _alive_failures = 0;
  }
}

int32_t nat_duplex_c::send_new_conn_command(const char* greeting, uint32_t signature, uint32_t ip,
                                            const uint64_t* chunk_length, uint32_t* streams) {
  ZKTR_ENTRY("nat_duplex_c::send_new_conn_command");
  z_command_c command(z_cmd::nat_create_new_connection, 'P', 0);
  z_data_c* d = command.data();
  d->add_generic_value("nat_conn_data", greeting ? greeting : "");
  d->add_generic_value("nat_conn_sign", static_cast<unsigned int>(signature));
  d->add_generic_value("IP", static_cast<unsigned int>(ip));
  if (chunk_length) d->add_generic_value("Chunk_size", static_cast<unsigned long long>(*chunk_length));
  std::unique_ptr<z_command_c> answer(command.create_answer(0));
  if (!answer) answer = std::make_unique<z_command_c>(z_cmd::nat_create_new_connection, 'P', 0);
  const int32_t rc = send_command_sync(command, answer.get());
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Fail to send command thru NAT Connection, %s.\n", zknet_n::status_text(rc));
    return rc;
  }
  bool result = false;
  if (answer->data()->get_generic_value("Result", result) && result) {
    unsigned int n = 0;
    if (streams && answer->data()->get_generic_value("nat_multi_conn_num", n)) *streams = n;
    return zknet_ok;
  }
  ZKTR_PRINT(TR_ERROR, "Fail to execute command on peer.\n");
  return zknet_unexpected_error;
}

void print_nat_connection(utl_stream_c& out, nat_duplex_c* connection, uint32_t type, uint32_t signature) {
  if (!connection) {
    out << "NULL";
    return;
  }
  const ip_list_c& at = connection->addresses();
  out << "NAT Host(" << at.text() << ":" << static_cast<unsigned>(at.port()) << "), Type(" << type << "), Signature("
      << signature << "), " << (connection->duplex()->is_connected() ? "Connected." : "Not connected.");
}

// ---------------------------------------------------------------- nat_connection_pool_c

nat_connection_pool_c::~nat_connection_pool_c() { clear(); }

void nat_connection_pool_c::clear() {
  std::vector<record_s*> gone;
  {
    std::lock_guard<std::mutex> l(_configured_lock);
    gone.swap(_configured);
  }
  {
    std::lock_guard<std::mutex> l(_new_lock);
    gone.insert(gone.end(), _new.begin(), _new.end());
    _new.clear();
  }
  // Deleting disconnects and waits for the connection's handlers, which may
  // ask the pool; so outside the locks.
  for (record_s* r : gone) {
    delete r->connection;
    delete r;
  }
}

nat_duplex_c* nat_connection_pool_c::take_persistent(nat_manager_c* manager, ip_list_c addresses) {
  std::lock_guard<std::mutex> l(_configured_lock);
  for (record_s* r : _configured) {
    if (r->type != 0 || !r->connection) continue;
    const ip_list_c& known = r->connection->addresses();
    if (known.port() == addresses.port() && known.same_addresses(addresses.ips())) {
      r->in_use = true;
      return r->connection;
    }
  }
  auto* r = new record_s;
  r->connection = new nat_duplex_c(manager, std::move(addresses));
  _configured.push_back(r);
  return r->connection;
}

nat_duplex_c* nat_connection_pool_c::add_dialled_back(nat_manager_c* manager, ip_list_c addresses, uint32_t type,
                                                      uint32_t signature) {
  auto* r = new record_s;
  r->type = type;
  r->signature = signature;
  r->attaching = true;
  r->connection = new nat_duplex_c(manager, std::move(addresses));
  std::lock_guard<std::mutex> l(_new_lock);
  _new.push_back(r);
  return r->connection;
}

nat_duplex_c* nat_connection_pool_c::find_connected(uint32_t ip, uint16_t port) {
  std::lock_guard<std::mutex> l(_configured_lock);
  for (record_s* r : _configured) {
    if (!r->connection || r->connection->addresses().port() != port) continue;
    if (r->connection->addresses().contains(ip) && r->connection->duplex()->is_connected()) return r->connection;
  }
  return nullptr;
}

bool nat_connection_pool_c::_get_nat_multiple_connections(uint32_t signature, uint32_t streams) {
  std::lock_guard<std::mutex> l(_new_lock);
  uint32_t n = 0;
  for (record_s* r : _new)
    if (r->connection && !r->attaching && r->signature == signature) ++n;
  return n >= streams;
}

nat_connection_pool_c::record_s* nat_connection_pool_c::take_dialled_back(uint32_t signature, uint32_t streams) {
  ZKTR_ENTRY("nat_connection_pool_c::take_dialled_back");
  std::vector<record_s*> taken;
  {
    std::lock_guard<std::mutex> l(_new_lock);
    if (streams <= 1) {
      for (auto it = _new.begin(); it != _new.end(); ++it) {
        record_s* r = *it;
        if (r->connection && !r->attaching && r->type == 1 && r->signature == signature) {
          _new.erase(it);
          return r;
        }
      }
      return nullptr;
    }
    uint32_t n = 0;
    for (record_s* r : _new)
      if (r->connection && !r->attaching && r->signature == signature) ++n;
    if (n < streams) {
      ZKTR_PRINT(TR_DEBUG, "There only have %d NAT connections with signature %u, but %d are required.\n",
                 static_cast<int>(n), signature, static_cast<int>(streams));
      return nullptr;
    }
    for (auto it = _new.begin(); it != _new.end();) {
      if ((*it)->connection && !(*it)->attaching && (*it)->signature == signature) {
        taken.push_back(*it);
        it = _new.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The first connection (type 1) carries the others as further streams.
  std::stable_partition(taken.begin(), taken.end(), [](const record_s* r) { return r->type == 1; });
  record_s* first = taken.front();
  zknet_socket_c& socket = first->connection->duplex()->socket();
  socket.set_multi_stream(true);
  socket.move_single_to_list();
  for (size_t i = 1; i < taken.size(); ++i) {
    socket.add_streams_of(taken[i]->connection->duplex()->socket());
    delete taken[i]->connection;
    delete taken[i];
  }
  socket.set_streams_number(static_cast<uint32_t>(taken.size()));
  return first;
}

void nat_connection_pool_c::drop_dialled_back(uint32_t signature) {
  std::vector<record_s*> gone;
  {
    std::lock_guard<std::mutex> l(_new_lock);
    for (auto it = _new.begin(); it != _new.end();) {
      record_s* r = *it;
      if (r->attaching) {
        // Still the handshake's: it goes when the attachment ends.
        if (r->signature == signature) r->dropped = true;
        ++it;
      } else if (r->signature == signature || !r->connection || !r->connection->duplex()->is_connected()) {
        gone.push_back(r);
        it = _new.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (record_s* r : gone) {
    delete r->connection;
    delete r;
  }
}

bool nat_connection_pool_c::end_attaching(const nat_duplex_c* connection, bool attached) {
  record_s* gone;
  {
    std::lock_guard<std::mutex> l(_new_lock);
    auto it = std::find_if(_new.begin(), _new.end(),
                           [&](const record_s* r) { return r->attaching && r->connection == connection; });
    if (it == _new.end()) return false;
    (*it)->attaching = false;
    if (attached && !(*it)->dropped) return true;
    gone = *it;
    _new.erase(it);
  }
  delete gone->connection;
  delete gone;
  return true;
}

size_t nat_connection_pool_c::dialled_back_count() {
  std::lock_guard<std::mutex> l(_new_lock);
  return static_cast<size_t>(std::count_if(_new.begin(), _new.end(), [](const record_s* r) { return !r->dropped; }));
}

size_t nat_connection_pool_c::persistent_count() {
  std::lock_guard<std::mutex> l(_configured_lock);
  return _configured.size();
}

std::vector<nat_duplex_c*> nat_connection_pool_c::persistent_connections() {
  std::lock_guard<std::mutex> l(_configured_lock);
  std::vector<nat_duplex_c*> out;
  for (record_s* r : _configured)
    if (r->connection) out.push_back(r->connection);
  return out;
}

void nat_connection_pool_c::print(utl_stream_c& out) {
  {
    std::lock_guard<std::mutex> l(_configured_lock);
    out << "Received cfg NAT connections(" << static_cast<unsigned long long>(_configured.size()) << "): \r\n";
    for (record_s* r : _configured) {
      out << "NAT connection: ";
      print_nat_connection(out, r->connection, r->type, r->signature);
      out << "\r\n";
    }
  }
  std::lock_guard<std::mutex> l(_new_lock);
  out << "Received new NAT connections(" << static_cast<unsigned long long>(_new.size()) << "): \r\n";
  for (record_s* r : _new) {
    out << "NAT connection: \r\n\t";
    print_nat_connection(out, r->connection, r->type, r->signature);
    out << "\r\n";
  }
}

// ---------------------------------------------------------------- nat_manager_c

nat_manager_c::~nat_manager_c() {
  // Senders must not dial through a manager that is gone.
  nat_manager_c* self = this;
  transport_env().nat_manager.compare_exchange_strong(self, nullptr);
}

void nat_manager_c::print_state(utl_stream_c& out) { _pool.print(out); }
bool nat_manager_c::update_config() { return true; }
bool nat_manager_c::_if_involved_in_nat(uint32_t, uint16_t) { return false; }

bool nat_manager_c::_on_nat_command(const ip_list_c&, z_command_c&, z_command_c**) {
  ZKTR_ENTRY("nat_manager_c::_on_nat_command");
  return true;
}

void nat_manager_c::_destroy() {}

z_receiver_c* nat_manager_c::on_new_connection(z_connect_data_c& cd, bool* start_receiving) {
  ZKTR_ENTRY("nat_manager_c::on_new_connection");
  if (start_receiving) *start_receiving = true;
  if (cd.nat_client_port == 0) {
    utl_stream_c text;
    cd.to_string(text, false);
    ZKTR_PRINT(TR_ERROR, "Unexpected NAT connection parameter from %s.\n", text.c_str());
    return nullptr;
  }
  // A dialled-back socket waits, untouched, for the sender that asked for it.
  if (cd.nat_conn_type != 0 && start_receiving) *start_receiving = false;
  ZKTR_PRINT(TR_DEBUG, "NAT connection (type:%u, sign:%u) from %s:%d is established.\n", cd.nat_conn_type,
             cd.nat_conn_signature, cd.nat_client_ip.c_str(), static_cast<int>(cd.nat_client_port));
  ip_list_c addresses = ip_list_c::from_text(cd.nat_client_ip.c_str(), cd.nat_client_port);
  if (cd.nat_conn_type != 0)
    return _pool.add_dialled_back(this, std::move(addresses), cd.nat_conn_type, cd.nat_conn_signature);
  nat_duplex_c* c = _pool.take_persistent(this, std::move(addresses));
  c->reset_alive(plat::clock().mono_ms() / 1000);
  return c;
}

nat_duplex_c* nat_manager_c::connection_of(zknet_duplex_c* receiver) {
  auto* wrapper = dynamic_cast<z_receiver_c::z_duplex_wrapper_c*>(receiver);
  return wrapper ? dynamic_cast<nat_duplex_c*>(wrapper->receiver()) : nullptr;
}

bool nat_manager_c::attach_ended(nat_duplex_c* connection, bool attached) {
  return connection && connection->manager() && connection->manager()->_pool.end_attaching(connection, attached);
}

bool nat_manager_c::if_use_nat_connection(uint32_t ip, uint16_t port) {
  ZKTR_ENTRY("nat_manager_c::if_use_nat_connection");
  if (!_pool.find_connected(ip, port)) return false;
  utl_stream_c state;
  _pool.print(state);
  ZKTR_PRINT(TR_DEBUG, "Check if use NAT connection to connect to host %s:%d.\n", dotted(ip).c_str(),
             static_cast<int>(port));
  ZKTR_PRINT(TR_DEBUG, "%s", state.c_str());
  return true;
}

int32_t nat_manager_c::nat_connect(uint32_t ip, uint16_t port, const char* greeting, z_sender_c* sender,
                                   uint64_t* chunk_length, bool multi_stream) {
  ZKTR_ENTRY("nat_manager_c::nat_connect");
  const std::string host = dotted(ip);
  ZKTR_PRINT(TR_DEBUG,
             "The local host is is an NAT host to %s:%d, will use NAT connection to build the connection.\n",
             host.c_str(), static_cast<int>(port));
  auto fail = [&](int32_t rc) {
    ZKTR_PRINT(TR_ERROR, "Fail to establish new connection to host %s:%d.\n", host.c_str(), static_cast<int>(port));
    return rc;
  };
  // The greeting as a connecting client sends it: at most 10 streams, the
  // peer's address and port.
  z_connect_data_c cd;
  utl_stream_c text;
  if (cd.from_string(greeting)) {
    if (cd.number_of_streams > 10) cd.number_of_streams = 10;
    cd.set_remote_ip(ip);
    cd.set_remote_port(port);
    cd.to_string(text, false);
  } else {
    text << (greeting ? greeting : "");
  }
  const uint32_t signature = static_cast<uint32_t>(utl_n::generate_unique_id64());
  ZKTR_PRINT(TR_DEBUG, "Send the new-conn command to host: %s:%d via NAT connection.\n", host.c_str(),
             static_cast<int>(port));
  nat_duplex_c* control = _pool.find_connected(ip, port);
  if (!control) {
    ZKTR_PRINT(TR_ERROR, "NAT connection is broken!\n");
    return fail(zknet_connection_broken);
  }
  uint32_t streams = 1;
  int32_t rc = control->send_new_conn_command(text.c_str(), signature, ip, chunk_length, &streams);
  if (rc != zknet_ok) {
    // Whatever the peer dialled before giving up is nobody's.
    _pool.drop_dialled_back(signature);
    return fail(rc);
  }
  if (multi_stream) {
    if (streams > 1) {
      ZKTR_PRINT(TR_DEBUG, "Multiple-Stream is enabled, and %d sockets are required.\n", static_cast<int>(streams));
    } else {
      ZKTR_PRINT(TR_DEBUG,
                 "Multiple-Stream is enabled on sender, but not accepted by receiver, so single socket will be "
                 "used.\n");
      streams = 1;
    }
  } else {
    streams = 1;
  }
  const int64_t wait_s = static_cast<int64_t>(z_command_c::timeout_by_type(z_cmd::nat_create_new_connection)) + 30;
  const int64_t deadline = plat::clock().mono_ms() + wait_s * 1000;
  while (!zknet_receiver_manager_c::accept_interrupted()) {
    utl_stream_c state;
    _pool.print(state);
    ZKTR_PRINT(TR_DEBUG, "Check if has the new created NAT connection to host %s:%d.\n", host.c_str(),
               static_cast<int>(port));
    ZKTR_PRINT(TR_DEBUG, "%s", state.c_str());
    if (nat_connection_pool_c::record_s* r = _pool.take_dialled_back(signature, streams)) {
      if (r->connection->duplex()->is_connected()) {
        ZKTR_PRINT(TR_DEBUG, "Get the new created NAT connection.\n");
        // As a direct connect does: the receivers of the sender's last socket
        // end before its streams are replaced.
        sender->duplex()->disconnect();
        sender->duplex()->attach_connected_socket(&r->connection->duplex()->socket(), sender->single_thread() != 0,
                                                  true);
        delete r->connection;
        delete r;
        return zknet_ok;
      }
      delete r->connection;
      delete r;
      continue;
    }
    if (plat::clock().mono_ms() >= deadline) {
      ZKTR_PRINT(TR_ERROR, "Timeout: fail to get the new nat connection in %d seconds!.\n", static_cast<int>(wait_s));
      _pool.drop_dialled_back(signature);
      return fail(zknet_timeout);
    }
    plat::sleep_for_ms(1000);
  }
  return zknet_unexpected_management_error;
}
