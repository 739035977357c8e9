// A "Notification" command's data or a "Report" file's data as another host sends
// it: read into each message kind, written back and read again; then filed as a
// received notification (for a scenario this notifier has no entry for).
#include <cstdint>
#include <string>

#include "haengine_notifier/notifier.h"
#include "transport/z_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  z_data_c in;
  if (!in.load_from_str(text.c_str())) return 0;
  notif_message_c n;
  group_message_c g;
  report_message_c r;
  n.from_z(in);
  g.from_z(in);
  r.from_z(in);
  std::string readable;
  n.to_string(readable);
  r.to_string(readable);
  z_data_c out;
  g.to_z(out);
  group_message_c again;
  again.from_z(out);
  if (again.message() != g.message() || again.scen_group_id() != g.scen_group_id()) __builtin_trap();
  // One notifier for the whole run: its workers live as long as the process.
  static notifier_c* filing = new notifier_c(3600, 10);
  filing->notify(in, 12);
  return 0;
}
