// Any bytes as the kit tools' script: a script that reads names only known
// tools and keeps its bounds; any bytes as an argument survive the call log.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "winpe/kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, winpe::tool_script_s> scripts;
  std::string why;
  if (winpe::parse_tools_cfg(text, &scripts, &why)) {
    for (const auto& [tool, s] : scripts) {
      if (!winpe::is_tool_name(tool)) std::abort();
      if (s.sleep_ms > winpe::max_sleep_ms || s.stdout_lines.size() > winpe::max_output_lines) std::abort();
    }
  } else if (why.empty() || !scripts.empty()) {
    std::abort();
  }
  const winpe::tool_call_t call{"dism.exe", text, ""};
  winpe::tool_call_t back;
  const std::string line = winpe::argv_log_line(call);
  if (line.find('\n') != std::string::npos || !winpe::parse_argv_log_line(line, &back) || back != call) std::abort();
  return 0;
}
