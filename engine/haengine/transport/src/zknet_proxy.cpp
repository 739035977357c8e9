#include "transport/zknet_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/clock.h"
#include "platform/socket_error.h"
#include "tlog/zktr.h"
#include "transport/zknet_status.h"
#include "utl/digest.h"
#include "utl/mono_clock.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Takes one line from offset; false when no line end has arrived yet.
bool take_line(const std::string& text, int32_t received, int32_t* offset, std::string* line) {
  size_t end = text.find("\r\n", static_cast<size_t>(*offset));
  if (end == std::string::npos || end + 2 > static_cast<size_t>(received)) return false;
  *line = text.substr(static_cast<size_t>(*offset), end - static_cast<size_t>(*offset));
  *offset = static_cast<int32_t>(end + 2);
  return true;
}

bool parse_decimal(const std::string& s, int32_t* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *out = atoi(s.c_str());
  return true;
}

}  // namespace

bool utl_n::is_valid_ip(uint32_t address) {
  char text[ip_text_size];
  return is_valid_ip_string(ip_to_string(address, text));
}

bool zknet_http_rsp_parser::parse_response(const std::string& text, int32_t received, int32_t* offset,
                                           bool* complete) {
  ZKTR_ENTRY("zknet_http_rsp_parser::parse_response");
  *complete = false;
  if (received > max_length) return false;
  std::string line;
  for (;;) {
    switch (state) {
      case 0: {
        if (!take_line(text, received, offset, &line)) return received <= 20;
        if (line.empty()) {
          if (received > 20 && *offset >= received) return false;
          continue;
        }
        size_t sp1 = line.find(' ');
        if (sp1 == std::string::npos) return false;
        size_t sp2 = line.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) return false;
        int32_t code = 0;
        if (!parse_decimal(line.substr(sp1 + 1, sp2 - sp1 - 1), &code) || code == 1000) return false;
        status_code = code;
        state = 1;
        continue;
      }
      case 1: {
        if (!take_line(text, received, offset, &line)) return true;
        if (line.empty()) {
          state = 2;
          if (has_content_length) {
            if (content_length < 1 || content_length > max_length) return false;
          } else if (!chunked) {
            ZKTR_PRINT(TR_TRACE, "No content length and chunk encoding.\n");
            state = 6;
            *complete = true;
            return true;
          }
          continue;
        }
        size_t sep = line.find(": ");
        if (line.size() < 2 || sep == std::string::npos || sep == 0) return false;
        std::string name = line.substr(0, sep), value = line.substr(sep + 2);
        if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
          chunked = value == "chunked";
        } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
          has_content_length = true;
          if (!parse_decimal(value, &content_length)) return false;
        }
        continue;
      }
      case 2:
        if (has_content_length) {
          if (received - *offset < content_length) return true;
          body = text.substr(static_cast<size_t>(*offset), static_cast<size_t>(content_length));
          *offset += content_length;
          state = 6;
          *complete = true;
          return true;
        } else {
          if (!take_line(text, received, offset, &line)) return true;
          size_t semi = line.find(';');
          if (semi != std::string::npos) line.resize(semi);
          if (line.empty() || line.size() > 8) return false;
          char* end = nullptr;
          long size = strtol(line.c_str(), &end, 16);
          if (*end != '\0' || size < 0 || size > max_length) return false;
          chunk_size = static_cast<int32_t>(size);
          state = chunk_size == 0 ? 5 : 3;
          continue;
        }
      case 3:
        if (received - *offset < chunk_size + 2) return true;
        if (text.compare(static_cast<size_t>(*offset + chunk_size), 2, "\r\n") != 0) return false;
        if (body.size() + static_cast<size_t>(chunk_size) > static_cast<size_t>(max_length)) return false;
        body.append(text, static_cast<size_t>(*offset), static_cast<size_t>(chunk_size));
        *offset += chunk_size + 2;
        state = 2;
        continue;
      case 5:
        if (!take_line(text, received, offset, &line)) return true;
        if (*offset != received)
          ZKTR_PRINT(TR_ERROR, "the offset [%d] is not equil to recv_bytes [%d].\n", *offset, received);
        state = 6;
        *complete = true;
        return true;
      default:
        *complete = true;
        return true;
    }
  }
}

bool zknet_proxy_c::_connect_proxy_server(const zknet_proxy_setting_s& proxy, zk_socket_t s, uint32_t* local_ip,
                                          uint16_t* local_port) {
  ZKTR_ENTRY("zknet_proxy_c::_connect_proxy_server");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(proxy.port);
  if (utl_n::is_valid_ip_string(proxy.host.c_str())) {
    addr.sin_addr.s_addr = htonl(utl_n::string_to_ip(proxy.host.c_str()));
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(proxy.host.c_str(), nullptr, &hints, &res) != 0 || !res) {
      plat::wsa_set_last_error(plat::WSAHOST_NOT_FOUND);
      ZKTR_PRINT(TR_ERROR, "connect has failed, err=%s\n", zknet_n::status_text(zknet_n::get_last_error()));
      return false;
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    plat::wsa_set_last_error_from_errno();
    ZKTR_PRINT(TR_ERROR, "connect has failed, err=%s\n", zknet_n::status_text(zknet_n::get_last_error()));
    return false;
  }
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len);
  if (local_ip) *local_ip = ntohl(mine.sin_addr.s_addr);
  if (local_port) *local_port = ntohs(mine.sin_port);
  return true;
}

