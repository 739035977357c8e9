// Scheduled replication of a scenario, as the scenario object calls it. No
// host has it yet: the program's provider gives none and a Run asking for it
// is refused.
#pragma once
#include <cstdint>

class scheduled_replication_c {
 public:
  virtual ~scheduled_replication_c() = default;
  // Starts a pass of scheduled replication now (its snapshot dispatcher).
  virtual void wake_up(int32_t reason, bool flag) = 0;
};
