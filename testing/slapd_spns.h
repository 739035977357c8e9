// The "servicePrincipalName" values of a computer account under
// "CN=Computers,DC=corp,DC=example" of a test's private directory, read with
// ldapsearch as an outside client sees them: sorted and joined by ",", empty
// when there are none.
#pragma once
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace ha_test {

inline std::string slapd_computer_spns(int port, const std::string& cn) {
  std::string found;
  run_output({"/usr/bin/ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H",
              "ldap://127.0.0.1:" + std::to_string(port), "-b", "CN=" + cn + ",CN=Computers,DC=corp,DC=example", "-s",
              "base", "servicePrincipalName"},
             &found);
  const std::string prefix = "servicePrincipalName: ";
  std::vector<std::string> values;
  std::istringstream lines(found);
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) values.push_back(line.substr(prefix.size()));
  std::sort(values.begin(), values.end());
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

}  // namespace ha_test
