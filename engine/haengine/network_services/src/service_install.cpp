#include "network_services/service_install.h"

#include <algorithm>
#include <vector>

#include "platform/scm.h"
#include "tlog/zktr.h"

namespace scm = plat::scm;

service_install_c::service_install_c(const char* service_name) : _name(service_name ? service_name : "") {}

int service_install_c::_change_dependence_on_me(const char* dependent, bool restore) {
  ZKTR_ENTRY("service_install_c::_change_dependence_on_me");
  if (!dependent || !*dependent || _name.empty()) return 0;
  scm::service_config_s config;
  if (!scm::query_service_config(dependent, &config)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to read the configuration of \"%s\".\n", dependent);
    return 0;
  }
  std::vector<std::string> deps = config.dependencies;
  const auto it = std::find(deps.begin(), deps.end(), _name);
  if (!restore) {
    if (it == deps.end()) return 0;
    const size_t at = static_cast<size_t>(it - deps.begin());
    deps.erase(it);
    if (!scm::change_service_dependencies(dependent, deps)) return 0;
    _removed_at = at;
  } else {
    if (it != deps.end()) return 0;
    deps.insert(deps.begin() + static_cast<std::ptrdiff_t>(std::min(_removed_at, deps.size())), _name);
    if (!scm::change_service_dependencies(dependent, deps)) return 0;
    _removed_at = std::string::npos;
  }
  ZKTR_PRINT(TR_DEBUG, "%s \"%s\" %s the dependencies of \"%s\".\n", restore ? "Put" : "Took", _name.c_str(),
             restore ? "back into" : "out of", dependent);
  return 1;
}
