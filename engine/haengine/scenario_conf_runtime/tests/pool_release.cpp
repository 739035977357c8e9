// What a test's scenarios start ends with the test.
#include "scenario_state_release.h"
