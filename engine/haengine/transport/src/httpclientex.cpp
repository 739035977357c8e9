// The HTTP clients' road: resolve, connect directly or through the proxy's
// tunnel, TLS, send the request, read the response within the receive limit.
#include <poll.h>

#include <cstdlib>
#include <memory>

#include "net_app/net_app.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "tlog/zktr.h"
#include "transport/http_client.h"
#include "transport/ssl_utility.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/digest.h"
#include "utl/stream.h"

namespace {

constexpr size_t piece_size = 4096;

void remove_socket(zknet_socket_c*& s) {
  delete s;
  s = nullptr;
}

}  // namespace

http_client_base_c::http_client_base_c(std::string h, bool s, bool d, options_s options)
    : host(std::move(h)), ssl(s), direct_first(d), _options(options) {}

http_client_base_c::~http_client_base_c() { delete _socket; }

void http_client_base_c::_target(std::string* name, uint16_t* port) const {
  *name = host;
  *port = ssl ? 443 : 80;
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return;
  const long p = std::strtol(host.c_str() + colon + 1, nullptr, 10);
  if (p > 0 && p < 65536) *port = static_cast<uint16_t>(p);
  name->resize(colon);
}

int http_client_base_c::_connect_direct(const std::string& name, uint16_t port) {
  ZKTR_ENTRY("http_client_base_c::_connect_direct");
  const uint32_t ip = net_app_n::hostname_to_ip(name.c_str());
  if (ip == 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to get ip from server %s\n", name.c_str());
    return 1;
  }
  int32_t code = zknet_ok;
  zknet_socket_c* s = zknet_client_c::connect_socket(&code, ip, port, nullptr);
  if (code != zknet_ok || !s) {
    delete s;
    ZKTR_PRINT(TR_ERROR, "Can't connect to %s(%lu) %s", name.c_str(), static_cast<unsigned long>(port),
               zknet_n::status_text(code));
    return 1;
  }
  delete _socket;
  _socket = s;
  return 0;
}

int http_client_base_c::_connect_proxy(uint16_t port) {
  ZKTR_ENTRY("http_client_base_c::_connect_proxy");
  if (proxy.server.empty()) return 3;
  const char* server = proxy.server.c_str();
  const int proxy_port = proxy.port;
  const uint32_t ip = net_app_n::hostname_to_ip(server);
  if (ip == 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to get ip from proxy server %s\n", server);
    return 3;
  }
  int32_t code = zknet_ok;
  zknet_socket_c* s = zknet_client_c::connect_socket(&code, ip, proxy.port, nullptr);
  if (code != zknet_ok || !s) {
    delete s;
    ZKTR_PRINT(TR_ERROR, "Fail to connect to proxy server %s:%d\n", server, proxy_port);
    return 3;
  }
  std::string name;
  uint16_t ignored = 0;
  _target(&name, &ignored);
  http_request_data tunnel;
  tunnel.method = http_method_connect;
  tunnel.path = name + ":" + std::to_string(port);
  tunnel.version = 1;
  tunnel.add_header(http_header_user_agent, "Keldrane TDX");
  tunnel.add_header(http_header_host, tunnel.path);
  tunnel.add_header(tunnel.version == 1 ? http_header_cache_control : http_header_pragma, "no-cache");
  if (!proxy.username.empty()) {
    const std::string credentials = proxy.username + ":" + proxy.password;
    utl_stream_c encoded;
    base64_encode_block(credentials.data(), credentials.size(), encoded);
    tunnel.add_header(http_header_proxy_authorization, std::string("basic ") + encoded.c_str());
  }
  std::unique_ptr<char[]> text(new char[http_request_data::buffer_size]);
  const size_t n = tunnel.format(text.get(), http_request_data::buffer_size);
  if (n == 0 || !send_request(s, text.get(), n)) {
    ZKTR_PRINT(TR_ERROR, "Fail to send http request to proxy server %s:%d\n", server, proxy_port);
    remove_socket(s);
    return 3;
  }
  if (_read(s) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to recv http response from proxy server %s:%d\n", server, proxy_port);
    remove_socket(s);
    return 3;
  }
  int status = 0;
  std::string body;
  _take_proxy_reply(&status, &body);
  if (status == 200) {
    delete _socket;
    _socket = s;
    return 0;
  }
  ZKTR_PRINT(TR_ERROR, "Reply from proxy server %s:%d is not ok. The code is %d, the detail message is %s\n",
             server, proxy_port, status, http_n::trace_text(body.data(), body.size()).c_str());
  remove_socket(s);
  return 4;
}

int http_client_base_c::connect() {
  ZKTR_ENTRY("http_client_base_c::connect");
  std::string name;
  uint16_t port = 0;
  _target(&name, &port);
  int rc = 0;
  if (direct_first) {
    rc = _connect_direct(name, port);
    if (rc != 0 && !proxy.server.empty()) rc = _connect_proxy(port);
  } else {
    rc = proxy.server.empty() ? _connect_direct(name, port) : _connect_proxy(port);
  }
  if (rc != 0) return rc;
  if (ssl) {
    if (_options.twin) ssl_init_once();
    // The system's authorities, and this host's own for outside servers when it has one.
    const std::string extra = plat::host_path("tls/ec2_ca.pem");
    const int32_t code = _socket->single_stream()->ssl_connect("", false, name.c_str(), extra.c_str());
    if (code != zknet_ok) {
      ZKTR_PRINT(TR_ERROR, "Failed to establish SSL connection to %s(%lu) %s", name.c_str(),
                 static_cast<unsigned long>(port), zknet_n::status_text(code));
      return 1;
    }
  }
  return 0;
}

