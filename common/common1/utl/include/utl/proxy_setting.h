// An HTTP proxy an outgoing engine connection goes through: what a scenario
// describes and what the transport tunnels through, so the configuration
// needs no transport for it.
#pragma once
#include <cstdint>
#include <string>

struct zknet_proxy_setting_s {
  std::string host;  // dotted IPv4 or a host name
  uint16_t port = 0;
  std::string user;  // empty: no authentication
  std::string password;
};
