// A kept message's line as a keeper hands it back: read as a plain and as a group
// message, written again and read back to the same fields.
#include <cstdint>
#include <string>

#include "haengine_notifier/notif_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  notif_message_c n;
  n.from_str(line);
  group_message_c g;
  g.from_str(line);
  std::string written;
  g.to_str(written, false, 0);
  group_message_c again;
  again.from_str(written);
  // The line's own end is dropped on reading; a message holding a line end of its own stays as it was.
  if (again.scen_group_id() != g.scen_group_id() || again.sequential_id() != g.sequential_id()) __builtin_trap();
  return 0;
}
