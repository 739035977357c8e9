#include "named_event/named_event.h"

#include "named_event/named_mutex.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host_root_fixture.h"
#include "wait_for.h"

class named_event_test : public host_root_fixture {
 protected:
  // A child that opens name and waits on it for good; returns once the child sleeps in the kernel.
  pid_t waiting_child(const char* name) {
    const pid_t child = ::fork();
    if (child == 0) {
      plat::named_event_c ev;
      _exit(ev.open(name) ? static_cast<int>(ev.wait(plat::INFINITE_WAIT)) : 1);
    }
    // The futex system call (202 on x86-64) is the one it sleeps in.
    const bool sleeps = ha_test::wait_for([&] {
      std::ifstream in("/proc/" + std::to_string(child) + "/syscall");
      long nr = -1;
      return in >> nr && nr == 202;
    });
    EXPECT_TRUE(sleeps);
    return child;
  }
  // Runs f in a child; false when it did not end with 0 within the limit.
  static bool in_child_within(const std::function<bool()>& f, std::chrono::seconds limit) {
    const pid_t child = ::fork();
    if (child == 0) _exit(f() ? 0 : 1);
    int status = -1;
    const bool ended = ha_test::wait_for([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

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

// A waiter killed while it sleeps leaves nothing held: the next set returns at
// once and wakes the other waiters, and the event keeps working.
TEST_F(named_event_test, a_waiter_killed_while_it_waits_leaves_the_event_working) {
  auto set_elsewhere = [] {
    plat::named_event_c ev;
    return ev.open("Global\\E4") && ev.set();
  };
  plat::named_event_c ev;
  ASSERT_TRUE(ev.open("Global\\E4"));
  const pid_t dead = waiting_child("Global\\E4");
  ::kill(dead, SIGKILL);
  ::waitpid(dead, nullptr, 0);
  // Two rounds: the second set meets what the dead waiter left of the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(ev.reset());
    const pid_t alive = waiting_child("Global\\E4");
    EXPECT_TRUE(in_child_within(set_elsewhere, std::chrono::seconds(10)));
    int status = -1;
    const bool woke = ha_test::wait_for([&] { return ::waitpid(alive, &status, WNOHANG) == alive; });
    if (!woke) {
      ::kill(alive, SIGKILL);
      ::waitpid(alive, &status, 0);
    }
    EXPECT_TRUE(woke && WIFEXITED(status) && WEXITSTATUS(status) == int(plat::WAIT_OBJECT_0));
  }
  EXPECT_TRUE(ev.reset());
  EXPECT_EQ(ev.wait(0), plat::WAIT_TIMEOUT);
}

// A state file of another form (cut short, or an older build's larger page) is
// replaced by a fresh event, not refused for good.
TEST_F(named_event_test, a_state_file_of_another_form_is_replaced) {
  for (const std::string& bytes : {std::string("VE"), std::string(96, '\x01')}) {
    const std::string path = plat::named_event_c::state_file("Global\\E5");
    plat::make_dirs(_root + "/named_events");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    plat::named_event_c a, b;
    ASSERT_TRUE(a.open("Global\\E5")) << bytes.size();
    ASSERT_TRUE(b.open("Global\\E5"));
    EXPECT_FALSE(b.is_set());
    a.set();
    EXPECT_EQ(b.wait(1000), plat::WAIT_OBJECT_0);
  }
}

// An auto-reset event releases one wait per set, whoever opened it later
// gets the creator's kind, and a waiter in another process takes it.
TEST_F(named_event_test, auto_reset_releases_one_wait_per_set) {
  plat::named_event_c a, b;
  ASSERT_TRUE(a.open("Global\\A1", plat::event_reset_e::automatic));
  ASSERT_TRUE(b.open("Global\\A1"));  // the kind stays the creator's
  EXPECT_EQ(b.kind(), plat::event_reset_e::automatic);
  ASSERT_TRUE(a.set());
  EXPECT_TRUE(b.is_set());
  EXPECT_EQ(b.wait(0), plat::WAIT_OBJECT_0);
  EXPECT_EQ(a.wait(0), plat::WAIT_TIMEOUT);  // consumed by the one wait
  const pid_t child = waiting_child("Global\\A1");
  a.set();
  int status = -1;
  const bool woke = ha_test::wait_for([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!woke) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(woke && WIFEXITED(status) && WEXITSTATUS(status) == int(plat::WAIT_OBJECT_0));
  EXPECT_FALSE(a.is_set());
}

// open_existing finds an event only while a handle of it is open somewhere:
// in this process, in another one, and not after the last one closed or its
// holder was killed.
TEST_F(named_event_test, open_existing_sees_only_events_with_an_open_handle) {
  plat::named_event_c probe;
  EXPECT_FALSE(probe.open_existing("Global\\X1"));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  {
    plat::named_event_c holder;
    ASSERT_TRUE(holder.open("Global\\X1", plat::event_reset_e::automatic));
    ASSERT_TRUE(probe.open_existing("Global\\X1"));
    EXPECT_EQ(probe.kind(), plat::event_reset_e::automatic);
    probe.close();
  }
  EXPECT_FALSE(probe.open_existing("Global\\X1"));  // the last handle closed
  const pid_t holder = waiting_child("Global\\X1");
  EXPECT_TRUE(probe.open_existing("Global\\X1"));
  probe.close();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_FALSE(probe.open_existing("Global\\X1"));
  EXPECT_FALSE(probe.open_existing("a/b"));
}

TEST_F(named_event_test, mutex_is_counted_per_owner_and_excludes_other_threads) {
  plat::named_mutex_c m, other;
  ASSERT_TRUE(m.open("Global\\M1"));
  ASSERT_TRUE(other.open("Local\\M1"));
  EXPECT_FALSE(m.release());  // not owned
  EXPECT_EQ(plat::last_error(), plat::ERROR_NOT_OWNER);
  ASSERT_EQ(m.wait(0), plat::WAIT_OBJECT_0);
  ASSERT_EQ(m.wait(0), plat::WAIT_OBJECT_0);  // the owner again: counted
  uint32_t elsewhere = 1;
  std::thread([&] { elsewhere = other.wait(50); }).join();
  EXPECT_EQ(elsewhere, plat::WAIT_TIMEOUT);
  EXPECT_TRUE(m.release());
  std::thread([&] { elsewhere = other.wait(0); }).join();
  EXPECT_EQ(elsewhere, plat::WAIT_TIMEOUT);  // still owned once
  EXPECT_TRUE(m.release());
  EXPECT_EQ(other.wait(0), plat::WAIT_OBJECT_0);
  EXPECT_TRUE(other.release());
  EXPECT_FALSE(m.open("Global\\"));
}

// Whether a mutex exists is whether a handle of it is open, owned or not.
TEST_F(named_event_test, mutex_open_existing_sees_only_mutexes_with_an_open_handle) {
  plat::named_mutex_c probe;
  EXPECT_FALSE(probe.open_existing("Global\\M3"));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  {
    plat::named_mutex_c holder;
    ASSERT_TRUE(holder.open("Global\\M3"));
    ASSERT_EQ(holder.wait(0), plat::WAIT_OBJECT_0);
    ASSERT_TRUE(probe.open_existing("Local\\M3"));
    probe.close();
  }  // closing releases what it owned
  EXPECT_FALSE(probe.open_existing("Global\\M3"));
  plat::named_mutex_c again;
  ASSERT_TRUE(again.open("Global\\M3"));
  EXPECT_EQ(again.wait(0), plat::WAIT_OBJECT_0);
  EXPECT_TRUE(again.release());
}

// An owner that dies abandons the mutex: the next wait takes it, reports it,
// and the mutex then works as before.
TEST_F(named_event_test, mutex_of_a_dead_owner_is_taken_as_abandoned) {
  plat::named_mutex_c m;
  ASSERT_TRUE(m.open("Global\\M2"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    plat::named_mutex_c owner;
    _exit(owner.open("Global\\M2") && owner.wait(0) == plat::WAIT_OBJECT_0 ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(m.wait(10000), plat::WAIT_ABANDONED);
  EXPECT_TRUE(m.release());
  EXPECT_EQ(m.wait(0), plat::WAIT_OBJECT_0);
  EXPECT_TRUE(m.release());
}

// On a test clock a wait ends when the clock is moved past it, or at once
// when a thread of this process sets the event; an auto-reset event is taken
// by the wait that returns it.
TEST_F(named_event_test, waits_on_the_installed_clock) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  plat::named_event_c ev, other;
  ASSERT_TRUE(ev.open("Global\\clocked", plat::event_reset_e::automatic));
  ASSERT_TRUE(other.open("Global\\clocked"));
  uint32_t first = 0;
  std::thread timed([&] { first = ev.wait_on_clock(5000); });
  ASSERT_TRUE(clock.await_waiting(1));
  clock.advance(4999);
  ASSERT_TRUE(clock.await_waiting(1));
  clock.advance(1);
  timed.join();
  EXPECT_EQ(first, plat::WAIT_TIMEOUT);

  uint32_t second = 0;
  std::thread set_meanwhile([&] { second = ev.wait_on_clock(plat::INFINITE_WAIT); });
  ASSERT_TRUE(clock.await_waiting(1));
  ASSERT_TRUE(other.set());
  set_meanwhile.join();
  EXPECT_EQ(second, plat::WAIT_OBJECT_0);
  EXPECT_FALSE(ev.is_set());
  ASSERT_TRUE(other.set());
  EXPECT_EQ(ev.wait_on_clock(5000), plat::WAIT_OBJECT_0);
  EXPECT_EQ(ev.wait_on_clock(0), plat::WAIT_TIMEOUT);
}
