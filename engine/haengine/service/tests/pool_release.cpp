// What a test starts ends with the test: first the listening side (its managers
// and flags), then what its scenarios started.
#include "service/rep_conn_man.h"
#include "test_process.h"

[[maybe_unused]] static const bool listening_side_released = ha_test::release_after_each_test(
    "the listening side", [] {
      rep_conn_man_n::release();
      return true;
    });

#include "scenario_state_release.h"
