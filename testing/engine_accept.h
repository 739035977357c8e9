// The acceptance a hand-run listener gives a connection whose handshake it
// took itself (accept_handshake), as the receiver manager gives it: between
// engines TLS 1.3 with the deployment proof's channel binding unless
// "EngineTLS" is off, else the plain status.
//
//   if (conn->accept_handshake(greeting) != zknet_ok) continue;
//   if (ha_test::accept_connection(*conn, greeting.c_str(), "Welcome") != zknet_ok) continue;
#pragma once
#include <cstdint>

#include "transport/engine_proof.h"
#include "transport/ssl_utility.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"

namespace ha_test {

inline int32_t accept_connection(zknet_socket_c& conn, const char* greeting, const char* description) {
  z_connect_data_c cd;
  const bool tls = greeting && cd.from_string(greeting) && engine_proof_n::engine_kind(cd.prod) &&
                   engine_proof_n::tls_between_engines();
  if (!tls) return conn.send_acception_status(zknet_ok, description);
  ssl_init_once();
  const int32_t rc = conn.send_acception_status(zknet_ok_ssl, description);
  return rc == zknet_ok ? conn.single_stream()->ssl_accept(false, "", false) : rc;
}

}  // namespace ha_test
