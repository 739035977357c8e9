#include "service/rep_nat_man.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "mtk/sync.h"
#include "platform/clock.h"
#include "platform/local_addresses.h"
#include "platform/signal_stack.h"
#include "service/rep_conn_man.h"
#include "service/settings_mng.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/transport_env.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_proxy.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace rep_conn_man_n {
namespace {

std::mutex accessor_lock;
rep_nat_man_c* the_nat_manager = nullptr;

std::string dotted(uint32_t ip) {
  char text[utl_n::ip_text_size];
  return utl_n::ip_to_string(ip, text);
}

void join_text(const std::vector<uint32_t>& ips, std::string& text) {
  text.clear();
  for (uint32_t ip : ips) {
    if (!text.empty()) text += ",";
    text += dotted(ip);
  }
}

z_connect_data_c nat_connect_data(uint32_t type, uint32_t signature, const std::string& local_text) {
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_nat;
  cd.multi_streams = false;
  cd.number_of_streams = 1;
  cd.nat_conn_type = type;
  cd.nat_conn_signature = signature;
  cd.nat_client_ip << local_text.c_str();
  cd.nat_client_port = port();
  return cd;
}

// Hands a dialled socket to the receiver's connection as the handshake does
// for an accepted one.
void attach_to_receiver(z_receiver_c* receiver, nat_duplex_c* dialled, bool additional, bool multi,
                        uint32_t streams) {
  zknet_duplex_c* d = receiver->duplex();
  // The receiver may be a connection dialled back to this engine as an outer one.
  nat_duplex_c* nat = dynamic_cast<nat_duplex_c*>(receiver);
  {
    mtk_lock_c l(&d->attach_lock());
    if (!additional) {
      d->disconnect();
      d->socket().set_multi_stream(multi);
    }
    d->attach_accepted_socket(&dialled->duplex()->socket(), receiver->single_thread() != 0, additional, streams,
                              true);
  }
  nat_manager_c::attach_ended(nat, true);
}

}  // namespace

host_address_s::~host_address_s() { std::fill(password.begin(), password.end(), '\0'); }

bool host_address_s::operator==(const host_address_s& o) const {
  return strcasecmp(address.c_str(), o.address.c_str()) == 0 && port == o.port &&
         strcasecmp(user.c_str(), o.user.c_str()) == 0 && password == o.password;
}

bool nat_config_s::operator==(const nat_config_s& o) const {
  if (static_cast<bool>(proxy) != static_cast<bool>(o.proxy)) return false;
  if (proxy && !(*proxy == *o.proxy)) return false;
  if (hosts.size() != o.hosts.size()) return false;
  for (const auto& h : hosts)
    if (std::find(o.hosts.begin(), o.hosts.end(), h) == o.hosts.end()) return false;
  return true;
}

rep_nat_man_c::rep_nat_man_c() {
  {
    std::lock_guard<std::mutex> l(_cfg_lock);
    _read_NAT_cfg(_cfg);
  }
  _startup_initialize();
}

rep_nat_man_c::~rep_nat_man_c() { _destroy(); }

bool rep_nat_man_c::init() {
  std::lock_guard<std::mutex> l(accessor_lock);
  if (!the_nat_manager) {
    the_nat_manager = new (std::nothrow) rep_nat_man_c;
    if (!the_nat_manager) return false;
    transport_env().nat_manager = the_nat_manager;
  }
  return true;
}

rep_nat_man_c* rep_nat_man_c::get_instance() {
  std::lock_guard<std::mutex> l(accessor_lock);
  return the_nat_manager;
}

void rep_nat_man_c::release() {
  rep_nat_man_c* gone;
  {
    std::lock_guard<std::mutex> l(accessor_lock);
    gone = std::exchange(the_nat_manager, nullptr);
  }
  if (!gone) return;
  nat_manager_c* installed = gone;
  transport_env().nat_manager.compare_exchange_strong(installed, nullptr);
  delete gone;
}

bool rep_nat_man_c::_read_NAT_cfg(nat_config_s& cfg) {
  nat_mng_c settings;
  if (!settings.load()) return false;
  for (const auto& h : settings.hosts.hosts)
    cfg.hosts.push_back({utl_n::string_to_ip(h->ip.c_str()), static_cast<uint16_t>(h->port)});
  if (!settings.proxy.server.empty()) {
    if (!cfg.proxy) cfg.proxy = std::make_unique<host_address_s>();
    cfg.proxy->address = settings.proxy.server;
    cfg.proxy->port = static_cast<uint16_t>(settings.proxy.port);
    cfg.proxy->user = settings.proxy.user;
    cfg.proxy->password = settings.proxy.password;
  }
  return true;
}

