#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/malloc_arenas.h"

namespace {

TEST(malloc_setup, TheEngineFixesArenasAndThresholdsTheEnvironmentLeavesOpen) {
  struct case_s {
    std::map<std::string, std::string> env;
    int arenas, threshold;  // what the engine sets; 0: left alone
  } cases[] = {
      {{}, 4, 128 << 10},
      {{{"MALLOC_ARENA_MAX", "1"}}, 0, 128 << 10},
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}}, 0, 128 << 10},
      // One threshold set by hand leaves the other to glibc too.
      {{{"MALLOC_TRIM_THRESHOLD_", "65536"}}, 4, 0},
      {{{"MALLOC_MMAP_THRESHOLD_", "65536"}}, 4, 0},
      {{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536:glibc.malloc.arena_max=8"}}, 0, 0},
      {{{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"}}, 4, 128 << 10},
  };
  for (const case_s& c : cases) {
    const plat::malloc_setup_s s = plat::malloc_setup_for([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    const std::string where = c.env.empty() ? "(empty)" : c.env.begin()->first + "=" + c.env.begin()->second;
    EXPECT_EQ(s.arenas, c.arenas) << where;
    EXPECT_EQ(s.trim_threshold, c.threshold) << where;
    EXPECT_EQ(s.mmap_threshold, c.threshold) << where;
  }
}

}  // namespace
