#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "platform/open_file_limit.h"

namespace {

class open_file_limit_test : public host_root_fixture {};

TEST_F(open_file_limit_test, TheHostMayOnlyLowerTheProcessLimit) {
  struct rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const uint64_t soft = rl.rlim_cur == RLIM_INFINITY ? UINT32_MAX : rl.rlim_cur;
  EXPECT_EQ(plat::open_file_limit(), soft);
  struct case_s {
    const char* text;
    uint64_t expected;
  } cases[] = {
      {"limit = 64\n", 64},
      {"# a comment\n  limit=100 # why\n", 100},
      {"limit = 0\n", soft},
      {"other = 5\n", soft},
      {"limit = 99999999999\n", soft},
      {"limit = many\n", soft},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(_root + "/open_files.cfg") << c.text;
    EXPECT_EQ(plat::open_file_limit(), c.expected);
  }
}

}  // namespace
