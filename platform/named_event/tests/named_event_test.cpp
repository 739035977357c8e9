#include "named_event/named_event.h"

#include <sys/wait.h>
#include <unistd.h>

#include "host_root_fixture.h"

class named_event_test : public host_root_fixture {};

TEST_F(named_event_test, manual_reset_stays_set_until_reset) {
  plat::named_event_c ev;
  ASSERT_TRUE(ev.open("Global\\VazeGeneralEventInQueue"));
  EXPECT_EQ(ev.wait(0), plat::WAIT_TIMEOUT);
  ASSERT_TRUE(ev.set());
  EXPECT_EQ(ev.wait(0), plat::WAIT_OBJECT_0);
  EXPECT_EQ(ev.wait(0), plat::WAIT_OBJECT_0);  // a wait does not consume it
  ASSERT_TRUE(ev.reset());
  EXPECT_FALSE(ev.is_set());
}

TEST_F(named_event_test, global_and_local_prefix_name_one_event) {
  plat::named_event_c a, b;
  ASSERT_TRUE(a.open("Global\\E1"));
  ASSERT_TRUE(b.open("Local\\E1"));
  a.set();
  EXPECT_TRUE(b.is_set());
}

TEST_F(named_event_test, other_process_wakes_waiter) {
  plat::named_event_c ev;
  ASSERT_TRUE(ev.open("Global\\E2"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    plat::named_event_c other;
    _exit(other.open("Global\\E2") && other.set() ? 0 : 1);
  }
  EXPECT_EQ(ev.wait(10000), plat::WAIT_OBJECT_0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(named_event_test, bad_names_are_refused) {
  plat::named_event_c ev;
  for (const char* name : {"", "Global\\", "a/b", "..", "Global\\x\\y"}) EXPECT_FALSE(ev.open(name)) << name;
}

TEST_F(named_event_test, hosts_with_other_roots_share_nothing) {
  plat::named_event_c a;
  ASSERT_TRUE(a.open("Global\\E3"));
  a.set();
  const std::string other = _root + "/other";
  plat::set_host_root(other);
  plat::named_event_c b;
  ASSERT_TRUE(b.open("Global\\E3"));
  EXPECT_FALSE(b.is_set());
  plat::set_host_root(_root);
}
