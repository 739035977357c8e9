// The connection of its own over which the router sends a kid the
// backup-information files ("BackupInfoDB.xml") of a scenario's root
// directories, one request at a time on the caller's thread.
//
//   std::unique_ptr<backup_info_link_i> link(router.new_backup_link());
//   if (link->connect(ip, port, connect_data, nullptr) == 0) link->send_file_sync(file, &reply);
#pragma once
#include <cstdint>

class z_connect_data_c;
class z_data_c;
class z_file_c;
struct zknet_proxy_setting_s;

class backup_info_link_i {
 public:
  virtual ~backup_info_link_i() = default;
  virtual bool is_connected() = 0;
  // A network status (0: connected).
  virtual int32_t connect(uint32_t address, uint16_t port, z_connect_data_c& connect_data,
                          const zknet_proxy_setting_s* proxy) = 0;
  // Sends the file and waits for the kid's answer; a network status.
  virtual int32_t send_file_sync(z_file_c& file, z_data_c* reply) = 0;
  virtual void disconnect() = 0;
};

// Over a message sender of the transport.
backup_info_link_i* new_transport_backup_link(uint64_t own_index);
