// Lines a script printed through the output reader, loud and quiet: one
// message at most per line, a quiet run never says more than a loud one, and
// every message is one of the reader's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "storage_utilities/ip_man.h"

namespace {

size_t read_lines(const std::string& text, bool quiet, std::set<std::string>* ids) {
  ptr_list_ct<utl_stream_c> lines;
  size_t at = 0, count = 0;
  while (at <= text.size() && count < 256) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    lines.append(new utl_stream_c(line.c_str(), line.size()));
    ++count;
    at = end + 1;
  }
  ptr_list_ct<message_c> messages;
  ip_man_c()._process_script_output("fuzz.vbs", lines, messages, quiet);
  const size_t n = static_cast<size_t>(messages.num());
  for (message_c* m = messages.first(); m; m = messages.next()) ids->insert(m->id());
  messages.remove_all();
  lines.remove_all();
  if (n > count) abort();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::set<std::string> loud_ids, quiet_ids;
  const size_t loud = read_lines(text, false, &loud_ids);
  const size_t quiet = read_lines(text, true, &quiet_ids);
  if (quiet > loud) abort();
  static const std::set<std::string> known = {"ER00422", "ER00426", "ER00427", "ER00428", "IR00425"};
  for (const auto& id : loud_ids)
    if (!known.count(id)) abort();
  for (const auto& id : quiet_ids)
    if (id != "ER00422" && id != "IR00425") abort();
  return 0;
}
