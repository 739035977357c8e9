// The NAT settings tool's commands over the settings file beside the
// program, the hidden proxy password, and the program's one-shot mode.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine_process.h"
#include "relayconf/relayconf_shell.h"
#include "service/settings_mng.h"
#include "shell_fixture.h"
#include "test_process.h"
#include "utl/config.h"

// The settings file lies beside the program: each test moves the program's directory.
HA_TEST_OWN_PROCESS(relayconf_shell);

namespace {

using host_list = std::vector<std::pair<std::string, uint32_t>>;

class relayconf_shell : public shell_fixture {
 protected:
  std::string settings() const { return _root + "/settings/nat_setting.xml"; }
  static host_list hosts() {
    nat_mng_c nat;
    host_list out;
    if (nat.load())
      for (const auto& h : nat.hosts.hosts) out.emplace_back(h->ip, h->port);
    return out;
  }
  std::string tool(const std::string& lines) {
    relayconf_shell_c shell;
    return run(shell, lines);
  }
  // The program itself on this root: its exit code and what it wrote.
  std::pair<int, std::string> program(const std::vector<std::string>& args) {
    ha_test::launch_s l;
    l.program = RELAYCONF_PATH;
    l.args = args;
    l.root = _root;
    ha_test::process_c p = ha_test::spawn(l);
    const int status = p.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1000, p.output()};
  }
};

}  // namespace

TEST_F(relayconf_shell, AddHostTakesItsValuesByFlagOrPlace) {
  const std::pair<const char*, host_list> rows[] = {
      {"nat.addhost 10.0.0.5 25001", {{"10.0.0.5", 25001}}},
      {"nat.addhost -s 10.0.0.5 -p 25001", {{"10.0.0.5", 25001}}},
      {"nat.addhost -s 10.0.0.5 25001", {{"10.0.0.5", 25000}}},  // both values are -s's
      {"nat.addhost 10.0.0.5", {{"10.0.0.5", 25000}}},
      {"NAT.ADDHOST 10.0.0.5 7", {{"10.0.0.5", 7}}},
  };
  for (const auto& [line, want] : rows) {
    SCOPED_TRACE(line);
    ::unlink(settings().c_str());
    const std::string out = tool(std::string(line) + "\n");
    EXPECT_TRUE(has(out, "Set NAT host information successfully!\n")) << out;
    EXPECT_EQ(hosts(), want);
  }
}

TEST_F(relayconf_shell, AnAddressNeedsAFirstNumberFrom1To255) {
  for (const char* ip : {"0.1.2.3", "300.1.2.3", "abc", "1.2.3"}) {
    SCOPED_TRACE(ip);
    const std::string out = tool(std::string("nat.addhost ") + ip + " 25001\n");
    // No newline of its own: the shell's line end follows at once.
    EXPECT_TRUE(has(out, "Please input valid IP address\n" + std::string("2 > "))) << out;
    EXPECT_FALSE(exists(settings()));
  }
}

TEST_F(relayconf_shell, ListRemoveHostAndRemoveProxy) {
  const std::string out = tool(
      "nat.addhost 10.0.0.5 25001\nnat.addhost 10.0.0.5 25002\nnat.addhost 10.0.0.6\nnat.setproxy -s px -p 3128 -u me -w pw\n"
      "NAT.LIST\nnat.removehost 10.0.0.5\nnat.removehost 10.0.0.9\nnat.removehost\nnat.removeproxy\nnat.list\n");
  EXPECT_TRUE(has(out, "The proxy server information:\n\nServer\t\tpx\nPort\t\t3128\nUser\t\tme\nPassword\t\t******\n"
                       "\nThe NAT hosts information:\n\n10.0.0.5:25001\n10.0.0.5:25002\n10.0.0.6:25000\n"))
      << out;
  EXPECT_TRUE(has(out, "NAT host 10.0.0.5 been removed successfully.\n")) << out;
  EXPECT_TRUE(has(out, "Can't find the NAT host:10.0.0.9\n")) << out;
  EXPECT_TRUE(has(out, "Please input the host ip.\n")) << out;
  EXPECT_TRUE(has(out, "Remove the proxy server information successfully.\n")) << out;
  EXPECT_TRUE(has(out, "The proxy server information:\n\n\nThe NAT hosts information:\n\n10.0.0.5:25002\n10.0.0.6:25000\n"))
      << out;
  EXPECT_EQ(hosts(), (host_list{{"10.0.0.5", 25002}, {"10.0.0.6", 25000}}));
  ::unlink(settings().c_str());
  EXPECT_TRUE(has(tool("nat.list\n"), "Can't list the current settings, please set firstly!\n"));
}

