#include "platform/net_use.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace {

class NetUse : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/net_use_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
    std::filesystem::create_directories(_dir + "/unc/srv/logs/old");
    std::filesystem::create_directories(_dir + "/unc/srv/open");
    ASSERT_TRUE(plat::net_use_add_credentials("\\\\srv\\logs", "backup", "s3cret"));
  }
  void TearDown() override {
    plat::set_host_root("");
    std::filesystem::remove_all(_dir);
  }
  std::string _dir;
};

TEST_F(NetUse, ConnectAnswersAndTheShareReachableOnlyAfter) {
  struct stat st {};
  ASSERT_EQ(::stat((_dir + "/unc/srv/logs.cred").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string cred;
  std::getline(std::ifstream(_dir + "/unc/srv/logs.cred"), cred);
  EXPECT_EQ(cred.find("s3cret"), std::string::npos);

  std::string host;
  EXPECT_FALSE(plat::net_use_host_path("\\\\srv\\logs\\old", &host));
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
  struct row_s {
    const char* remote;
    const char* user;
    const char* password;
    uint32_t answer;
  } rows[] = {
      {"\\\\srv\\logs", "", "", plat::ERROR_ACCESS_DENIED},
      {"\\\\srv\\logs", "backup", "wrong", plat::ERROR_LOGON_FAILURE},
      {"\\\\srv\\logs", "other", "s3cret", plat::ERROR_LOGON_FAILURE},
      {"\\\\srv\\none", "backup", "s3cret", plat::ERROR_BAD_NET_NAME},
      {"\\\\srv\\..", "backup", "s3cret", plat::ERROR_BAD_NET_NAME},
      {"\\\\srv\\open\\", "", "", 0},
      {"\\\\SRV\\Logs\\", "BACKUP", "s3cret", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.remote + std::string(" ") + r.user);
    EXPECT_EQ(plat::net_use_add(r.remote, r.user, r.password), r.answer);
  }
  ASSERT_TRUE(plat::net_use_host_path("\\\\srv\\logs\\old", &host));
  EXPECT_EQ(host, _dir + "/unc/srv/logs/old");
  EXPECT_EQ(plat::net_use_cancel("\\\\srv\\logs"), 0u);
  EXPECT_NE(plat::net_use_cancel("\\\\srv\\logs"), 0u);
  EXPECT_FALSE(plat::net_use_host_path("\\\\srv\\logs\\old", &host));
}

TEST_F(NetUse, PathsAreResolvedBeneathTheShareOnly) {
  std::string host;
  for (const char* bad : {"\\\\srv\\open\\..\\logs", "\\\\srv\\open\\a\\\\b", "\\\\srv\\open\\a/b", "\\\\srv",
                          "\\\\srv\\open\\.", "\\\\srv\\open\\c:x", "\\srv\\open"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(plat::net_use_host_path(bad, &host));
  }
  ASSERT_TRUE(plat::net_use_host_path("\\\\srv\\open\\a\\b", &host));
  EXPECT_EQ(host, _dir + "/unc/srv/open/a/b");
}

// One enumeration call: the shares in name order, as many as their entries fit.
TEST_F(NetUse, SharesInNameOrderAsManyAsOneCallsBufferHolds) {
  std::filesystem::create_directories(_dir + "/unc/srv/archive");
  std::vector<std::string> names;
  ASSERT_EQ(plat::net_use_enum_shares("\\\\srv\\", &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"archive", "logs", "open"}));
  const size_t two = plat::net_resource_bytes(std::string("\\\\srv\\archive").size()) +
                     plat::net_resource_bytes(std::string("\\\\srv\\logs").size());
  EXPECT_EQ(plat::net_resource_bytes(13), 48u + 28u + 52u);
  const std::pair<size_t, std::vector<std::string>> rows[] = {
      {two, {"archive", "logs"}}, {two - 1, {"archive"}}, {two + 100000, {"archive", "logs", "open"}}};
  for (const auto& [bytes, want] : rows) {
    ASSERT_EQ(plat::net_use_enum_shares("\\\\srv", &names, bytes), 0u) << bytes;
    EXPECT_EQ(names, want) << bytes;
  }
  EXPECT_EQ(plat::net_use_enum_shares("\\\\srv", &names, 100), plat::ERROR_MORE_DATA);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(plat::net_use_enum_shares("\\\\nobody", &names), 53u);
}

// Another host's shares: below the root the remote-hosts table gives for its
// name, credentials and all; this host's own folder of that name is not used.
TEST_F(NetUse, AnotherHostsSharesLieBelowItsOwnRoot) {
  const std::string peer = _dir + "/peer_root";
  std::filesystem::create_directories(peer + "/unc/peer/data/sub");
  std::filesystem::create_directories(_dir + "/unc/peer/stale");
  std::ofstream(_dir + "/remote_hosts.cfg") << "PEER " << peer << "\n";
  std::vector<std::string> names;
  ASSERT_EQ(plat::net_use_enum_shares("\\\\peer", &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"data"}));
  std::string host;
  ASSERT_TRUE(plat::net_use_host_path("\\\\PEER\\data\\sub", &host));
  EXPECT_EQ(host, peer + "/unc/peer/data/sub");
  EXPECT_FALSE(plat::net_use_host_path("\\\\peer\\stale", &host));
  // Its credentials file is the peer's: the share asks for them.
  ASSERT_TRUE(plat::net_use_add_credentials("\\\\peer\\data", "op", "pw1"));
  EXPECT_TRUE(std::filesystem::exists(peer + "/unc/peer/data.cred"));
  EXPECT_FALSE(plat::net_use_host_path("\\\\peer\\data\\sub", &host));
  EXPECT_EQ(plat::net_use_add("\\\\peer\\data", "op", "wrong"), 1326u);
  ASSERT_EQ(plat::net_use_add("\\\\peer\\data", "op", "pw1"), 0u);
  EXPECT_TRUE(plat::net_use_host_path("\\\\peer\\data\\sub", &host));
  EXPECT_EQ(plat::net_use_enum_shares("\\\\other", &names), 53u);
}

}  // namespace
