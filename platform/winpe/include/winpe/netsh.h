// netsh and ipconfig of Windows PE as far as the recovery tools use them: one
// program (netsh_tool) that acts as the tool whose name it was started under,
// linked as "netsh" and "ipconfig" on the search path by the tests. The
// argument vector is read strictly (keywords in any case, nothing left over):
//
//   netsh interface ip set address <name> static <address> <mask> [<gateway> <metric>]
//   netsh interface ip set address name=<name> source=dhcp
//   netsh interface ip set dns|dnsserver <name> source=dhcp
//   netsh interface ip set dns <name> <address>
//   netsh interface ip set dnsserver|dnsservers <name> static <address> primary
//   netsh interface ip add dns|dnsserver|dnsservers <name> <address> index=<n>
//   ipconfig /renew             (each bound adapter with DHCP leases its settings)
//   ipconfig /all               (the table's adapters and settings)
//
// <name> may also be written name=<name>; it is the adapter's connection name
// (NetConnectionID) in the host's adapter table (platform/netcfg.h). A static
// address goes through EnableStatic and its gateway (or none) through
// SetGateways (the kernel's address and default route of a bound adapter,
// inside the host's namespace); DHCP and DNS servers are kept in the table.
// ipconfig /renew asks a DHCP server on the link of each adapter with DHCP
// that is bound to an interface (winpe/dhcp.h) and takes the lease's address,
// mask and gateways the same way, its DNS servers into the table; an adapter
// no server answers is named and the exit is 1.
// Exit 0 with "Ok.", 1 with the reason; the program prints both on standard
// output, as the Windows tools do.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace winpe {

struct netsh_command_s {
  enum class op_e { static_address, dhcp_address, set_dns, dhcp_dns, add_dns };
  op_e op = op_e::static_address;
  std::string name, address, mask, gateway, metric;
  unsigned index = 0;  // add_dns: the 1-based place of the server
};

// False with why for anything outside the forms above or an address that is
// not dotted IPv4.
bool parse_netsh(const std::vector<std::string>& args, netsh_command_s* out, std::string* why);
// The command carried out on the host's table: 0, or 1 with err set.
int apply_netsh(const netsh_command_s& c, std::string* err);
int run_netsh(const std::vector<std::string>& args, std::string* out, std::string* err);
int run_ipconfig(const std::vector<std::string>& args, std::string* out, std::string* err);

}  // namespace winpe