std::shared_ptr<rep_nat_man_c::entry_s> rep_nat_man_c::_control_entry(const cfg_nat_host_s& host, int64_t key) {
  auto e = std::make_shared<entry_s>();
  e->connection = std::make_unique<nat_duplex_c>(this, ip_list_c({host.ip}, host.port));
  e->key = key;
  return e;
}

void rep_nat_man_c::_startup_initialize() {
  ZKTR_ENTRY("rep_nat_man_c::_startup_initialize");
  std::vector<cfg_nat_host_s> hosts;
  {
    std::lock_guard<std::mutex> l(_cfg_lock);
    hosts = _cfg.hosts;
  }
  if (hosts.empty()) {
    ZKTR_PRINT(TR_DEBUG, "No NAT hosts configured.\n");
    return;
  }
  {
    std::lock_guard<std::mutex> l(_list_lock);
    int64_t key = 0;
    for (const auto& h : hosts) _entries.push_back(_control_entry(h, key++));
  }
  _start_monitor();
}

void rep_nat_man_c::_start_monitor() {
  std::lock_guard<std::mutex> l(_monitor_lock);
  if (_monitor_thread.joinable() || _stop) return;
  _monitor_thread = std::thread([this] {
    plat::signal_stack_c signal_stack;
    _monitor();
  });
}

bool rep_nat_man_c::_stopping() const {
  if (is_nat_stopped()) return true;
  std::lock_guard<std::mutex> l(_monitor_lock);
  return _stop;
}

void rep_nat_man_c::_read_local_ips(std::vector<uint32_t>& ips, std::string& text, bool* ok) {
  ips.clear();
  *ok = plat::get_local_ip_addresses(&ips);
  join_text(ips, text);
}

void rep_nat_man_c::_monitor() {
  ZKTR_ENTRY("rep_nat_man_c::_monitor");
  ZKTR_PRINT(TR_DEBUG, "Start monitoring NAT hosts and NAT connections.\n");
  {
    utl_stream_c state;
    print_state(state);
    ZKTR_PRINT(TR_DEBUG, "%s", state.c_str());
  }
  bool ok = false;
  std::vector<uint32_t> ips;
  std::string text;
  _read_local_ips(ips, text, &ok);
  if (!ok) ZKTR_PRINT(TR_ERROR, "Can't get the local ip addresses.\n");
  {
    std::lock_guard<std::mutex> l(_local_lock);
    _local_ips = ips;
    _local_text = text;
  }
  z_connect_data_c control = nat_connect_data(0, 0, text);
  while (!_stopping()) {
    _monitor_pass(control);
    if (_stopping()) break;
    std::unique_lock<std::mutex> l(_monitor_lock);
    plat::wait_until(_wake, l, plat::clock().mono_ms() + 1000, [this] { return _stop; });
  }
}

void rep_nat_man_c::_monitor_pass(z_connect_data_c& control) {
  // Entries are worked on outside the list lock: connects and checks block.
  std::vector<std::shared_ptr<entry_s>> snapshot;
  {
    std::lock_guard<std::mutex> l(_list_lock);
    snapshot = _entries;
  }
  if (if_local_ips_changed()) {
    for (auto& e : snapshot) {
      if (_stopping()) return;
      if (e->connection && e->connection->duplex()->is_connected()) e->connection->duplex()->disconnect();
    }
  }
  for (auto& e : snapshot) {
    if (_stopping()) return;
    if (!e->connection) continue;
    {
      // An entry the settings removed meanwhile is not reconnected.
      std::lock_guard<std::mutex> l(_list_lock);
      if (std::find(_entries.begin(), _entries.end(), e) == _entries.end()) continue;
    }
    if (e->connection->duplex()->is_connected()) {
      e->connection->alive_check();
    } else {
      control.nat_client_ip.truncate(0);
      control.nat_client_ip << local_ip_text().c_str();
      control.nat_client_port = port();
      connect_to_nat_host(e.get(), control, true, nullptr);
    }
  }
}

std::string rep_nat_man_c::local_ip_text() const {
  std::lock_guard<std::mutex> l(_local_lock);
  return _local_text;
}