std::string zknet_proxy_c::_build_http_request(const zknet_proxy_setting_s& proxy, uint32_t target_ip,
                                               uint16_t target_port) {
  char ip[utl_n::ip_text_size];
  utl_n::ip_to_string(target_ip, ip);
  std::string r = std::string("CONNECT ") + ip + ":" + std::to_string(target_port) + " HTTP/1.1\r\n";
  r += "User-agent: Keldrane TDX\r\n";
  r += std::string("Host: ") + ip + "\r\n";
  if (!proxy.user.empty()) {
    std::string cred = proxy.user + ":" + proxy.password;
    utl_stream_c b64;
    base64_encode_block(cred.data(), cred.size(), b64);
    r += std::string("Proxy-authorization: basic ") + b64.c_str() + "\r\n";
  }
  r += "\r\n";
  return r;
}

bool zknet_proxy_c::_send_http_request(const zknet_proxy_setting_s& proxy, zknet_single_socket_c& stream,
                                       uint32_t target_ip, uint16_t target_port) {
  ZKTR_ENTRY("zknet_proxy_c::_send_http_request");
  // The request may carry credentials: it is never traced.
  std::string request = _build_http_request(proxy, target_ip, target_port);
  int32_t rc = stream.send_all(request.data(), request.size());
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Fail to send data to the proxy server, %s\n", zknet_n::status_text(rc));
    return false;
  }
  return true;
}

bool zknet_proxy_c::_recv_http_response(zknet_single_socket_c& stream) {
  ZKTR_ENTRY("zknet_proxy_c::_recv_http_response");
  constexpr int64_t limit_ms = 180000;
  const int64_t start = mono_clock_n::now_ms();
  zknet_http_rsp_parser parser;
  std::string text;
  int32_t offset = 0;
  for (;;) {
    const int64_t now = mono_clock_n::now_ms();
    if (now - start > limit_ms) {
      ZKTR_PRINT(TR_ERROR, "Timeout: fail to get http response in 3 minutes!.\n");
      return false;
    }
    char buf[4096];
    uint64_t n = sizeof buf;
    // Only as far as the end of the head: what follows it belongs to the
    // tunnel (a server that speaks first, such as a mail server, greets in
    // the same packet).
    // A second at most, on the one clock, up to just past the limit.
    if (plat::clock().wait_fd(stream.handle(), POLLIN, std::min(now + 1000, start + limit_ms + 1)) == 0) continue;
    const ssize_t seen = ::recv(stream.handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (seen > 0) {
      const size_t end = (text + std::string(buf, static_cast<size_t>(seen))).find("\r\n\r\n");
      if (end != std::string::npos && end + 4 > text.size()) n = end + 4 - text.size();
    }
    int32_t rc = stream.recv_single(&n, buf, false);
    if (rc == zknet_timeout) {
      continue;  // each wait already lasts a second
    }
    if (rc != zknet_ok) {
      ZKTR_PRINT(TR_ERROR, "Fail to recv http response from proxy server, %s\n", zknet_n::status_text(rc));
      return false;
    }
    text.append(buf, n);
    bool complete = false;
    if (!parser.parse_response(text, static_cast<int32_t>(text.size()), &offset, &complete)) {
      ZKTR_PRINT(TR_ERROR, "Fail to parse http response %s!\n", text.c_str());
      return false;
    }
    if (complete) break;
  }
  if (parser.status_code == 200) return true;
  ZKTR_PRINT(TR_ERROR, "Get error http response from proxy server, %s\n", text.c_str());
  return false;
}

bool zknet_proxy_c::establish_connection(const zknet_proxy_setting_s& proxy, zk_socket_t s, uint32_t target_ip,
                                         uint16_t target_port, uint32_t* local_ip, uint16_t* local_port) {
  ZKTR_ENTRY("zknet_proxy_c::establish_connection");
  if (!_connect_proxy_server(proxy, s, local_ip, local_port)) return false;
  zknet_n::set_nonblocking(s, true);
  zknet_single_socket_c stream(s, nullptr, nullptr, false);
  bool ok = _send_http_request(proxy, stream, target_ip, target_port) && _recv_http_response(stream);
  zknet_n::set_nonblocking(s, false);
  return ok;
}

bool zknet_proxy_c::verify_proxy_setting(const zknet_proxy_setting_s* proxy, uint32_t target_ip,
                                         uint16_t target_port) {
  ZKTR_ENTRY("zknet_proxy_c::verify_proxy_setting");
  if (!proxy) {
    ZKTR_PRINT(TR_ERROR, "Proxy-verify: No proxy setting is configured.\n");
    return false;
  }
  zk_socket_t s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    plat::wsa_set_last_error_from_errno();
    ZKTR_PRINT(TR_ERROR, "Proxy-verify: Socket has failed, err=%s\n", zknet_n::status_text(zknet_n::get_last_error()));
    return false;
  }
  bool ok = establish_connection(*proxy, s, target_ip, target_port, nullptr, nullptr);
  zknet_n::close_socket(s);
  return ok;
}
