// One attribute of one entry of a test's private directory, read with
// ldapsearch as an outside client sees it: its values one a line, empty when
// the entry or the attribute is missing. The DN is the test's own (it goes
// into a shell command between single quotes).
#pragma once
#include <cstdio>
#include <string>

namespace ha_test {

inline std::string slapd_attribute(int port, const std::string& dn, const char* name) {
  const std::string cmd = "ldapsearch -x -LLL -o ldif-wrap=no -H ldap://127.0.0.1:" + std::to_string(port) + " -b '" +
                          dn + "' -s base " + name + " 2>&1 | sed -n 's/^" + name + ": //p'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace ha_test