TEST_F(relayconf_shell, TheProxyPasswordIsShownAndStoredNowhereInClear) {
  const std::string out = tool("nat.setproxy s 8080 u secret-pw\nh\n!nat\nsummary\nr 1\nnat.setproxy -h\n");
  EXPECT_FALSE(has(out, "secret-pw")) << out;
  EXPECT_TRUE(has(out, "nat.setproxy s 8080 u ******")) << out;
  EXPECT_TRUE(has(out, "nat.setproxy <http server> <port> <user name> <password> -- The Password will be encrypted\n"))
      << out;
  EXPECT_FALSE(has(ha_test::read_text(settings()), "secret-pw"));
  nat_mng_c nat;
  ASSERT_TRUE(nat.load());
  EXPECT_EQ(nat.proxy.server, "s");
  EXPECT_EQ(nat.proxy.port, 8080u);
  EXPECT_EQ(nat.proxy.user, "u");
  EXPECT_EQ(nat.proxy.password, "secret-pw");  // "r 1" repeated the line as typed
  const std::pair<const char*, const char*> masks[] = {
      {"nat.setproxy s 8080 u pw", "nat.setproxy s 8080 u ******"},
      {"nat.setproxy -w pw s 8080", "nat.setproxy -w ****** s 8080"},
      {"nat.setproxy -s s 8080 u pw", "nat.setproxy -s s 8080 u pw"},  // the rest are -s's: no password
      {"nat.setproxy s 8080 u \"a b\"", "nat.setproxy s 8080 u ******"},
      {"nat.list", "nat.list"},
  };
  for (const auto& [line, shown] : masks) EXPECT_EQ(relayconf_n::mask_password(line), shown);
}

TEST_F(relayconf_shell, TheOneShotModeAddsOneHostWithPort24000) {
  auto [rc, out] = program({"-l", "-i", "10.0.0.7"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(has(out, "Set NAT host information successfully!\n")) << out;
  EXPECT_EQ(hosts(), (host_list{{"10.0.0.7", 24000}}));
  std::tie(rc, out) = program({"-l", "-i", "10.0.0.8", "-p", "24001"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(hosts(), (host_list{{"10.0.0.7", 24000}, {"10.0.0.8", 24001}}));
  const std::string before = ha_test::read_text(settings());
  std::tie(rc, out) = program({"-l"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(ha_test::read_text(settings()), before);
  std::tie(rc, out) = program({"-l", "-i", "abc"});
  EXPECT_EQ(rc, 255) << out;  // -1
  EXPECT_TRUE(has(out, "Invalid NAT host IP address\n")) << out;
  EXPECT_EQ(ha_test::read_text(settings()), before);
}

TEST_F(relayconf_shell, AOneShotSaveThatFailsIsAFailedExit) {
  ha_test::write_text(_root + "/settings", "a file where the folder goes\n");
  auto [rc, out] = program({"-l", "-i", "10.0.0.7"});
  EXPECT_EQ(rc, 255) << out;
  EXPECT_TRUE(has(out, "Set NAT host information failed!\n")) << out;
}

TEST_F(relayconf_shell, AnApplyNoEngineTakesIsAFalseResult) {
  ha_test::write_text(_root + "/local_addresses.cfg", "127.0.0.1\n");
  const uint16_t nobody = ha_test::free_port();
  ha_test::write_text(_root + "/haengine.cfg", "Port = " + std::to_string(nobody) + "\n");
  cfg_file_c cfg;  // as the program reads it beside itself
  ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  relayconf_shell_c shell;
  run(shell, "nat.apply\n");
  ASSERT_EQ(shell.results().size(), 1u);
  EXPECT_EQ(shell.results()[0].status, shell_c::st_false);
}
