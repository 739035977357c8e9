#include "platform/ping.h"
#include "platform/engine_version.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "remove_tree.h"

namespace {

class StatedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ping_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
  }
  void TearDown() override {
    plat::set_host_root("");
    ha_test::remove_tree(_dir);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(_dir + "/" + name) << text; }
  static uint32_t address(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
  }
  std::string _dir;
};

}  // namespace

// Stated round trips are handed out in turn, the last one again; "lost" is a
// request without reply; a request count goes on to the first reply.
TEST_F(StatedHost, StatedRoundTripsComeInTurnAndTheLastRepeats) {
  write(plat::ping_file_name, "127.0.0.1 = 10, lost, 40\n# a comment\n10.1.2.3 = lost\nbad line\n10.9.9.9 = 5, x\n");
  plat::ping_c ping;
  std::vector<long> seen;
  for (int i = 0; i < 5; ++i) {
    uint32_t rtt = 0;
    seen.push_back(ping.is_ip_alive(address("127.0.0.1"), 1, &rtt) ? static_cast<long>(rtt) : -1);
  }
  EXPECT_EQ(seen, (std::vector<long>{10, -1, 40, 40, 40}));
  plat::ping_c again;  // a new object starts at the beginning
  uint32_t rtt = 0;
  EXPECT_TRUE(again.is_ip_alive(address("127.0.0.1"), 1, &rtt));
  EXPECT_EQ(rtt, 10u);
  EXPECT_TRUE(again.is_ip_alive(address("127.0.0.1"), 2, &rtt));  // lost, then 40
  EXPECT_EQ(rtt, 40u);
  EXPECT_FALSE(again.is_ip_alive(address("10.1.2.3"), 3, &rtt));
}

// A cancel descriptor that turns readable ends the requests as lost: a silent
// one while it waits for its reply, and the following ones (stated or real)
// before they leave.
TEST_F(StatedHost, ACancelledPingEndsAsLost) {
  write(plat::ping_file_name, "127.0.0.1 = silent, 10\n");
  const int cancel = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(cancel, 0);
  plat::ping_c ping(cancel);
  bool alive = true;
  std::thread pinging([&] {
    uint32_t rtt = 0;
    alive = ping.is_ip_alive(address("127.0.0.1"), 2, &rtt);  // uncancelled: silence, then 10
  });
  const uint64_t one = 1;
  ASSERT_EQ(::write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  pinging.join();
  EXPECT_FALSE(alive);
  uint32_t rtt = 0;
  EXPECT_FALSE(ping.is_ip_alive(address("127.0.0.2"), 1, &rtt));
  ::close(cancel);
}

// An address not stated is really pinged: without the right to ICMP datagram
// sockets (an empty ping_group_range) root still pings through a raw socket;
// another user's answer depends on the system's rights, but the call returns.
TEST_F(StatedHost, AnAddressNotStatedIsReallyPinged) {
  write(plat::ping_file_name, "10.9.9.9 = 5, x\n");  // unreadable list: not stated
  plat::ping_c ping;
  uint32_t rtt = 12345;
  const bool alive = ping.is_ip_alive(address("127.0.0.1"), 1, &rtt);
  if (::geteuid() == 0) {
    EXPECT_TRUE(alive);
  }
  if (alive) {
    EXPECT_LT(rtt, plat::ping_c::reply_wait_ms);
  }
}

// The announced version: the host's file when it reads as a version, else the built-in one.
TEST_F(StatedHost, TheAnnouncedEngineVersionComesFromTheHostOrTheProgram) {
  EXPECT_EQ(plat::engine_version(), "16.5.7.4795");
  EXPECT_EQ(plat::engine_version_packed(), 0x4051D2BBu);
  write(plat::engine_version_file_name, "16.5.6.120\n");
  EXPECT_EQ(plat::engine_version(), "16.5.6.120");
  EXPECT_EQ(plat::engine_version_packed(), (16u << 26) | (5u << 20) | (6u << 14) | 120u);
  write(plat::engine_version_file_name, "sixteen\n");
  EXPECT_EQ(plat::engine_version(), "16.5.7.4795");
}

TEST(EngineVersionText, OnlyDottedNumbersWithinTheirFieldsPack) {
  const std::pair<const char*, uint32_t> good[] = {
      {"16.5.7.4795", 0x4051D2BBu}, {"15", 15u << 26}, {"16.1.1", (16u << 26) | (1u << 20) | (1u << 14)},
      {"63.63.63.16383", 0xFFFFFFFFu}};
  for (auto& [text, packed] : good) {
    uint32_t v = 0;
    EXPECT_TRUE(plat::pack_engine_version(text, &v)) << text;
    EXPECT_EQ(v, packed) << text;
  }
  for (const char* bad : {"", "16.", ".5", "16..5", "64.0.0.0", "1.2.3.16384", "1.2.3.4.5", "a.b", "-1", "16.5 "})
    EXPECT_FALSE(plat::pack_engine_version(bad, nullptr)) << bad;
}
