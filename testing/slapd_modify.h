// Changes to a test's private directory made with ldapmodify as an outside client
// makes them, bound as the root DN: the LDIF ("changetype: modify" records) from a
// file of the test's temporary folder. With keep_going (-c) a record that fails does
// not stop the ones after it. Whether ldapmodify ended with 0.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "run_program.h"
#include "slapd_fixture.h"

namespace ha_test {

inline bool slapd_modify(const slapd_server_c& dir, const std::string& ldif, bool keep_going = false) {
  const std::string file =
      (std::filesystem::temp_directory_path() / ("slapd_modify." + std::to_string(::getpid()) + ".ldif")).string();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << ldif;
  std::vector<std::string> argv{"/usr/bin/ldapmodify"};
  if (keep_going) argv.push_back("-c");
  argv.insert(argv.end(), {"-x", "-H", "ldap://127.0.0.1:" + std::to_string(dir.port()), "-D", dir.root_dn(), "-w",
                           dir.password(), "-f", file});
  const bool ok = run_program(argv);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return ok;
}

}  // namespace ha_test
