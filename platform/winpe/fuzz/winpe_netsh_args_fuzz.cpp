// Any bytes as netsh's argument vector (split at NUL bytes): a parsed command
// holds dotted addresses only and a name without quotes or control characters.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "winpe/netsh.h"

namespace {
bool ipv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size && args.size() < 16; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += char(data[i]);
  }
  winpe::netsh_command_s c;
  std::string why;
  if (!winpe::parse_netsh(args, &c, &why)) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (c.name.empty() || c.name.find('"') != std::string::npos) std::abort();
  for (unsigned char ch : c.name)
    if (ch < 0x20) std::abort();
  using op = winpe::netsh_command_s::op_e;
  if ((c.op == op::static_address || c.op == op::set_dns || c.op == op::add_dns) && !ipv4(c.address)) std::abort();
  if (c.op == op::static_address && (!ipv4(c.mask) || (!c.gateway.empty() && !ipv4(c.gateway)))) std::abort();
  if (c.op == op::add_dns && (c.index == 0 || c.index > 99)) std::abort();
  return 0;
}