bool rep_nat_man_c::if_local_ips_changed() {
  ZKTR_ENTRY("rep_nat_man_c::if_local_ips_changed");
  std::vector<uint32_t> fresh;
  std::string text;
  bool ok = false;
  _read_local_ips(fresh, text, &ok);
  if (!ok) return false;
  std::lock_guard<std::mutex> l(_local_lock);
  bool changed = fresh.size() != _local_ips.size();
  for (uint32_t ip : fresh)
    if (std::find(_local_ips.begin(), _local_ips.end(), ip) == _local_ips.end()) changed = true;
  if (!changed) return false;
  ZKTR_PRINT(TR_DEBUG, "Local IPs changed from %s to %s, will reset all NAT connections.\n", _local_text.c_str(),
             text.c_str());
  _local_ips = fresh;
  _local_text = text;
  return true;
}

int32_t rep_nat_man_c::connect_to_nat_host(entry_s* entry, z_connect_data_c& cd, bool monitor,
                                           uint64_t* chunk_length) {
  ZKTR_ENTRY("rep_nat_man_c::connect_to_nat_host");
  if (_stopping() || !entry || !entry->connection || entry->connection->addresses().ips().empty())
    return zknet_connection_reset;
  const ip_list_c& a = entry->connection->addresses();
  ZKTR_PRINT(TR_DEBUG, "Connecting to NAT host %s:%d.\n", a.text(), static_cast<int>(a.port()));
  zknet_proxy_setting_s proxy;
  bool with_proxy = false;
  {
    std::lock_guard<std::mutex> l(_cfg_lock);
    if (_cfg.proxy) {
      proxy.host = _cfg.proxy->address;
      proxy.port = _cfg.proxy->port;
      proxy.user = _cfg.proxy->user;
      proxy.password = _cfg.proxy->password;
      with_proxy = true;
    }
  }
  // A bounded connect: a stop never waits long for the monitor.
  const int32_t rc = entry->connection->connect(a.ips().front(), a.port(), cd, chunk_length,
                                                with_proxy ? &proxy : nullptr, monitor, true);
  std::fill(proxy.password.begin(), proxy.password.end(), '\0');
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Fail to connect to NAT host %s:%d, %s.\n", a.text(), static_cast<int>(a.port()),
               zknet_n::status_text(rc));
    entry->state = 0;
    return rc;
  }
  entry->state = 1;
  entry->connection->reset_alive(plat::clock().mono_ms() / 1000);
  return zknet_ok;
}

