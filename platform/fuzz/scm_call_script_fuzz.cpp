// The stand-in service manager's "services/script" is written by tests and
// rewritten on every counted-down call: any text reads as lines, and what is
// read writes back alike.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/scm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = plat::scm::parse_call_script(text);
  const std::string once = plat::scm::format_call_script(lines);
  const auto again = plat::scm::parse_call_script(once);
  if (again.size() != lines.size() || plat::scm::format_call_script(again) != once) std::abort();
  return 0;
}
