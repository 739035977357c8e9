// The Oracle instance the start after a fail-over runs oradim for, from any
// tree and any SID: the first line is the SID, the rest the tree. A SID and
// home that pass the checks are a plain name and a drive path without "..",
// so nothing of them but a name and a directory reaches the command line.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <strings.h>
#include <string>

#include "application_services/db_service_mng.h"
#include "scenario_conf/db_conf.h"
#include "utl/stream.h"

namespace {

bool ora_fo_fuzz_plain(const std::string& sid) {
  if (sid.empty()) return false;
  for (unsigned char c : sid)
    if (!std::isalnum(c) && c != '_' && c != '$' && c != '#') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line = input.find('\n');
  if (line == std::string::npos || line > 256) return 0;
  const std::string sid = input.substr(0, line);
  utl_stream_c text;
  text << input.substr(line + 1).c_str();
  db_conf_c tree;
  if (!tree.load_from_text(text)) return 0;
  std::string home;
  const bool found = db_service_mng_c::_find_oracle_instance(&tree, sid.c_str(), home);
  if (!found && !home.empty()) std::abort();
  if (!db_service_mng_c::_oradim_args_ok(sid, home)) return 0;
  if (!ora_fo_fuzz_plain(sid) || home.find("..") != std::string::npos || home.size() < 3 || home[1] != ':')
    std::abort();
  return 0;
}
