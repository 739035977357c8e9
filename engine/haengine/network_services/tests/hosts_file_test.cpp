#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host_root_fixture.h"
#include "network_services/ns_chat.h"

namespace {

const char* const original = "# the host's own\n127.0.0.1 localhost\n10.0.0.9  node1.ha.test node1alias\n"
                             "#10.0.0.8 hidden1\n10.0.0.7 other # hidden2\n";

class hosts_file : public host_root_fixture {
 protected:
  static constexpr const char* rel = "Windows/system32/drivers/etc/hosts";
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("Windows/system32/drivers/etc"));
    put(rel, original);
  }
};

TEST_F(hosts_file, names_found_by_full_name_or_first_label) {
  const struct {
    const char* name;
    bool found;
  } cases[] = {{"node1.ha.test", true}, {"NODE1.other.test", false}, {"node1alias.ha.test", true},
               {"OTHER", true},         {"hidden1", false},          {"hidden2", false},
               {"node1", false},        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ns_chat_c::find_host_name_in_hosts_file(c.name), c.found) << c.name;
  EXPECT_TRUE(ns_chat_c::_hosts_text_lists("10.0.0.1\tnode2\r\n", "node2.ha.test"));
}

TEST_F(hosts_file, replace_twice_and_restore_gives_the_original) {
  ASSERT_TRUE(ns_chat_c::update_hosts_file("node2.ha.test", "10.0.0.2"));
  EXPECT_EQ(content(rel), "127.0.0.1 localhost\n10.0.0.2 node2.ha.test\n");
  EXPECT_EQ(content(std::string(rel) + "_zk"), original);
  ASSERT_TRUE(ns_chat_c::update_hosts_file("node3.ha.test", "10.0.0.3"));
  EXPECT_EQ(content(rel), "127.0.0.1 localhost\n10.0.0.3 node3.ha.test\n");
  // The second replacement keeps the one copy of the original.
  EXPECT_EQ(content(std::string(rel) + "_zk"), original);
  ASSERT_TRUE(ns_chat_c::restore_hosts_file());
  EXPECT_EQ(content(rel), original);
  EXPECT_FALSE(exists(host(std::string(rel) + "_zk")));
  // Restoring without a backup leaves the file and succeeds.
  ASSERT_TRUE(ns_chat_c::restore_hosts_file());
  EXPECT_EQ(content(rel), original);
  // Nothing but an address and a name goes into the new file.
  EXPECT_FALSE(ns_chat_c::update_hosts_file("node2\n10.6.6.6 evil", "10.0.0.2"));
  EXPECT_FALSE(ns_chat_c::update_hosts_file("node2", "10.0.0.2 evil"));
  EXPECT_EQ(content(rel), original);
}

TEST_F(hosts_file, a_path_outside_the_host_root_is_refused) {
  plat::make_dirs("/tmp");
  std::ofstream(_root + "/volumes.cfg") << "C: = /tmp\n";
  EXPECT_FALSE(ns_chat_c::update_hosts_file("node2", "10.0.0.2"));
  EXPECT_FALSE(ns_chat_c::find_host_name_in_hosts_file("localhost"));
}

// A child replaces and restores without end and is killed at some moment: the
// file is the old one or the new one, whole.
TEST_F(hosts_file, a_kill_in_the_middle_of_a_replace_leaves_one_file_whole) {
  const std::string replaced = "127.0.0.1 localhost\n10.0.0.2 node2.ha.test\n";
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        ns_chat_c::update_hosts_file("node2.ha.test", "10.0.0.2");
        ns_chat_c::restore_hosts_file();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + 373 * (round % 7)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string now = content(rel);
    ASSERT_TRUE(now == original || now == replaced) << "round " << round << ": " << now;
    ASSERT_TRUE(ns_chat_c::restore_hosts_file());
    EXPECT_EQ(content(rel), original);
  }
}

}  // namespace
