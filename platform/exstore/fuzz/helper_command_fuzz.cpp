// The helper's command file (exstore/helper.h): any text reads or is refused;
// what reads holds no control character and names the servers its request needs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exstore/helper.h"

namespace {
bool helper_fuzz_plain(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace exstore::helper;
  command_s cmd;
  std::string why;
  if (!parse_command(std::string_view(reinterpret_cast<const char*>(data), size), &cmd, &why)) {
    if (why.empty()) std::abort();
    return 0;
  }
  for (const std::string* s : {&cmd.file, &cmd.source, &cmd.target, &cmd.group, &cmd.source_name,
                               &cmd.target_name, &cmd.foreign_fqn})
    if (!helper_fuzz_plain(*s) || s->size() > size) std::abort();
  if (cmd.verb != verb_e::mount && cmd.verb != verb_e::mount_status && cmd.source.empty()) std::abort();
  return 0;
}
