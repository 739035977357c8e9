// The engine's listening side: accepts connections, runs each accepted
// socket's handshake on the transport pool and hands the connection to the
// receiver that the derived class chooses. Trace-control and runtime
// information conversations are answered here.
//
// A handshake reads only what the peer has sent: the select thread watches
// its socket and a pool worker takes each step's bytes as they come, so a
// slow or silent peer holds a socket and a little memory, never a thread.
// Each step has "HandshakeStepTimeout" seconds, the whole handshake
// "TCPReceiveConnectTimeout"; handshakes under way are bounded per address
// and in all (the oldest goes to make room).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

class utl_stream_c;
class zknet_duplex_c;
class zknet_server_c;
class zknet_socket_c;
struct zknet_accept_state_s;

class zknet_receiver_manager_c {
 public:
  // Handshakes under way from one address, waiting for their bytes or
  // running; a new one closes the oldest beyond this.
  static constexpr size_t max_handshakes_per_address = 64;
  // Handshakes under way in all.
  static constexpr size_t max_handshakes = 4096;
  // Trace-control and runtime-information connections served at once.
  static constexpr uint64_t max_diagnostic_connections = 8;
  // The whole greeting of a runtime-information peer.
  static constexpr const char* runtime_info_greeting = "RunTimeInfoGreeting";

  zknet_receiver_manager_c();

  // The receiver that takes the connection, or null to refuse it. The derived
  // class writes the response text that goes back with the acceptance status,
  // may ask for a receiving thread of the receiver's own (*own_thread, preset
  // false) and may keep the connection from receiving yet (*start_receiving,
  // preset true).
  virtual zknet_duplex_c* _on_new_connection(zknet_socket_c* socket, const char* greeting,
                                             utl_stream_c& response, bool* own_thread,
                                             bool* start_receiving) = 0;
  // Waits for the handshakes still running, then deletes the server. A
  // derived class calls _wait_for_handshakes() in its own destructor, since
  // a running handshake may still ask it for a receiver.
  virtual ~zknet_receiver_manager_c();
  // The chosen receiver did not get the socket (the acceptance failed). Not
  // asked for a dialled-back NAT connection: its pool lets it go.
  virtual void _on_not_attached(zknet_duplex_c* receiver);
  zknet_receiver_manager_c(const zknet_receiver_manager_c&) = delete;
  zknet_receiver_manager_c& operator=(const zknet_receiver_manager_c&) = delete;

  // True when the port cannot be taken (this manager listens on it, or
  // another socket holds it); false for port 0.
  bool is_bound(uint16_t port);
  // Listens and accepts until interrupted; false when already accepting or
  // the port cannot be listened on, true after the interruption. on_listening
  // (if given) is called with the port once it listens, before the first accept.
  bool start_accept(uint16_t port, const std::function<void(uint16_t port)>& on_listening = {});
  // Ends every accept loop of the installed transport environment (its flag,
  // transport_env.h, is never cleared) and wakes this manager's blocking accept.
  void _interrupt();
  static bool accept_interrupted();

  // The listening port while accepting, else 0.
  uint16_t port() const { return _port.load(); }

  // One accepted socket run to its end on the calling thread (the pool runs
  // the same steps without waiting): first byte, handshake, choice of the
  // receiver, acceptance status, attachment, within the same deadlines;
  // trace control and runtime information are served to the local host only.
  // The socket stays the caller's; after a successful attachment it no
  // longer owns its handle.
  void _execute_handshake(zknet_socket_c* socket);
  // Sends the acceptance status (and runs the TLS accept when asked); true
  // when the receiver may take the socket: one was given, it was not refused
  // as already connected, and nothing failed. tls_follows: the status says
  // TLS but the caller runs the TLS accept itself (in steps).
  bool _send_accept_status(zknet_socket_c* socket, const char* response, const char* peer,
                           zknet_duplex_c* receiver, bool tls, bool additional_stream,
                           bool ciphers_user_configured, const char* cipher_list, bool peer_kind,
                           bool tls_follows = false);

  // Called by the handshake executors.
  void _handshake_started();
  void _handshake_finished();
  // Handshakes still reading their peer's bytes.
  size_t handshakes_under_way() const;

 protected:
  // Returns when no handshake of this manager runs or waits any more.
  void _wait_for_handshakes();

 private:
  zknet_server_c* _server = nullptr;
  std::atomic<uint16_t> _port{0};
  // Handshakes under way, for their bounds.
  zknet_accept_state_s* _state;
};
