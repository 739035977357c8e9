// The activity log the daemon reads back at its start, after whatever stop:
// any bytes give entries that are whole lines of the log, never a name with
// a NUL or past the log's end, and each written back reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vazed/activity_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto entries = vazed::parse_activity(text);
  std::string again;
  size_t names = 0;
  for (const auto& [group, files] : entries)
    for (const std::string& f : files) {
      if (f.empty() || f.find('\0') != std::string::npos) std::abort();
      names += f.size();
      again += vazed::activity_line(group, f);
    }
  if (names > size) std::abort();
  if (vazed::parse_activity(again) != entries) std::abort();
  return 0;
}
