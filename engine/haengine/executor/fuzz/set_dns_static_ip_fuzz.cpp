// "SetDNSStaticIP" (command 100) as a management peer sends it: the first
// line is "IP", each further line one "IpLst" entry. Over a fresh adapter
// table each time: whatever the request, an adapter keeps its own servers
// first, and what it gains is only address texts, no more than were asked.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "executor/rep_comm_exec.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"
#include "platform/netcfg.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/string_list.h"

namespace {

// As the tests' table: 1 answers 0, 2 answers 1, 3 answers 70.
const char adapters_cfg[] = R"([1]
GUID = {G1}
MAC = 00:15:5d:00:00:01
Description = Intel A
NetConnectionID = LAN
NetConnectionStatus = 2
IPAddress = 10.0.0.5, fe80::5
IPSubnet = 255.255.255.0, 64
DNSServerSearchOrder = 10.0.0.2, fe80::a2
[2]
GUID = {G2}
MAC = 00:15:5d:00:00:02
Description = Intel B
NetConnectionID = LAN 2
NetConnectionStatus = 2
IPAddress = 10.0.2.5
IPSubnet = 255.255.255.0
DNSServerSearchOrder = 10.0.0.2
ReturnValue = 1
[3]
GUID = {G3}
MAC = 00:15:5d:00:00:03
Description = Intel C
NetConnectionID = LAN 3
NetConnectionStatus = 2
IPAddress = 10.0.3.5
IPSubnet = 255.255.255.0
DNSServerSearchOrder = 10.0.0.2
ReturnValue = 70
)";

// Reads the table back from disk, so comparing two calls shows what the command stored in between.
std::vector<plat::netcfg::adapter_s> table(const std::string& root) {
  std::ifstream in(root + "/network/adapters.cfg");
  std::stringstream s;
  s << in.rdbuf();
  return plat::netcfg::parse_adapters(s.str());
}

// Sixteen bytes hold an IPv6 address, the larger of the two forms.
bool is_address(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("set_dns_static_ip_fuzz");
  // Runs once per process, before the first command is built.
  static const bool ready = [] {
    z_command_c::init(nullptr);
    return plat::make_dirs(root + "/network");
  }();
  if (!ready || size > 4096) return 0;
  // Rewritten for each input so that servers added by an earlier one don't pile up. The temporary
  // stream closes at the end of the statement, which puts the text on disk before table reads it.
  std::ofstream(root + "/network/adapters.cfg", std::ios::trunc) << adapters_cfg;
  const std::vector<plat::netcfg::adapter_s> before = table(root);

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  // The <= gives a last, possibly empty line after a final newline: "a\n" yields "a" and "". Even
  // an empty input yields one line, so lines[0] below exists.
  for (size_t at = 0, end; at <= text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at).c_str());  // a NUL ends a wire text
  }
  z_command_c request(z_cmd::set_dns_static_ip, 'R', 0);
  request.set_from_id(5);
  request.set_id(77);
  request.data()->add_generic_value("IP", lines[0].c_str());
  ptr_string_list_c list;
  for (size_t i = 1; i < lines.size(); ++i) list.append(lines[i].c_str(), string_list_c::marker);
  request.data()->add_generic_value("IpLst", list);
  z_command_c* answer = nullptr;
  rep_comm_exec_n::execute(request, &answer);
  bool result = false;
  // An answer carrying "Result" is required for every input, whether the value is true or false.
  if (!answer || !answer->data()->get_generic_value("Result", result)) std::abort();
  delete answer;

  const std::vector<plat::netcfg::adapter_s> after = table(root);
  if (after.size() != before.size()) std::abort();
  for (size_t a = 0; a < after.size(); ++a) {
    const auto& was = before[a].dns_servers;
    const auto& now = after[a].dns_servers;
    // lines.size() - 1 is the number of "IpLst" entries sent. With two servers before and three
    // lines, the adapter may end with two to four.
    if (now.size() < was.size() || now.size() > was.size() + lines.size() - 1) std::abort();
    // The old servers must keep their places at the front; each entry after them must parse as
    // IPv4 or IPv6.
    for (size_t i = 0; i < now.size(); ++i)
      if (i < was.size() ? now[i] != was[i] : !is_address(now[i])) std::abort();
  }
  return 0;
}
