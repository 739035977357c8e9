// What an EC2 endpoint answers to a signed request (status line, header lines,
// body): a loopback server reads the request, writes the input, closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "ec2/ec2_rest_core.h"

namespace {

int listener(uint16_t* port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  *port = ntohs(a.sin_port);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t port = 0;
  static const int s = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return listener(&port);
  }();
  std::thread server([&] {
    const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char b[4096];
    ssize_t n = 0;
    while (request.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, b, sizeof b, 0)) > 0)
      request.append(b, static_cast<size_t>(n));
    (void)!::send(c, data, size, MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, b, sizeof b, 0) > 0) {
    }
    ::close(c);
  });
  {
    cloud_account_s account;
    account.info.credentials = {{"access_key_id", "AKID"}, {"private_access_key", "SECRET"}};
    account.info.region_name = "us-east-1";
    ec2_rest_context_s settings(account, ec2_service_ec2, nullptr);
    settings.ssl = 0;
    settings.endpoint_host = "127.0.0.1:" + std::to_string(port);
    ec2_rest_response_s r;
    if (ec2_rest_core_c(settings).invoke({{"Action", "DescribeVolumes"}}, &r) == 0)
      (void)ec2_redact_secrets(r.body);  // what the answer's trace shows
  }
  server.join();
  return 0;
}
