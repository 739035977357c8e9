// ha_cloud_account, the user's way to add an account to an engine's file: the
// keys checked with the (simulated) endpoint first, the secret taken from the
// standard input, the file 0600 with every value protected; keys the endpoint
// refuses, or no secret at all, leave the file as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "ec2/cloud_account.h"
#include "ec2_fixture.h"
#include "engine_process.h"
#include "platform/host_root.h"
#include "text_files.h"

namespace {

struct run_s {
  int status = -1;
  std::string output;
};

run_s add_account(const std::string& dir, const std::string& id, const std::string& key, const std::string& stdin_text) {
  ha_test::launch_s l;
  l.program = HA_CLOUD_ACCOUNT_PATH;
  l.args = {dir, id, "us-east-1", key};
  l.root = plat::host_root();
  l.stdin_text = stdin_text;
  ha_test::process_c p = ha_test::spawn(l);
  const int raw = p.wait(std::chrono::seconds(30));
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, p.output()};
}

}  // namespace

TEST(Ec2AccountTool, AddsTheCheckedAccountWithItsSecretFromTheInputOnly) {
  ha_test::ec2_fixture_c::options_s o;
  o.model = "<model><security_group id=\"sg-1\" name=\"default\" owner=\"111\"/></model>\n";
  ha_test::ec2_fixture_c ec2(o);
  ASSERT_NE(ec2.port, 0);
  const std::string dir = plat::host_path("config_tool");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/cloud_config.xml";
  std::ofstream(file) << ec2.cloud_config();
  const std::string key = ha_test::ec2_access_key, secret = ha_test::ec2_secret_key;

  const run_s added = add_account(dir, "acct-t", key, secret + "\n");
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_NE(added.output.find("The cloud account acct-t (us-east-1) is in "), std::string::npos) << added.output;
  // Checked with the endpoint under those keys.
  EXPECT_NE(ec2.requests().find("DescribeSecurityGroups Version=2016-11-15 signature held"), std::string::npos)
      << ec2.requests();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string kept = ha_test::read_text(file);
  EXPECT_EQ(kept.find(secret), std::string::npos) << kept;
  EXPECT_EQ(kept.find(key), std::string::npos) << kept;
  EXPECT_NE(kept.find("ownerid=\"111\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("ec2_api url=\"127.0.0.1:" + std::to_string(ec2.port)), std::string::npos) << kept;
  cloud_account_mng_c m;
  ASSERT_TRUE(m.load_cloud_config(dir));
  cloud_account_s a;
  ASSERT_TRUE(m.get_account({"AmazonEC2", "acct-t"}, &a));
  EXPECT_EQ(a.info.get_credential("access_key_id"), key);
  EXPECT_EQ(a.info.get_credential("private_access_key"), secret);
  EXPECT_EQ(a.info.region_name, "us-east-1");

  // Refused, each leaving the file as it was: keys the endpoint does not
  // know, an account of that id already there, no secret on the input.
  const struct {
    const char* name;
    std::string id, key, input;
    int status;
    const char* said;
  } refused[] = {
      {"a wrong secret", "acct-w", key, "not-the-secret\n", 1, "the account acct-w was not added: "},
      {"the id again", "ACCT-T", key, secret + "\n", 1, "the account ACCT-T was not added: "},
      {"no input", "acct-n", key, "", 2, "no secret access key on the standard input"},
  };
  for (const auto& r : refused) {
    const run_s run = add_account(dir, r.id, r.key, r.input);
    EXPECT_EQ(run.status, r.status) << r.name << "\n" << run.output;
    EXPECT_NE(run.output.find(r.said), std::string::npos) << r.name << "\n" << run.output;
    EXPECT_EQ(ha_test::read_text(file), kept) << r.name;
  }
  EXPECT_NE(ec2.requests().find("signature refused"), std::string::npos) << ec2.requests();
}

// A line longer than any key is refused as soon as it is longer: the rest of
// it is never read (nor held in memory), however much the input brings.
TEST(Ec2AccountTool, StopsReadingALineLongerThanAnyKey) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pair[1], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string program = HA_CLOUD_ACCOUNT_PATH, a1 = "dir", a2 = "acct", a3 = "us-east-1", a4 = "key";
  char* argv[] = {program.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pair[1]);
  // 64 MiB without a line end; the tool's end stops the writing.
  const std::string chunk(65536, 'k');
  uint64_t sent = 0;
  while (sent < (uint64_t{64} << 20)) {
    const ssize_t n = ::send(pair[0], chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += uint64_t(n);
  }
  ::close(pair[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_LT(sent, uint64_t{4} << 20);
}
