// The DNS side of the network services: what the engine asks of the host's
// DNS server. The record updates are ns_chat_c (ns_chat.h); the zone
// utilities of the switch-over's redirection (their generated scripts) are
// later work: until then the zone and alias queries below fail, traced.
//
//   if (dns_utils_c::is_dns_server_running()) ...   // this host serves DNS
#pragma once
#include <string>
#include <vector>

class dns_utils_c {
 public:
  // True when the DNS server starts automatically here (the domain
  // configuration's "dns_server", platform/accounts.h).
  static bool is_dns_server_running();
  // The zone's directory integration and aging on server: false (traced)
  // while the zone scripts are not built.
  static bool get_dns_info(const char* work_dir, const char* server, const char* zone, bool use_wmi,
                           bool* ds_integrated, bool* aging);
  // The CNAMEs on server that point at host, appended to out: false (traced,
  // nothing appended) while the alias scripts are not built.
  static bool _get_cname_from_wmi(const char* work_dir, const char* server, const char* host,
                                  std::vector<std::string>* out);
};