bool http_client_base_c::send_request(zknet_socket_c* socket, const char* data, size_t size) {
  ZKTR_ENTRY("http_client_base_c::send_request");
  plat::clock_c& clock = plat::clock();
  const int64_t start = clock.mono_ms();
  size_t sent = 0;
  while (sent < size) {
    if (clock.mono_ms() - start > send_limit_ms) {
      ZKTR_PRINT(TR_NOTE, "socket sent timeout,total size = %d timeout=%u", static_cast<int>(size),
                 static_cast<unsigned>(send_limit_ms / 1000));
      return false;
    }
    uint64_t n = size - sent;
    const int32_t rc = socket->send_single(&n, data + sent);
    if (rc == zknet_timeout) {
      ZKTR_PRINT(TR_NOTE, "socket sent timeout,total size = %d,need to send=%d", static_cast<int>(size),
                 static_cast<int>(size - sent));
      continue;
    }
    if (rc != zknet_ok) return false;
    ZKTR_PRINT(TR_NOTE, "sent size = %d", static_cast<int>(n));
    sent += n;
  }
  return true;
}

int http_client_base_c::write() {
  ZKTR_ENTRY("http_client_base_c::write");
  std::unique_ptr<char[]> text(new char[http_request_data::buffer_size]);
  const size_t n = request.format(text.get(), http_request_data::buffer_size);
  // Refused before any connection: a cut text would go out under a wrong length.
  if (n == 0) {
    ZKTR_PRINT(TR_ERROR, "The http request to %s does not fit in %u bytes.\n", host.c_str(),
               static_cast<unsigned>(http_request_data::buffer_size - 1));
    return 5;
  }
  const int rc = connect();
  if (rc != 0) return rc;
  if (!send_request(_socket, text.get(), n)) {
    std::string name;
    uint16_t port = 0;
    _target(&name, &port);
    ZKTR_PRINT(TR_ERROR, "Fail to send http request to server %s:%d\n", name.c_str(), static_cast<int>(port));
    return 1;
  }
  return _read(_socket);
}

// The transport's own waiting receive waits on real time for its own limit;
// this waits on the clock, so a test clock decides when the limit is reached.
template <class Piece>
int http_client_base_c::_receive(zknet_socket_c* socket, Piece piece) {
  ZKTR_ENTRY("http_client_base_c::_receive");
  plat::clock_c& clock = plat::clock();
  const int64_t start = clock.mono_ms();
  char buffer[piece_size + 1];
  for (;;) {
    uint64_t n = piece_size;
    const int32_t rc = socket->recv_now(&n, buffer);
    if (rc == zknet_ok && n > 0) {
      buffer[n] = 0;
      const int r = piece(buffer, n);
      if (r < 0) return 2;
      if (r > 0) return 0;
      continue;
    }
    if (rc != zknet_ok && rc != zknet_timeout) {
      ZKTR_PRINT(TR_ERROR, "Fail to receive http response.\n");
      return 1;
    }
    const int64_t now = clock.mono_ms();
    if (now - start > receive_limit_ms) {
      ZKTR_PRINT(TR_ERROR, "Timeout: fail to get http response in 3 minutes!.\n");
      return 1;
    }
    const int64_t end = start + receive_limit_ms + 1;
    clock.wait_fd(socket->single_stream()->handle(), POLLIN, now + 1000 < end ? now + 1000 : end);
  }
}

http_client_ex_c::http_client_ex_c(std::string h, bool s) : http_client_base_c(std::move(h), s, false, {}) {}

http_client_ex_c::http_client_ex_c(bool s, bool d) : http_client_base_c(std::string(), s, d, {}) {}

int http_client_ex_c::_read(zknet_socket_c* socket) {
  ZKTR_ENTRY("http_client_ex_c::_read");
  const int rc = _receive(socket, [&](const char* data, uint64_t n) {
    bool done = false;
    if (!response.parse_response(data, n, &done)) return -1;
    return done ? 1 : 0;
  });
  if (rc == 2) ZKTR_PRINT(TR_ERROR, "Fail to parse http response!\n");
  return rc;
}

void http_client_ex_c::_take_proxy_reply(int* status, std::string* body) {
  *status = response.status_code;
  *body = response.body;
  response.reset();
}

http_client_c::http_client_c(std::string h, bool s, bool d)
    : http_client_base_c(std::move(h), s, d, {.twin = true}) {}

http_client_c::http_client_c(bool s, bool d) : http_client_base_c(std::string(), s, d, {.twin = true}) {}

int http_client_c::_read(zknet_socket_c* socket) {
  ZKTR_ENTRY("http_client_c::_read");
  std::string text;
  uint64_t position = 0;
  const int rc = _receive(socket, [&](const char* data, uint64_t n) {
    text.append(data, n);
    bool done = false;
    if (!response.parse_response(text.data(), text.size(), &position, &done)) return -1;
    return done ? 1 : 0;
  });
  if (rc == 2)
    ZKTR_PRINT(TR_ERROR, "Fail to parse http response %s!\n", http_n::trace_text(text.data(), text.size()).c_str());
  return rc;
}

void http_client_c::_take_proxy_reply(int* status, std::string* body) {
  *status = response.status_code;
  *body = response.body;
  response.reset();
}
