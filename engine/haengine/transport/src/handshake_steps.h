// The accepting side of the handshake as steps over bytes: what it sends and
// how many bytes each step waits for, kept per connection, so that the
// receiver manager reads a handshake only as far as the peer's bytes have
// come and never holds a thread while it waits for the rest. The blocking
// accept_handshake runs the same steps with waiting reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/engine_proof.h"

class zknet_socket_c;

namespace handshake_n {

// The common data of one side. The version and chunk length it sends; for
// the legacy server path the reply to what arrived.
void common_data(zknet_socket_c& owner, bool is_client, unsigned char out[12]);
// What the peer's 12 bytes say against the 12 sent, once both sides have
// sent; 0 or the refusal's code, traced.
int32_t take_common_data(zknet_socket_c& owner, bool is_client, const unsigned char sent[12],
                         const unsigned char in[12]);
// The legacy server path: the client's 12 bytes, and the 12 to send back.
int32_t take_legacy_common_data(zknet_socket_c& owner, const unsigned char in[12], unsigned char out[12]);

// The accepting side after the kind byte, up to the greeting text (and the
// deployment proof where the connect data asks for it).
class accept_steps_c {
 public:
  enum step_t { at_common, at_answer, at_greeting_size, at_greeting, at_proof, at_done, at_failed };

  explicit accept_steps_c(zknet_socket_c& owner);
  ~accept_steps_c();
  accept_steps_c(const accept_steps_c&) = delete;
  accept_steps_c& operator=(const accept_steps_c&) = delete;

  // The first bytes to send (the current protocol's common data); call once.
  void begin();
  step_t step() const { return _step; }
  // A name for traces.
  const char* step_name() const;
  // Bytes the step still waits for (0 once done or failed).
  size_t wanted() const;
  // Takes up to wanted() bytes; a step that completes moves on (and may
  // queue bytes to send).
  void feed(const unsigned char* data, size_t n);
  // Bytes to send before reading on; the caller sends and clears them.
  std::string& output() { return _out; }
  // A read of the step failed with rc: traced, and the code the handshake ends with.
  int32_t read_failed(int32_t rc);
  // Failed: the code (already traced).
  int32_t error() const { return _error; }
  // Done: the connect data text or special greeting; empty without connect data.
  const std::string& greeting() const { return _greeting; }
  // Done: whether the peer proved it belongs to this deployment (the step ran and passed).
  bool proven() const { return _proven; }
  // Done and proven: the key that binds the proof to the TLS channel.
  engine_proof_n::binding_c& binding() { return _binding; }

 private:
  void _fail(int32_t code);
  void _complete();
  void _greeting_complete();

  zknet_socket_c& _owner;
  step_t _step = at_common;
  std::string _in;      // bytes of the current step so far
  size_t _need = 12;
  std::string _out;
  int32_t _error = 0;
  unsigned char _sent[12] = {};
  uint64_t _k = 0;      // the challenge's value
  std::string _greeting;
  bool _proven = false;
  std::unique_ptr<engine_proof_n::server_c> _proof;
  engine_proof_n::binding_c _binding;
};

}  // namespace handshake_n