bool rep_nat_man_c::_on_nat_command(const ip_list_c& addresses, z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("rep_nat_man_c::_on_nat_command");
  z_command_c* a = command.create_answer(command.from_id());
  if (!a) {
    // A type that takes no answer still learns its refusal.
    a = new (std::nothrow) z_command_c(command.get_type(), 'R', command.from_id());
    if (!a) return false;
    a->set_answer(true);
    a->set_id(command.id());
  }
  if (answer) *answer = a;
  z_data_c* out = a->data();
  const char* name = z_command_c::name_by_type(command.get_type());
  if (command.get_type() != z_cmd::nat_create_new_connection) {
    ZKTR_PRINT(TR_ERROR, "command %s is passed over in NAT executor\n", name ? name : "");
    out->add_generic_value("Result", false);
    if (!answer) delete a;
    return false;
  }
  utl_stream_c data;
  unsigned int signature = 0, ip = 0;
  z_data_c* in = command.data();
  if (!in->get_generic_value("nat_conn_data", data) || !in->get_generic_value("nat_conn_sign", signature) ||
      !in->get_generic_value("IP", ip)) {
    ZKTR_PRINT(TR_ERROR, "Unexpected parameters for the command %s.\n",
               z_command_c::name_by_type(z_cmd::nat_create_new_connection));
    out->add_generic_value("Result", false);
    if (!answer) delete a;
    return false;
  }
  unsigned long long chunk = 0;
  const bool has_chunk = in->get_generic_value("Chunk_size", chunk);
  uint64_t chunk_length = chunk;
  z_connect_data_c peer_cd;
  if (!peer_cd.from_string(data.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Unable to parse conn_data string %s.\n", data.c_str());
    out->add_generic_value("Result", false);
    if (!answer) delete a;
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Receive new conn command, will create the new NAT connection with conn_data: %s.\n",
             data.c_str());
  uint32_t streams = 1;
  const bool ok = _handle_command_create_new_nat_conn(addresses, peer_cd, ip, signature,
                                                      has_chunk ? &chunk_length : nullptr, streams);
  ZKTR_PRINT(TR_DEBUG, "Finish executing the command.\n");
  out->add_generic_value("Result", ok);
  out->add_generic_value("nat_multi_conn_num", static_cast<unsigned int>(streams));
  if (!answer) delete a;
  return ok;
}

z_receiver_c* rep_nat_man_c::_dial_nat_stream(uint32_t type, const ip_list_c& addresses, z_connect_data_c& peer_cd,
                                              uint32_t ip, uint32_t signature, uint64_t* chunk_length,
                                              entry_s& temp) {
  ZKTR_ENTRY("rep_nat_man_c::_dial_nat_stream");
  z_connect_data_c mine = nat_connect_data(type, signature, local_ip_text());
  temp.type = type;
  temp.signature = signature;
  temp.connection = std::make_unique<nat_duplex_c>(this, addresses);
  if (connect_to_nat_host(&temp, mine, false, chunk_length) != zknet_ok) return nullptr;
  if (type == 2) peer_cd.prod = z_connect_data_c::prod_additional_stream;
  // The dialled connection meets the same admission as one made to us; its
  // own handshake proved the host it reached.
  peer_cd.proven = temp.connection->duplex()->socket().proven();
  rep_conn_man_c* cm = manager();
  bool start = false;
  z_receiver_c* receiver =
      cm && !addresses.ips().empty()
          ? cm->_on_new_connection(addresses.ips().front(), ip, addresses.port(), peer_cd, &start)
          : nullptr;
  if (!receiver) ZKTR_PRINT(TR_ERROR, "Fail to create new NAT connection, %s.\n", peer_cd.response.c_str());
  return receiver;
}

bool rep_nat_man_c::_handle_command_create_new_nat_conn(const ip_list_c& addresses, z_connect_data_c& peer_cd,
                                                        uint32_t ip, uint32_t signature, uint64_t* chunk_length,
                                                        uint32_t& streams) {
  ZKTR_ENTRY("rep_nat_man_c::_handle_command_create_new_nat_conn");
  entry_s temp;
  z_receiver_c* receiver = _dial_nat_stream(1, addresses, peer_cd, ip, signature, chunk_length, temp);
  if (!receiver) return false;
  ZKTR_PRINT(TR_DEBUG, "Activate the zknet recv task executor.\n");
  // The peer's count is its own word: a connection has 1 to 10 streams, so
  // no more are dialled than a connecting client may ask for.
  streams = std::clamp<uint32_t>(peer_cd.number_of_streams, 1, 10);
  attach_to_receiver(receiver, temp.connection.get(), false, peer_cd.multi_streams, streams);
  if (!receiver->duplex()->socket().multi_stream()) streams = 1;
  temp.connection.reset();
  if (streams > 1) {
    ZKTR_PRINT(TR_DEBUG, "Create another %u multiple streams.\n", streams - 1);
    uint32_t created = 0;
    for (uint32_t i = 1; i < streams; ++i) {
      if (_stopping()) return false;
      if (_create_nat_multiple_stream_conn(addresses, peer_cd, ip, signature, chunk_length, streams)) ++created;
    }
    streams = created + 1;
    ZKTR_PRINT(TR_DEBUG, "All %u multiple streams are created.\n", streams);
  }
  return true;
}

bool rep_nat_man_c::_create_nat_multiple_stream_conn(const ip_list_c& addresses, z_connect_data_c peer_cd,
                                                     uint32_t ip, uint32_t signature, uint64_t* chunk_length,
                                                     uint32_t streams) {
  ZKTR_ENTRY("rep_nat_man_c::_create_nat_multiple_stream_conn");
  entry_s temp;
  z_receiver_c* receiver = _dial_nat_stream(2, addresses, peer_cd, ip, signature, chunk_length, temp);
  if (!receiver) return false;
  ZKTR_PRINT(TR_DEBUG, "Activate the zknet multiple recv task executor.\n");
  attach_to_receiver(receiver, temp.connection.get(), true, true, streams);
  return true;
}

bool rep_nat_man_c::update_config() {
  ZKTR_ENTRY("rep_nat_man_c::update_config");
  nat_config_s fresh;
  if (!_read_NAT_cfg(fresh)) return false;
  std::vector<std::shared_ptr<entry_s>> gone;
  bool start = false;
  {
    std::lock_guard<std::mutex> cl(_cfg_lock);
    if (fresh == _cfg) return true;
    std::vector<cfg_nat_host_s> add, remove;
    for (const auto& h : fresh.hosts)
      if (std::find(_cfg.hosts.begin(), _cfg.hosts.end(), h) == _cfg.hosts.end()) add.push_back(h);
    for (const auto& h : _cfg.hosts)
      if (std::find(fresh.hosts.begin(), fresh.hosts.end(), h) == fresh.hosts.end()) remove.push_back(h);
    for (const auto& h : add)
      ZKTR_PRINT(TR_DEBUG, "Update NAT config, add NAT host %s:%d.\n", dotted(h.ip).c_str(), static_cast<int>(h.port));
    for (const auto& h : remove)
      ZKTR_PRINT(TR_DEBUG, "Update NAT config, remove NAT host %s:%d.\n", dotted(h.ip).c_str(),
                 static_cast<int>(h.port));
    {
      std::lock_guard<std::mutex> ll(_list_lock);
      for (auto it = _entries.begin(); it != _entries.end();) {
        const nat_duplex_c* c = (*it)->connection.get();
        const bool drop = !c || c->addresses().ips().empty() ||
                          std::find(remove.begin(), remove.end(),
                                    cfg_nat_host_s{c->addresses().ips().front(), c->addresses().port()}) != remove.end();
        if (drop) {
          gone.push_back(*it);
          it = _entries.erase(it);
        } else {
          ++it;
        }
      }
      int64_t key = 0;
      for (const auto& h : add) _entries.push_back(_control_entry(h, key++));
    }
    _cfg.proxy = std::move(fresh.proxy);
    _cfg.hosts = fresh.hosts;
    start = !_cfg.hosts.empty();
  }
  for (auto& e : gone)
    if (e->connection) e->connection->duplex()->disconnect();
  if (start) _start_monitor();
  return true;
}

bool rep_nat_man_c::_if_involved_in_nat(uint32_t ip, uint16_t port) {
  ZKTR_ENTRY("rep_nat_man_c::_if_involved_in_nat");
  std::lock_guard<std::mutex> l(_cfg_lock);
  for (const auto& h : _cfg.hosts) {
    if (h.ip == ip && h.port == port) {
      ZKTR_PRINT(TR_DEBUG, "The host %s:%d is configured as a NAT host.\n", dotted(ip).c_str(), static_cast<int>(port));
      return true;
    }
  }
  return false;
}

void rep_nat_man_c::_destroy() {
  ZKTR_ENTRY("rep_nat_man_c::_destroy");
  std::thread monitor;
  {
    std::lock_guard<std::mutex> l(_monitor_lock);
    _stop = true;
    monitor.swap(_monitor_thread);
  }
  _wake.notify_all();
  // The thread is joined, never freed while it runs.
  if (monitor.joinable()) monitor.join();
  std::vector<std::shared_ptr<entry_s>> gone;
  {
    std::lock_guard<std::mutex> l(_list_lock);
    gone.swap(_entries);
  }
  for (auto& e : gone)
    if (e->connection) e->connection->duplex()->disconnect();
}

std::vector<rep_nat_man_c::entry_view_s> rep_nat_man_c::entries() {
  std::lock_guard<std::mutex> l(_list_lock);
  std::vector<entry_view_s> out;
  for (auto& e : _entries) {
    if (!e->connection || e->connection->addresses().ips().empty()) continue;
    out.push_back({e->connection->addresses().ips().front(), e->connection->addresses().port(),
                   e->connection->duplex()->is_connected(), e->connection.get()});
  }
  return out;
}

std::vector<cfg_nat_host_s> rep_nat_man_c::hosts() {
  std::lock_guard<std::mutex> l(_cfg_lock);
  return _cfg.hosts;
}

void rep_nat_man_c::print_state(utl_stream_c& out) {
  {
    std::lock_guard<std::mutex> l(_cfg_lock);
    out << "NAT Configuration: \r\n";
    out << "NAT hosts (" << static_cast<unsigned long long>(_cfg.hosts.size()) << "): \r\n";
    for (const auto& h : _cfg.hosts)
      out << "\tNAT Host (" << dotted(h.ip).c_str() << ":" << static_cast<unsigned>(h.port) << ") \r\n";
    if (_cfg.proxy) {
      // Never the password.
      out << "Proxy setting: \r\n";
      out << "Porxy server " << _cfg.proxy->address.c_str() << ":" << static_cast<unsigned>(_cfg.proxy->port)
          << ", Username " << _cfg.proxy->user.c_str() << "\r\n";
    }
  }
  {
    std::lock_guard<std::mutex> l(_list_lock);
    out << "Cfg NAT host connections(" << static_cast<unsigned long long>(_entries.size()) << "): \r\n";
    for (auto& e : _entries) {
      out << "NAT connection: \r\n";
      print_nat_connection(out, e->connection.get(), e->type, e->signature);
      out << "\r\n";
    }
  }
  nat_manager_c::print_state(out);
}

}  // namespace rep_conn_man_n
