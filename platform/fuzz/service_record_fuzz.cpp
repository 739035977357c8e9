// The stand-in service manager's records ("services/<name>.svc") are left by
// tests, by hand and by a crash mid-write: any text must read as a record, and
// what is read must write back alike.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/scm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const plat::scm::service_record_s r = plat::scm::parse_service_record(text);
  if (r.status.current_state == 0) std::abort();
  const std::string once = plat::scm::format_service_record(r);
  const std::string twice = plat::scm::format_service_record(plat::scm::parse_service_record(once));
  if (plat::scm::format_service_record(plat::scm::parse_service_record(twice)) != twice) std::abort();
  // The command line of a real process splits into no more words than it has characters.
  if (plat::scm::split_command_line(r.config.command_line).size() > r.config.command_line.size()) std::abort();
  return 0;
}
