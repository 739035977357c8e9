#include "authentication/net_info.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "mtk/sync.h"
#include "utl/utl_n.h"

#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

bool net_names_c::get_computer_name(plat::computer_name_format_t format, utl_stream_c& name) {
  ZKTR_ENTRY("net_names_c::get_computer_name");
  std::string text;
  if (!plat::get_computer_name_ex(format, &text)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get DNS Domain name (%u)\n", plat::last_error());
    return false;
  }
  // The name is UTF-8 already; a stream that cannot hold it is the conversion failure.
  name.truncate(0);
  name << text.c_str();
  if (name.length() != text.size()) {
    name.truncate(0);
    ZKTR_PRINT(TR_ERROR, "Unable to convert DNS Domain name to UTF8. \n");
    return false;
  }
  return true;
}

bool net_names_c::get_host_name(const char*, utl_stream_c& name) {
  return get_computer_name(plat::ComputerNameDnsHostname, name);
}

bool net_app_n::probe_server_ports(const char* address, uint32_t* ports_bits, uint32_t timeout_seconds) {
  ZKTR_ENTRY("net_app_n::probe_server_ports");
  if (!address || !ports_bits) return false;
  const uint32_t asked = *ports_bits;
  *ports_bits = 0;
  uint16_t ldap = 389, ldaps = 636;
  plat::domain_config_s config;
  if (plat::get_domain_config(&config))
    for (const auto& dc : config.dcs)
      if (dc.address == address || dc.name == address) {
        ldap = dc.ldap_port;
        ldaps = dc.ssl_port;
        break;
      }
  const struct {
    uint16_t port;
    uint32_t mask;
  } table[] = {{135, 6}, {139, 1}, {ldap, 8}, {445, 1}, {ldaps, 8}};
  in_addr a4{};
  if (::inet_pton(AF_INET, address, &a4) != 1) return false;
  std::vector<check_item_s> items;
  std::vector<uint32_t> masks;
  for (const auto& t : table) {
    if (!(t.mask & asked) || t.port == 0) continue;
    items.push_back({address, t.port});
    masks.push_back(t.mask & asked);
  }
  if (items.empty()) return true;
  std::vector<bool> alive;
  check_server_c::is_ports_alive(items, &alive, timeout_seconds);
  for (size_t i = 0; i < items.size(); ++i)
    if (alive[i]) *ports_bits |= masks[i];
  return true;
}
