// Connections to engines behind network address translation. Such an inner
// engine dials out to its NAT hosts and keeps those connections open; when an
// engine here needs a connection to it, it asks over the open connection and
// the inner engine dials back with connections marked by a signature that
// this side picks up (nat_manager_c::nat_connect, reached from
// z_sender_c::connect). The engine service derives its own NAT manager.
//
//   transport_env().nat_manager = &manager;             // the engine's one
//   receiver = manager.on_new_connection(cd, &start);   // a "Prod" 9 peer
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/z_receiver.h"

class nat_manager_c;
class utl_stream_c;
class z_command_c;
class z_connect_data_c;
class zknet_duplex_c;

// IPv4 addresses (host order) of one engine, its port, and the addresses as
// "a.b.c.d" joined by ",".
class ip_list_c {
 public:
  ip_list_c() = default;
  ip_list_c(std::vector<uint32_t> ips, uint16_t port);
  // The dotted addresses of a comma-separated text; anything else in it is skipped.
  static ip_list_c from_text(const char* text, uint16_t port);

  const std::vector<uint32_t>& ips() const { return _ips; }
  uint16_t port() const { return _port; }
  const char* text() const { return _text.c_str(); }
  bool contains(uint32_t ip) const;
  // The same number of addresses, each of other's among ours (order aside).
  bool same_addresses(const std::vector<uint32_t>& other) const;

 private:
  std::vector<uint32_t> _ips;
  uint16_t _port = 0;
  std::string _text;
};

// One NAT connection: kind 9, own id 1. Commands received on it go to the
// NAT manager that made it (is-alive checks are answered here).
class nat_duplex_c : public z_sender_c {
 public:
  // A check that finds the connection busy counts as passed; this many
  // failures in a row disconnect it.
  static constexpr uint32_t alive_failures_to_disconnect = 6;
  static constexpr int64_t alive_check_interval_s = 5;

  // Timed on the one clock.
  nat_duplex_c(nat_manager_c* manager, ip_list_c addresses);
  ~nat_duplex_c() override;

  const ip_list_c& addresses() const { return _addresses; }
  nat_manager_c* manager() const { return _manager; }
  bool command_in_progress() const { return _command_in_progress.load(); }

  // Sends "NATCreateNewConnection" and reads the answer; *streams (in: 1)
  // receives "nat_multi_conn_num". 0, 1 when the peer refused, else the
  // transport's status.
  int32_t send_new_conn_command(const char* greeting, uint32_t signature, uint32_t ip,
                                const uint64_t* chunk_length, uint32_t* streams);
  // The periodic check of a connected connection: at most every 5 seconds.
  void alive_check();
  // The check itself, without the connected test (the monitor's step).
  void _alive_step();
  uint32_t alive_failures() const { return _alive_failures.load(); }
  // A record taken into use again starts counting afresh.
  void reset_alive(int64_t now_s);

  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override;
  void _on_reset_connection(bool& delete_this) override;

 protected:
  // Sends "SocketIsAliveCheck" waiting; 0 or the transport's status.
  virtual int32_t _send_is_alive();
  int64_t _now_s() const;

 private:
  nat_manager_c* _manager;
  ip_list_c _addresses;
  std::atomic<bool> _command_in_progress{false};
  std::atomic<int64_t> _last_check_s{0};
  std::atomic<uint32_t> _alive_failures{0};
};

// "NAT Host(<addresses>:<port>), Type(<type>), Signature(<signature>),
// Connected." (or "Not connected."), "NULL" without a connection: how the
// state dumps show one connection.
void print_nat_connection(utl_stream_c& out, nat_duplex_c* connection, uint32_t type, uint32_t signature);

// The connections inner engines made to this one.
class nat_connection_pool_c {
 public:
  struct record_s {
    nat_duplex_c* connection = nullptr;  // owned
    bool in_use = true;
    uint32_t type = 0;
    uint32_t signature = 0;
    // A dialled-back connection is nobody's to take or drop while the
    // handshake still attaches its socket; dropped meanwhile, it goes after.
    bool attaching = false;
    bool dropped = false;
  };

