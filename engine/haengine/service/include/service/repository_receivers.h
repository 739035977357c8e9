// The connection manager's way to the running scenario repository: scenario
// connections ("Prod" 1 and 7) get their scenario's receiver, and run-time
// property changes (103, 104) arriving on a management connection reach the
// scenario they name.
#pragma once
#include "service/rep_conn_man.h"

namespace repository_receivers_n {
// Lives as long as the process; asks the environment for its repository at
// each call, so it never outlives the repository it forwards to, and is not
// available while there is none.
rep_conn_man_n::scenario_receivers_c& instance();
}  // namespace repository_receivers_n
