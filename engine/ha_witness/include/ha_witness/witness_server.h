// The witness's listening side: HA-kind connections ("Prod" 2) only, each
// from a peer that proved the deployment secret over the engines' TLS (the
// transport runs both before a receiver is chosen); every command on them
// is an HAWitnessLease against the one lease table.
//
//   witness_server_c server(table, [](const std::string& line) { puts(line.c_str()); });
//   server.receiver_manager()->start_accept(port, on_listening);   // until _interrupt()
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "transport/z_connection_manager.h"

class lease_table_c;

class witness_server_c : public z_connection_manager_c {
 public:
  witness_server_c(lease_table_c& table, std::function<void(const std::string&)> say);
  ~witness_server_c() override;

  z_receiver_c* _on_new_connection(uint32_t remote_ip, uint32_t local_ip, uint16_t remote_port,
                                   z_connect_data_c& connect_data, bool* start_receiving) override;

 private:
  lease_table_c& _table;
  std::function<void(const std::string&)> _say;
};
