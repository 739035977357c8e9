/*
 * Answers incoming connections on behalf of a connection manager. The nested receiver manager
 * parses the greeting into a z_connect_data_c, asks the manager for a receiver and returns that
 * receiver's duplex together with a response text. The manager's own _on_new_connection gives no
 * receiver, so by itself it takes no connection.
 */
#include "transport/z_connection_manager.h"

#include "tlog/zktr.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_socket.h"
#include "utl/stream.h"

z_connection_manager_c::z_receiver_manager_c::z_receiver_manager_c(z_connection_manager_c* manager)
    : _manager(manager) {}

// The wait belongs in this destructor: once a base destructor runs, calls no longer reach this
// class's methods.
z_connection_manager_c::z_receiver_manager_c::~z_receiver_manager_c() { _wait_for_handshakes(); }

zknet_duplex_c* z_connection_manager_c::z_receiver_manager_c::_on_new_connection(zknet_socket_c* socket,
                                                                                const char* greeting,
                                                                                utl_stream_c& response,
                                                                                bool* own_thread,
                                                                                bool* start_receiving) {
  ZKTR_ENTRY("z_connection_manager_c::z_receiver_manager_c::_on_new_connection");
  if (!_manager) return nullptr;
  z_connect_data_c cd;
  if (!greeting || !cd.from_string(greeting)) {
    ZKTR_PRINT(TR_ERROR, "Unable to parse greeting string %s.\n", greeting ? greeting : "");
    return nullptr;
  }
  // Set after parsing and from the socket, so the greeting's text has no say in it.
  cd.proven = socket && socket->proven();
  z_receiver_c* receiver = _manager->_on_new_connection(socket ? socket->remote_ip : 0, socket ? socket->local_ip : 0,
                                                        socket ? socket->remote_port : 0, cd, start_receiving);
  response.truncate(0);
  // Filled in before the receiver is checked, so a refused connection gets its response text too.
  response << (cd.response.is_not_empty() ? cd.response.c_str() : "Empty");
  if (!receiver) return nullptr;
  if (own_thread) *own_thread = receiver->single_thread() != 0;
  return receiver->duplex();
}

void z_connection_manager_c::z_receiver_manager_c::_on_not_attached(zknet_duplex_c* receiver) {
  // A duplex that owns its receiver is deleted here unless it is connected, and its receiver goes
  // with it. The manager is told only about the other duplexes.
  auto* wrapper = dynamic_cast<z_receiver_c::z_duplex_wrapper_c*>(receiver);
  if (wrapper && wrapper->owns_receiver()) {
    if (!wrapper->is_connected()) delete wrapper;
    return;
  }
  if (_manager && receiver) _manager->_on_receiver_not_attached(receiver);
}

z_connection_manager_c::z_connection_manager_c() : _receiver_manager(new z_receiver_manager_c(this)) {}

z_connection_manager_c::~z_connection_manager_c() {
  ZKTR_ENTRY("z_connection_manager_c::~z_connection_manager_c");
  // This can block, since the receiver manager's destructor waits for handshakes.
  delete _receiver_manager;
}

z_receiver_c* z_connection_manager_c::_on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c&, bool*) {
  return nullptr;
}