  nat_connection_pool_c() = default;
  ~nat_connection_pool_c();
  nat_connection_pool_c(const nat_connection_pool_c&) = delete;
  nat_connection_pool_c& operator=(const nat_connection_pool_c&) = delete;

  // The persistent connection for these addresses (the same one again for
  // a reconnecting inner engine), or a new dialled-back one.
  nat_duplex_c* take_persistent(nat_manager_c* manager, ip_list_c addresses);
  nat_duplex_c* add_dialled_back(nat_manager_c* manager, ip_list_c addresses, uint32_t type, uint32_t signature);
  // A connected persistent connection leading to the peer, or null. The
  // connection lives as long as the pool.
  nat_duplex_c* find_connected(uint32_t ip, uint16_t port);
  // Enough dialled-back connections, their attachment ended, carry the signature.
  bool _get_nat_multiple_connections(uint32_t signature, uint32_t streams);
  // Takes the dialled-back connection(s) of the signature out of the list,
  // merged into one of `streams` streams; null when not (all) there yet.
  record_s* take_dialled_back(uint32_t signature, uint32_t streams);
  // Drops the records of the signature and every unconnected one; one still
  // being attached goes when its attachment ends.
  void drop_dialled_back(uint32_t signature);
  // The handshake is done with the connection: a dialled-back one is free to
  // be taken, or goes when not attached or dropped meanwhile. False when the
  // connection is no dialled-back one being attached.
  bool end_attaching(const nat_duplex_c* connection, bool attached);
  // The dialled-back connections not dropped.
  size_t dialled_back_count();
  size_t persistent_count();
  // Every persistent connection, for the monitor's checks.
  std::vector<nat_duplex_c*> persistent_connections();
  void print(utl_stream_c& out);
  void clear();

 private:
  std::mutex _configured_lock;
  std::vector<record_s*> _configured;
  std::mutex _new_lock;
  std::vector<record_s*> _new;
};

class nat_manager_c {
 public:
  // The dial-back wait looks and sleeps on the one clock.
  nat_manager_c() = default;
  nat_manager_c(const nat_manager_c&) = delete;
  nat_manager_c& operator=(const nat_manager_c&) = delete;

  // Writes the pool's state.
  virtual void print_state(utl_stream_c& out);
  virtual bool update_config();
  virtual ~nat_manager_c();
  // Whether the peer is reached through NAT by configuration (the base: no).
  virtual bool _if_involved_in_nat(uint32_t ip, uint16_t port);
  // A command other than the is-alive check received on a NAT connection.
  virtual bool _on_nat_command(const ip_list_c& addresses, z_command_c& command, z_command_c** answer);
  virtual void _destroy();

  // The receiver of an accepted "Prod" 9 connection, or null. A dialled-back
  // one waits for attach_ended.
  z_receiver_c* on_new_connection(z_connect_data_c& connect_data, bool* start_receiving);
  // The NAT connection whose duplex receiver is, or null.
  static nat_duplex_c* connection_of(zknet_duplex_c* receiver);
  // Whoever attached a socket to a connection of on_new_connection reports
  // here when done (attached: it took the socket); true when it was a
  // dialled-back one, which its pool then takes care of.
  static bool attach_ended(nat_duplex_c* connection, bool attached);
  // A connected persistent connection leads to the peer.
  bool if_use_nat_connection(uint32_t ip, uint16_t port);
  bool use_nat_connection(uint32_t ip, uint16_t port) {
    return _if_involved_in_nat(ip, port) || if_use_nat_connection(ip, port);
  }
  // Has the peer dial back and gives the sender the connection; a status.
  int32_t nat_connect(uint32_t ip, uint16_t port, const char* greeting, z_sender_c* sender,
                      uint64_t* chunk_length, bool multi_stream);

  nat_connection_pool_c& pool() { return _pool; }

 private:
  nat_connection_pool_c _pool;
};
