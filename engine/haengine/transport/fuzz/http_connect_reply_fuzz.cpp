// What a web proxy answers to the client's CONNECT (and then the server's response
// inside the tunnel): a loopback proxy reads the request, writes the input, closes.
#include <cstdint>
#include <string>

#include "transport/http_client.h"
#include "fuzz_answering_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = fuzz_answering_peer_c::port();
  fuzz_answering_peer_c proxy(data, size);
  {
    http_client_c client("fuzz.example:443", false, false);
    client.proxy.server = "127.0.0.1";
    client.proxy.port = port;
    client.proxy.username = "u";
    client.write();
  }
  return 0;
}
