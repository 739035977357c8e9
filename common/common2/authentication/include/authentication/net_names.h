// The host's names as the domain configuration gives them.
#pragma once
#include "platform/accounts.h"

class utl_stream_c;

// The static name look-ups of the host network information (net_info_c,
// network_services/net_info.h), here so that every floor reaches them.
class net_names_c {
 public:
  // Replaces name's text with the computer's name in that format (NetBIOS
  // name, DNS host name, DNS domain, ...) and returns true. False when the
  // host cannot give it (name unchanged) or it cannot be converted (name emptied).
  static bool get_computer_name(plat::computer_name_format_t format, utl_stream_c& name);
  // The host name under which address is served: this host has no failover
  // cluster, so the DNS host name whatever the address.
  static bool get_host_name(const char* address, utl_stream_c& name);
};
