// One attribute of one entry of a test's private directory, read with
// ldapsearch as an outside client sees it: its values one a line, empty when
// the entry or the attribute is missing.
#pragma once
#include <sstream>
#include <string>

#include "run_program.h"

namespace ha_test {

inline std::string slapd_attribute(int port, const std::string& dn, const char* name) {
  std::string found;
  run_output({"/usr/bin/ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H",
              "ldap://127.0.0.1:" + std::to_string(port), "-b", dn, "-s", "base", name},
             &found);
  const std::string prefix = std::string(name) + ": ";
  std::istringstream lines(found);
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) out += line.substr(prefix.size()) + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace ha_test
