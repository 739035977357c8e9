// The host's names (net_names.h) and the domain's side of the port probe.
#pragma once
#include <cstdint>
#include <vector>

#include "authentication/net_names.h"
#include "net_app/net_app.h"
#include "platform/accounts.h"

// The domain's side of the port probe (net_app_n, net_app/net_app.h, has the rest).
namespace net_app_n {
// Port-set bits of the probe: 135 (6), 139 (1), 389 (8), 445 (1), 636 (8).
// The LDAP ports (8) come from the domain configuration's first domain
// controller with that address (default 389 and 636).
// Tries a TCP connection to each port of the asked bits, one wait of timeout
// seconds (at least 1) for all; ports_bits receives the asked bits of the
// ports that answered. False when the probe itself failed.
bool probe_server_ports(const char* address, uint32_t* ports_bits, uint32_t timeout_seconds);
}  // namespace net_app_n
