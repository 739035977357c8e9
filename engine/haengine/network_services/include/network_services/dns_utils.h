// The DNS side of the network services: what the engine asks of the host's
// DNS server. The record updates are ns_chat_c (ns_chat.h); the zone
// utilities of the switch-over's redirection are later work and come here.
//
//   if (dns_utils_c::is_dns_server_running()) ...   // this host serves DNS
#pragma once

class dns_utils_c {
 public:
  // True when the DNS server starts automatically here (the domain
  // configuration's "dns_server", platform/accounts.h).
  static bool is_dns_server_running();
};
