// The tool beside a real running engine: it adds a NAT host and asks the
// engine to reload its settings (after the administrator's logon); the
// engine's NAT manager then dials the host. Without a logon, or with the
// engine stopped, the apply fails and says so (the command's false result is
// relayconf_shell_test's).
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "engine_tree.h"
#include "listening.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/sspi.h"
#include "test_kdc.h"
#include "test_process.h"
#include "transport/nat_manager.h"
#include "transport/z_connect_data.h"
#include "transport/z_connection_manager.h"
#include "wait_for.h"

// An engine process, a KDC and a listener of the test's own.
HA_TEST_OWN_PROCESS(relayconf_engine);

namespace {

constexpr uint32_t localhost = 0x7F000001;
constexpr const char* admin_password = "Nat-adm1n-pw";
constexpr const char16_t* admin_password16 = u"Nat-adm1n-pw";

// A NAT host: an engine reached only through the connections it accepts.
class nat_host_c : public z_connection_manager_c {
 public:
  nat_host_c() {
    ha_test::listening_c listening;
    _thread = std::thread([this, told = listening.callback()] { receiver_manager()->start_accept(0, told); });
    EXPECT_NE(listening.port(), 0);
  }
  ~nat_host_c() override {
    receiver_manager()->_interrupt();
    _thread.join();
    receiver_manager()->wait_for_handshakes();
  }
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c& cd, bool* start) override {
    if (cd.prod != z_connect_data_c::prod_nat) return nullptr;
    return nat.on_new_connection(cd, start);
  }
  uint16_t port() { return receiver_manager()->port(); }
  bool engine_connected(uint16_t engine_port) { return nat.if_use_nat_connection(localhost, engine_port); }

  nat_manager_c nat;

 private:
  std::thread _thread;
};

ha_test::engine_kind_s engine_kind() {
  ha_test::engine_kind_s k;
  k.program = HAENGINE_PATH;
  k.name = "haengine";
  k.messages = PROJECT_MESS_TXT;
  k.settings = "ConfigDir = \"C:/cfg\"\nSpoolDirectory = \"C:/spool\"\n";
  return k;
}

class relayconf_engine : public ha_test::engine_tree_fixture {
 protected:
  relayconf_engine() : engine_tree_fixture(engine_kind()) {}
  void SetUp() override {
    engine_tree_fixture::SetUp();
    root = _root + "/host";
    port = ha_test::free_port();
    // The tool reads the engine's port beside itself, as the engine does.
    seed(root, port, "Port = " + std::to_string(port) + "\n");
    ha_test::write_text(root + "/local_addresses.cfg", "127.0.0.1\n");
    ASSERT_NO_FATAL_FAILURE(enable_logon());
  }
  void TearDown() override {
    if (engine.running()) engine.kill();
    kdc.stop();
    engine_tree_fixture::TearDown();
  }
  // The administrator: a local user of the engine's users group with a
  // ticket for the engine's service name.
  void enable_logon() {
    ASSERT_TRUE(kdc.start("NAT.TEST"));
    ASSERT_TRUE(kdc.add_user("nat-admin", admin_password));
    const std::string own = plat::host_root();
    plat::set_host_root(root);
    const uint32_t user = plat::net_user_add(nullptr, u"nat-admin", admin_password16, plat::UF_NORMAL_ACCOUNT);
    const uint32_t group = plat::net_local_group_add(nullptr, u"Keldrane TDX Users");
    const uint32_t member = plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"nat-admin"});
    const std::string spn = plat::engine_spn(port), key_table = plat::engine_key_table_path();
    plat::set_host_root(own);
    ASSERT_EQ(user, 0u);
    ASSERT_EQ(group, 0u);
    ASSERT_EQ(member, 0u);
    ASSERT_TRUE(kdc.add_service(spn, key_table)) << spn;
    ccache = "FILE:" + kdc.dir() + "/nat-admin.ccache";
    ASSERT_TRUE(kdc.kinit("nat-admin", admin_password, ccache));
  }
  // The tool's shell over the lines, in the engine's program directory; what
  // it wrote this time.
  std::string tool(const std::string& lines, const std::string& ticket) {
    ha_test::launch_s l;
    l.program = RELAYCONF_PATH;
    l.root = root;
    l.env = {"KRB5CCNAME=" + ticket};
    l.stdin_text = lines;
    l.append_output = true;  // the engine writes there too
    const size_t before = ha_test::read_text(root + "/child_out.txt").size();
    ha_test::process_c p = ha_test::spawn(l);
    EXPECT_EQ(ha_test::exit_code(p.wait()), 0);
    return p.output().substr(before);
  }
  std::string trace() const {
    std::string all;
    if (DIR* d = ::opendir((root + "/log").c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') all += ha_test::read_text(root + "/log/" + e->d_name);
      ::closedir(d);
    }
    return all;
  }

  std::string root, ccache;
  uint16_t port = 0;
  test_kdc_c kdc;
  ha_test::process_c engine;
};

}  // namespace

TEST_F(relayconf_engine, TheEngineReloadsWhatTheToolWroteAndDialsTheNewHost) {
  nat_host_c host;
  engine = start(root, port);
  ASSERT_TRUE(engine.ready()) << engine.failure();
  const std::string host_text = "127.0.0.1:" + std::to_string(host.port());

  // Written, but the apply without a ticket is refused at the logon.
  std::string out = tool("nat.addhost 127.0.0.1 " + std::to_string(host.port()) + "\nnat.apply\n",
                         "FILE:" + kdc.dir() + "/nobody.ccache");
  EXPECT_NE(out.find("Set NAT host information successfully!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Apply the settings failed!\n"), std::string::npos) << out;
  EXPECT_FALSE(host.engine_connected(port));

  out = tool("nat.apply\n", ccache);
  EXPECT_NE(out.find("Apply the settings successfully!\n"), std::string::npos) << out << trace();
  ASSERT_TRUE(ha_test::wait_for([&] { return host.engine_connected(port); })) << trace();
  EXPECT_NE(trace().find("Update NAT config, add NAT host " + host_text + "."), std::string::npos) << trace();

  EXPECT_EQ(engine.stop(), 0) << engine.output();
  out = tool("nat.apply\n", ccache);
  EXPECT_NE(out.find("Apply the settings failed!\n"), std::string::npos) << out;
}
