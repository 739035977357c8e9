/*
 * Connects a sender to the management channel and can pass one command over it synchronously. The
 * receiving end on that channel expects no commands: what arrives is logged as an error and
 * refused.
 */
#include "replication/mng_comm.h"

#include "replication/rep_router.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"

mng_comm_recv_c::mng_comm_recv_c() : z_receiver_c(rep_router_c::papa_of_master, mng_comm_n::channel, 0, false) {}

mng_comm_recv_c::~mng_comm_recv_c() {
  // Called here because the overrides of this class are no longer reached once the base destructor
  // runs.
  shutdown();
}

// Asks for the receiver to be deleted when its connection is reset, so it must live on the heap.
void mng_comm_recv_c::_on_reset_connection(bool& delete_this) { delete_this = true; }

bool mng_comm_recv_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("mng_comm_recv_c::_on_receive_z_command");
  if (answer) *answer = nullptr;
  // The name can be null for an unknown type, hence the question mark in the log line.
  const char* name = z_command_c::name_by_type(command.get_type());
  ZKTR_PRINT(TR_ERROR, "Received unexpected %s command %s ID %llu\n", command.is_answer() ? "answer to " : "",
             name ? name : "?", static_cast<unsigned long long>(command.id()));
  return false;
}

int32_t mng_comm_n::connect(z_sender_c& sender, uint32_t ip, uint16_t port) {
  z_connect_data_c cd;
  cd.prod = channel;
  cd.host_id = 1;
  return sender.connect(ip, port, cd, nullptr, nullptr, true, false);
}

int32_t mng_comm_n::connect_and_send(z_sender_c& sender, uint32_t ip, uint16_t port, z_command_c& command) {
  const int32_t rc = connect(sender, ip, port);
  // A failed connect returns its own code, and the command is not sent.
  if (rc != 0) return rc;
  return sender.send_command_sync(command, nullptr);
}
