// The reminder points of "BMRRebootNotifySchedule": each line of the input is
// one value of the key. Any values give a list that ends with its one 0 and
// holds only points that the value reader accepted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/rep_bmr_monitor.h"
#include "utl/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  size_t from = 0;
  while (from <= text.size() && values.size() < 256) {
    const size_t end = text.find('\n', from);
    values.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  cfg_file_c cfg;
  for (const std::string& v : values) cfg.add_value("BMRRebootNotifySchedule", v.c_str());
  // What the file holds, after its expansion of references.
  size_t accepted = 0;
  if (cfg_value_c* stored = cfg_find_value("BMRRebootNotifySchedule", nullptr)) {
    for (const std::string& v : stored->strings()) {
      uint32_t minutes = 0;
      if (rep_bmr_monitor_c::parse_point(v.c_str(), &minutes)) ++accepted;
    }
  }
  const std::vector<uint32_t> points = rep_bmr_monitor_c::reminder_list(24);
  if (points.size() != accepted + 1 || points.back() != 0) std::abort();
  return 0;
}
