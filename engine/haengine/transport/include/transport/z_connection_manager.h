// The listening side's choice of a message receiver for every accepted and
// handshaken connection. The engine's connection manager derives from
// z_connection_manager_c and picks the receiver by the kind of peer that the
// connect data names.
//
//   class my_manager_c : public z_connection_manager_c {
//     z_receiver_c* _on_new_connection(...) override { return receiver_for(cd); }
//   } manager;
//   manager.receiver_manager()->start_accept(port);   // until _interrupt
#pragma once
#include <cstdint>

#include "transport/zknet_receiver_manager.h"

class utl_stream_c;
class z_connect_data_c;
class z_receiver_c;
class zknet_duplex_c;
class zknet_socket_c;

class z_connection_manager_c {
 public:
  // Reads the greeting as connect data and asks the connection manager.
  class z_receiver_manager_c : public zknet_receiver_manager_c {
   public:
    explicit z_receiver_manager_c(z_connection_manager_c* manager);
    zknet_duplex_c* _on_new_connection(zknet_socket_c* socket, const char* greeting, utl_stream_c& response,
                                       bool* own_thread, bool* start_receiving) override;
    ~z_receiver_manager_c() override;
    // A receiver made for this connection alone goes when the connection
    // never came; of any other the connection manager is told.
    void _on_not_attached(zknet_duplex_c* receiver) override;

    // Returns when no handshake asks the connection manager any more.
    void wait_for_handshakes() { _wait_for_handshakes(); }
    z_connection_manager_c* connection_manager() const { return _manager; }

   private:
    z_connection_manager_c* _manager;
  };

  z_connection_manager_c();
  z_connection_manager_c(const z_connection_manager_c&) = delete;
  z_connection_manager_c& operator=(const z_connection_manager_c&) = delete;
  // A derived manager stops accepting and calls
  // receiver_manager()->wait_for_handshakes() in its own destructor, since a
  // running handshake may still ask it for a receiver.
  virtual ~z_connection_manager_c();
  // The receiver that takes the connection, or null to refuse it; may set
  // the connect data's "Resp" (the response text). Runs on handshake
  // threads, several at a time. The base refuses every connection.
  virtual z_receiver_c* _on_new_connection(uint32_t remote_ip, uint32_t local_ip, uint16_t remote_port,
                                           z_connect_data_c& connect_data, bool* start_receiving);

  // A handshake ended before its connection was attached to receiver, one
  // of the receivers _on_new_connection gave. Runs on handshake threads.
  virtual void _on_receiver_not_attached(zknet_duplex_c* receiver) {}

  z_receiver_manager_c* receiver_manager() const { return _receiver_manager; }

 private:
  z_receiver_manager_c* _receiver_manager;
};
