// Where a component's progress and error messages for one scenario go: to
// the management services at the addresses listed (answered, when given, on
// the connection that asked), else to this engine's own notifier under the
// scenario and host named.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "haengine_notifier/notifier.h"

class z_receiver_c;

struct notify_agent_s {
  uint32_t scenario_id = 0;
  int64_t host_index = 1;
  std::string host_name;
  // Each: IPv4 address (first octet in the high byte), port, local flag.
  std::vector<notifier_c::host_ip_s> addresses;
  z_receiver_c* sender = nullptr;  // not owned
};
