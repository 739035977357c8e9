// Puts the engine of this process in disk run mode (the registry stand-in's
// "Run_Mode" 1), as a disk-mode installation has it. The mode is read once, as
// a setting of the configuration: each test reads it anew (utl/config.h).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "utl/program_dirs.h"
#include "utl/registry.h"

namespace ha_test {

inline void set_disk_run_mode() {
  ASSERT_EQ(registry_key_c::create_key(utl_n::run_mode_key, 3, true), 0u);
  registry_key_c key(utl_n::run_mode_key, 3);
  ASSERT_EQ(key.set_value("Run_Mode", uint32_t(1)), 0u);
}

}  // namespace ha_test
