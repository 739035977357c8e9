// The "servicePrincipalName" values of a computer account under
// "CN=Computers,DC=corp,DC=example" of a test's private directory, read with
// ldapsearch as an outside client sees them: sorted and joined by ",", empty
// when there are none.
#pragma once
#include <cstdio>
#include <string>

namespace ha_test {

inline std::string slapd_computer_spns(int port, const std::string& cn) {
  const std::string cmd = "ldapsearch -x -LLL -o ldif-wrap=no -H ldap://127.0.0.1:" + std::to_string(port) +
                          " -b CN=" + cn +
                          ",CN=Computers,DC=corp,DC=example -s base servicePrincipalName 2>&1 | "
                          "grep ^servicePrincipalName: | sed 's/^servicePrincipalName: //' | sort | paste -s -d,";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace ha_test
