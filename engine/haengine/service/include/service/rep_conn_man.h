// The engine's listening side: the port, the connection manager, the accept
// loop and the process-exiting flag. Until scenarios and executors exist the
// manager admits nobody: every peer gets the refusal "Empty".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "transport/z_connection_manager.h"

namespace rep_conn_man_n {

class rep_conn_man_c : public z_connection_manager_c {
 public:
  // Reads "PermittedIP" (valid IPv4 texts; others traced and skipped).
  rep_conn_man_c();
  ~rep_conn_man_c() override;
  z_receiver_c* _on_new_connection(uint32_t remote_ip, uint32_t local_ip, uint16_t remote_port,
                                   z_connect_data_c& connect_data, bool* start_receiving) override;
  // Empty list: every address; otherwise an exact match of the dotted text.
  bool _is_ip_permitted(const char* address) const;
  const std::vector<std::string>& permitted() const { return _permitted; }

 private:
  std::vector<std::string> _permitted;
};

// True when the engine may listen on port (it is free) and the NAT manager is set up.
bool init(uint16_t port);
// Listens and accepts until interrupted: true then, false when listening failed.
bool start_accept();
// Marks the process as exiting and ends the accept loop; false with nothing to interrupt.
bool interrupt_accept();

uint16_t port();
bool is_process_exiting();
bool is_nat_stopped();
rep_conn_man_c* manager();

}  // namespace rep_conn_man_n
