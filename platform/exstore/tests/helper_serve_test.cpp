// The helper's start: it takes over the running mutex that a killed helper
// abandoned, and tells it runs only once it holds it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "exstore/helper.h"
#include "host_root_fixture.h"
#include "named_event/named_mutex.h"

class helper_serve : public host_root_fixture {};

TEST_F(helper_serve, takes_over_the_mutex_a_killed_helper_abandoned) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    plat::named_mutex_c m;
    ::_exit(m.open(exstore::helper::running_mutex_name) && m.wait(0) == plat::WAIT_OBJECT_0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::atomic<bool> stop{false};
  bool told = false;
  EXPECT_TRUE(exstore::helper::serve(_root + "/tmp", stop, [&] {
    plat::named_mutex_c probe;
    told = probe.open_existing(exstore::helper::running_mutex_name);
    stop = true;
  }));
  EXPECT_TRUE(told);
}
