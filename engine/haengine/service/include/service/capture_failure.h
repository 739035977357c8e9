// Why change capture could not take a scenario, told as the user can act on
// it: the capture daemon does not answer, a root directory's drive has no
// volume name in the host's volume table, or the spool (where the daemon
// writes its journals) lies on no volume the daemon covers. Looked at after
// the capture refused the scenario; the first cause found is the answer.
//
//   capture_failure_s why = capture_failure_n::cause({"C:/data"}, "C:/spool");
//   notify(why.id, why.params);
#pragma once
#include <string>
#include <vector>

struct capture_failure_s {
  std::string id;  // the message; "CR00018" when none of the causes holds
  std::vector<std::string> params;
};

namespace capture_failure_n {

// roots: the scenario's root directories on this host, spool: its spool
// directory (engine paths, or a host path for a spool off the drives).
capture_failure_s cause(const std::vector<std::string>& roots, const std::string& spool);

}  // namespace capture_failure_n
