// The host's names as the domain configuration gives them.
#pragma once
#include "platform/accounts.h"

class utl_stream_c;

class net_info_c {
 public:
  // Replaces name's text with the computer's name in that format (NetBIOS
  // name, DNS host name, DNS domain, ...) and returns true. False when the
  // host cannot give it (name unchanged) or it cannot be converted (name emptied).
  static bool get_computer_name(plat::computer_name_format_t format, utl_stream_c& name);
};
