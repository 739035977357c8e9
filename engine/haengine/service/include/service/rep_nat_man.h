// The engine side of NAT: this engine keeps one control connection open to
// each NAT host of "nat_setting.xml", checks them once a second from the
// monitor thread, and on "NATCreateNewConnection" dials back to the host and
// serves the new connection as if the host had connected in.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/nat_manager.h"

class utl_stream_c;
class z_connect_data_c;

namespace rep_conn_man_n {

struct cfg_nat_host_s {
  uint32_t ip = 0;  // host byte order
  uint16_t port = 0;
  bool operator==(const cfg_nat_host_s& o) const { return ip == o.ip && port == o.port; }
};

// The proxy the connections go through.
struct host_address_s {
  std::string address;
  uint16_t port = 0;
  std::string user;
  std::string password;
  ~host_address_s();
  // Address and user case aside; the password exactly.
  bool operator==(const host_address_s& o) const;
};

struct nat_config_s {
  std::unique_ptr<host_address_s> proxy;
  std::vector<cfg_nat_host_s> hosts;
  bool operator==(const nat_config_s& o) const;
};

class rep_nat_man_c : public nat_manager_c {
 public:
  struct entry_s {
    std::unique_ptr<nat_duplex_c> connection;
    int64_t key = 0;
    uint8_t state = 1;
    uint32_t type = 0;  // 0 control, 1 reverse, 2 further stream of a reverse connection
    uint32_t signature = 0;
  };

  // The monitor's pauses and the dial-back wait are on the one clock.
  rep_nat_man_c();
  ~rep_nat_man_c() override;

  void print_state(utl_stream_c& out) override;
  // Applies a changed "nat_setting.xml"; false when it cannot be read.
  bool update_config() override;
  bool _if_involved_in_nat(uint32_t ip, uint16_t port) override;
  bool _on_nat_command(const ip_list_c& addresses, z_command_c& command, z_command_c** answer) override;
  // Stops the monitor (waiting for its thread) and drops every NAT connection.
  void _destroy() override;

  // Makes the engine's one manager; false only when it cannot be made.
  static bool init();
  static rep_nat_man_c* get_instance();
  // Frees the engine's manager (it leaves the transport's environment first);
  // the next init makes a fresh one. For a process that runs independent jobs
  // one after another (a test program), once nothing dials through it.
  static void release();

  bool if_local_ips_changed();
  int32_t connect_to_nat_host(entry_s* entry, z_connect_data_c& cd, bool monitor, uint64_t* chunk_length);
  // Dials a reverse connection (type 1) or a further stream of one (type 2) into
  // temp and admits it as one made to us; null when either fails.
  z_receiver_c* _dial_nat_stream(uint32_t type, const ip_list_c& addresses, z_connect_data_c& peer_cd, uint32_t ip,
                                 uint32_t signature, uint64_t* chunk_length, entry_s& temp);
  bool _handle_command_create_new_nat_conn(const ip_list_c& addresses, z_connect_data_c& peer_cd, uint32_t ip,
                                           uint32_t signature, uint64_t* chunk_length, uint32_t& streams);
  bool _create_nat_multiple_stream_conn(const ip_list_c& addresses, z_connect_data_c peer_cd, uint32_t ip,
                                        uint32_t signature, uint64_t* chunk_length, uint32_t streams);

  // One pass of the monitor.
  void _monitor_pass(z_connect_data_c& control);
  std::string local_ip_text() const;
  // (address, port, connected) of each control connection, in list order.
  struct entry_view_s {
    uint32_t ip;
    uint16_t port;
    bool connected;
    const nat_duplex_c* connection;
  };
  std::vector<entry_view_s> entries();
  std::vector<cfg_nat_host_s> hosts();

 private:
  static bool _read_NAT_cfg(nat_config_s& cfg);
  void _startup_initialize();
  void _start_monitor();
  void _monitor();
  bool _stopping() const;
  std::shared_ptr<entry_s> _control_entry(const cfg_nat_host_s& host, int64_t key);
  void _read_local_ips(std::vector<uint32_t>& ips, std::string& text, bool* ok);

  std::mutex _cfg_lock;  // before _list_lock, never after
  nat_config_s _cfg;
  std::mutex _list_lock;
  std::vector<std::shared_ptr<entry_s>> _entries;
  mutable std::mutex _monitor_lock;
  std::condition_variable _wake;
  std::thread _monitor_thread;
  bool _stop = false;
  // Written by the monitor, read by command handlers.
  mutable std::mutex _local_lock;
  std::vector<uint32_t> _local_ips;
  std::string _local_text;
};

}  // namespace rep_conn_man_n
