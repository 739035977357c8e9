// What a XenAPI host sends back over HTTP is hostile: any bytes as the answer
// to a post (status line, headers, body, cut anywhere) give a success with the
// body or a failure text, never a crash and never a wait for more: a host on
// loopback writes the input as its whole answer and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "xen/xmlrpc.h"
#include "xen/xmlrpc_wrapper.h"

namespace {

int listener(uint16_t* port) {
  static uint16_t bound = 0;
  static const int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 4) != 0) std::abort();
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return s;
  }();
  *port = bound;
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t port = 0;
  const int fd = listener(&port);
  const std::string reply(reinterpret_cast<const char*>(data), size);
  std::thread host([fd, &reply] {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("</methodCall>") == std::string::npos && request.size() < (1u << 16)) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    for (size_t done = 0; done < reply.size();) {
      const ssize_t n = ::send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  });
  xmlrpc_wrapper_c transport(u"127.0.0.1", port, false);
  utl_stream_c request = xmlrpc_begin_request("host.get_all_records");
  xmlrpc_add_param(request, "OpaqueRef:fuzz", xmlrpc_param_string);
  utl_stream_c answer;
  if (transport.post_request(request, answer)) {
    utl_stream_c value;
    xmlrpc_text_record_s out(value);
    xmlrpc_read_value(out, answer.c_str(), xmlrpc_text_fields, xmlrpc_text_field_count, xmlrpc_read_plain);
  } else if (std::strncmp(answer.c_str(), "error code is ", 14) != 0) {
    std::abort();
  }
  host.join();
  return 0;
}
