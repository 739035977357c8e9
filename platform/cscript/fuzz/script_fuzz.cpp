// Script files (an engine wrote them, anyone may have changed them) through the
// script host's reader: a read script is one of the two kinds, with as many
// addresses as it declares, each a dotted IPv4 address; nothing is run.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cscript/cscript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  const cscript::script_s s =
      cscript::read_script(std::string_view(reinterpret_cast<const char*>(data), size), &why);
  if (s.kind == cscript::kind_e::none) {
    if (why.empty() || !s.addrs.empty()) abort();
    return 0;
  }
  if (s.addrs.empty() || s.addrs.size() > cscript::max_addresses || s.subnets.size() != s.addrs.size()) abort();
  for (const auto& a : s.addrs) {
    in_addr x{};
    if (inet_pton(AF_INET, a.c_str(), &x) != 1) abort();
  }
  if (s.kind == cscript::kind_e::remove && (s.new_first || !s.host_ip.empty())) abort();
  return 0;
}
