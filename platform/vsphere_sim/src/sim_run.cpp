// The fake endpoint's process: listens on 127.0.0.1, one thread per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/atomic_file.h"
#include "vsphere_sim/vsphere_sim.h"

namespace vsphere_sim {

// Loads the endpoint from root, binds a listening socket on loopback, publishes the bound port and
// then hands connections to worker threads until the process ends. The order of the setup matters:
// the port is written to its file before the line on stdout that announces it. A failed setup step
// prints its reason and returns 2, while the accept loop has no way out of its own.
int run(const std::string& root, const std::string& listen, const std::string& product, bool plain) {
  static endpoint_c ep;
  std::string why;
  if (!ep.load(root, product, &why)) {
    std::fprintf(stderr, "vsphere_sim: %s\n", why.c_str());
    return 2;
  }
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || listen.substr(0, colon) != "127.0.0.1") {
    std::fprintf(stderr, "vsphere_sim: --listen is 127.0.0.1:<port>\n");
    return 2;
  }
  struct soap* master = soap_new();
  vim25::limit_context(master);
  master->bind_flags = SO_REUSEADDR;
  if (!plain) {
    soap_ssl_init();
    const std::string key = root + "/vsphere/tls/server.pem";
    if (soap_ssl_server_context(master, SOAP_SSL_NO_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3, key.c_str(), nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr)) {
      soap_print_fault(master, stderr);
      return 2;
    }
  }
  if (!soap_valid_socket(soap_bind(master, "127.0.0.1", std::atoi(listen.c_str() + colon + 1), 16))) {
    soap_print_fault(master, stderr);
    return 2;
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // With port 0 the system picks the port, so the bound address is read back and its port
  // published, not the one in listen.
  getsockname(master->master, reinterpret_cast<sockaddr*>(&addr), &len);
  if (!plat::write_file_atomic(root + "/vsphere/port", std::to_string(ntohs(addr.sin_port)) + "\n", 0644)) {
    std::fprintf(stderr, "vsphere_sim: cannot write the port file\n");
    return 2;
  }
  // The line a starter waits for: the port is in its file by now.
  std::printf("listening %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);
  // Connections served at once: more are closed as they come.
  static std::atomic<int> serving{0};
  constexpr int max_serving = 32;
  for (;;) {
    if (!soap_valid_socket(soap_accept(master))) continue;
    struct soap* c = serving.load() < max_serving ? soap_copy(master) : nullptr;
    if (!c) {
      soap_force_closesock(master);
      continue;
    }
    ++serving;
    c->recv_timeout = c->send_timeout = 120;
    // The thread owns c and frees it in gSOAP's order: managed objects, temporary data, then the
    // context itself. ep and serving are static, so they outlive this scope and need no capture.
    std::thread([c, plain] {
      if (plain || soap_ssl_accept(c) == SOAP_OK) ep.serve(c);
      soap_destroy(c);
      soap_end(c);
      soap_free(c);
      --serving;
    }).detach();
  }
}

}  // namespace vsphere_sim
