// One installed service's configuration as the switch-over moves change it:
// whether another service needs it (its dependencies, platform/scm).
//
//   service_install_c dhcp("Dhcp");
//   const int changed = dhcp._change_dependence_on_me("WinHttpAutoProxySvc", false);
//   ... stop "Dhcp", rename ...
//   if (changed) dhcp._change_dependence_on_me("WinHttpAutoProxySvc", true);
#pragma once
#include <cstddef>
#include <string>

class service_install_c {
 public:
  explicit service_install_c(const char* service_name);

  // Removes (restore false) this service from the dependencies of `dependent`,
  // or puts it back where it stood (restore true; at the end when this object
  // removed nothing). Nonzero when the dependent's configuration changed; 0
  // when there was nothing to change or the change failed (last error set).
  int _change_dependence_on_me(const char* dependent, bool restore);

 private:
  std::string _name;
  size_t _removed_at = std::string::npos;
};
