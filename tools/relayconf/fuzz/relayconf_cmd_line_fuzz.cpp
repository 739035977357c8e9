// A line typed at the tool's shell or read from a batch file: parsed as the
// shell parses it, every value converted, and the line shown as the history
// shows it: a good line leaves no bad word, a shown line is the line with at
// most one value masked.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "relayconf/cmd_parser.h"
#include "relayconf/relayconf_shell.h"
#include "utl/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\0'));
  cmd_parser_c p;
  p.reader().set_text(line.c_str(), line.size());
  std::string bad;
  const bool ok = p.parse(bad);
  if (ok && !bad.empty()) std::abort();
  if (ok) {
    for (char letter : p.flag_letters()) {
      utl_stream_c s;
      int32_t i = 0;
      uint16_t u = 0;
      bool b = false;
      double d = 0;
      for (bool first = true; p.get_string(s, letter, first); first = false) {
        p.get_int(i, letter, true);
        p.get_ushort(u, letter, true);
        p.get_bool(b, letter, true);
        p.get_double(d, letter, true);
      }
    }
    for (const cmd_val_c* v = p.first_value(0); v; v = p.next_value(0)) {
      int8_t c = 0;
      v->get_char(c);
    }
  }
  const std::string shown = relayconf_n::mask_password(line);
  if (shown.size() > line.size() + 6) std::abort();
  return 0;
}
