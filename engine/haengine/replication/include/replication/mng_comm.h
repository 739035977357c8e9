// The management channel: the connection on which this host reaches the
// management side as a client (the notifier sends its notifications there).
// Nothing is expected back on it; the receiver refuses whatever arrives.
//
//   z_sender_c sender(1, mng_comm_n::channel, 0);
//   int32_t rc = mng_comm_n::connect_and_send(sender, ip, port, command);
#pragma once
#include <cstdint>

#include "transport/z_receiver.h"

class z_command_c;

class mng_comm_recv_c : public z_receiver_c {
 public:
  mng_comm_recv_c();
  ~mng_comm_recv_c() override;

 protected:
  void _on_reset_connection(bool& delete_this) override;
  // Traces and refuses every command and answer.
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override;
};

namespace mng_comm_n {

// The connection kind ("Prod") of the channel.
inline constexpr int32_t channel = 10;

// Connects the sender to the management host (IPv4 in host order); the
// transport's code, 0 when connected.
int32_t connect(z_sender_c& sender, uint32_t ip, uint16_t port);
// Connects and, when that worked, sends the command; the first non-zero code.
int32_t connect_and_send(z_sender_c& sender, uint32_t ip, uint16_t port, z_command_c& command);

}  // namespace mng_comm_n
