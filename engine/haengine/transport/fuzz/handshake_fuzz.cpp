// The first bytes of an accepted connection, as the receiver manager reads
// them: the kind byte, the version and chunk exchange, the answer to the
// greeting and the connect data behind it. The stream of the connection is
// replaced by one that reads the input and swallows what the server sends,
// so no socket is involved. The greeting number depends on the clock; the
// byte read where its answer belongs picks a right answer (with or without
// connect data) or eight raw bytes from the input.
#include <cstdint>
#include <cstring>
#include <string>

#include "../src/transport_internal.h"
#include "platform/byte_order.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

using transport_n::get32;
using transport_n::put32;


class input_stream_c : public zknet_single_socket_c {
 public:
  input_stream_c(zknet_socket_c* owner, const uint8_t* data, size_t size)
      : zknet_single_socket_c(zk_invalid_socket, owner, nullptr, false), _data(data), _size(size) {}

  int32_t send_single(uint64_t* size, const void* data) override {
    // The server's only 8-byte send is the greeting.
    if (*size == 8) {
      _greeting = be_n::get64(static_cast<const unsigned char*>(data));
      _answer_due = true;
    }
    return zknet_ok;
  }

  int32_t recv_single(uint64_t* size, void* buffer, bool) override {
    if (_answer_due) {
      _answer_due = false;
      if (_pos >= _size) return zknet_connection_closed;
      const uint8_t pick = _data[_pos++] % 4;
      if (pick < 2) {
        unsigned char answer[8];
        be_n::put64(answer, right_answer() + pick);
        _pending.assign(reinterpret_cast<const char*>(answer), 8);
      }
    }
    uint64_t n = 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (n < *size && !_pending.empty()) {
      out[n++] = static_cast<unsigned char>(_pending[0]);
      _pending.erase(0, 1);
    }
    while (n < *size && _pos < _size) out[n++] = _data[_pos++];
    *size = n;
    return n ? zknet_ok : zknet_connection_closed;
  }

 private:
  uint64_t right_answer() const {
    for (uint64_t k = 0; k < 100; ++k)
      if (greeting_number(k) == _greeting) return greeting_number(k + 7);
    return 0;
  }

  const uint8_t* _data;
  size_t _size;
  size_t _pos = 0;
  uint64_t _greeting = 0;
  bool _answer_due = false;
  std::string _pending;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Other kind bytes hand the connection to a thread of its own (trace control).
  if (size < 1 || data[0] > 1) return 0;
  zknet_socket_c conn(zk_invalid_socket, 0x7F000001, 8000, 0x7F000001, 40000, 65536);
  delete conn.single_stream();
  conn.set_single_stream(new input_stream_c(&conn, data, size));
  zknet_server_c reader;
  int32_t rc = zknet_ok;
  if (reader._external_connection(&conn, &rc) || rc != zknet_ok) return 0;
  utl_stream_c greeting;
  if (conn.accept_handshake(greeting) != zknet_ok) return 0;
  z_connect_data_c cd;
  cd.from_string(greeting.c_str());
  return 0;
}
