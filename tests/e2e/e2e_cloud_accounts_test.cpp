// A management user adds a cloud account to a real engine the way the
// management side does: by sending it the merged accounts ("CloudConfig") on
// a logged-on connection. The engine keeps the account in its own accounts
// file, secrets protected, and reads it back after a restart; a file it
// cannot read changes nothing. (Without a logon nothing is taken at all:
// e2e_admission.FileBytesBeforeALogonLeaveNoFile.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ec2/cloud_account.h"
#include "engine_tree.h"
#include "management_logon.h"
#include "platform/host_root.h"
#include "test_kdc.h"
#include "test_process.h"
#include "ticket_logon.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/serial_data.h"
#include "utl/xml_tree.h"

// Engine processes and transport clients of the test's own.
HA_TEST_OWN_PROCESS(e2e_cloud_accounts);

namespace {

constexpr const char16_t* pw16 = u"Cloud-Pass-Word-31";
constexpr const char* pw = "Cloud-Pass-Word-31";

ha_test::engine_kind_s cloud_kind() {
  ha_test::engine_kind_s k;
  k.program = HAENGINE_PATH;
  k.name = "haengine";
  k.messages = PROJECT_MESS_TXT;
  k.settings = "ConfigDir = \"C:/cfg\"\nEnableMasterAuth = False\n";
  k.volumes = "C: = drives/C\n";
  return k;
}

class e2e_cloud_accounts : public ha_test::engine_tree_fixture {
 protected:
  e2e_cloud_accounts() : engine_tree_fixture(cloud_kind()) {}
  void SetUp() override {
    engine_tree_fixture::SetUp();
    ASSERT_TRUE(kdc.start("HA.TEST"));
    ASSERT_TRUE(kdc.add_user("alice", pw));
    host = _root + "/h";
    port = ha_test::free_port();
    seed(host, port);
    plat::set_host_root(host);
    spn = ha_test::logon_host(kdc, "NODE1", port, u"alice", pw16);
    plat::set_host_root(_root);
    ASSERT_FALSE(HasFailure());
  }
  void TearDown() override {
    if (engine.running()) engine.kill();
    engine_tree_fixture::TearDown();
  }
  void start_engine() {
    engine = start(host, port, {"KRB5CCNAME=FILE:" + kdc.dir() + "/NODE1.ccache"});
    ASSERT_TRUE(engine.ready()) << engine.failure();
  }
  // The accounts file as the management side sends it; its secrets protected
  // with the deployment's key, as the engines of the deployment share it.
  static std::string accounts_file(const std::string& id, const std::string& key, const std::string& secret) {
    std::string k, s;
    EXPECT_TRUE(cloud_value_n::protect(key, false, &k));
    EXPECT_TRUE(cloud_value_n::protect(secret, false, &s));
    return "<?xml version=\"1.0\"?>\n<zk_cloud>\n <cloud_account provider=\"AmazonEC2\" id=\"" + id +
           "\">\n  <credential version=\"1.1\" access_key_id=\"" + k + "\" private_access_key=\"" + s +
           "\"/>\n  <region region_name=\"us-east-1\"/>\n  <web_proxy enabled=\"False\"/>\n </cloud_account>\n"
           "</zk_cloud>\n";
  }
  // Sends text as a "CloudConfig" file on a logged-on management connection; the reply's Result.
  bool send_accounts(const std::string& text) {
    z_sender_c sender(9, z_connect_data_c::prod_management, 0);
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_management;
    EXPECT_EQ(sender.connect(0x7F000001, port, cd, nullptr, nullptr, true, false), zknet_ok);
    EXPECT_EQ(ha_test::ticket_logon(sender, kdc, "alice", pw, spn), 3);
    const std::string path = _root + "/accounts.xml";
    ha_test::write_text(path, text);
    z_file_c file(zft_cloud_config, path.c_str(), 'R', 1);
    z_data_c reply;
    EXPECT_EQ(sender.send_file_sync(file, &reply), zknet_ok);
    bool result = false;
    EXPECT_TRUE(reply.get_generic_value("Result", result));
    sender.duplex()->disconnect();
    return result;
  }
  std::string stored_file() const { return config_dir(host, port) + "/cloud_config.xml"; }
  // The stored account's secret, read back as the engine reads it; empty when none.
  std::string stored_secret(const std::string& id) const {
    xml_tree_c tree;
    if (!tree.load(stored_file().c_str()) || !tree.root()) return {};
    for (xml_item_c* a = tree.root()->first_child_item(); a; a = a->next_sibling_item()) {
      const char* account = a->attribute_text("id");
      if (!a->name_equals("cloud_account") || !account || id != account) continue;
      xml_item_c* c = a->child_named("credential");
      const char* stored = c ? c->attribute_text("private_access_key") : nullptr;
      std::string secret;
      if (stored && cloud_value_n::unprotect(stored, false, &secret)) return secret;
    }
    return {};
  }

  test_kdc_c kdc;
  std::string host, spn;
  uint16_t port = 0;
  ha_test::process_c engine;
};

}  // namespace

TEST_F(e2e_cloud_accounts, AnAccountSentByTheManagementIsKeptProtectedAndSurvivesARestart) {
  ASSERT_NO_FATAL_FAILURE(start_engine());
  EXPECT_TRUE(send_accounts(accounts_file("123456789012", "AKIDEXAMPLE", "wJalrXUtnFEMI-secret")));
  const std::string stored = ha_test::read_text(stored_file());
  EXPECT_NE(stored.find("id=\"123456789012\""), std::string::npos) << stored;
  // Neither key stands in clear in the engine's file, which only its owner reads.
  EXPECT_EQ(stored.find("wJalrXUtnFEMI-secret"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("AKIDEXAMPLE"), std::string::npos) << stored;
  struct stat st{};
  ASSERT_EQ(::stat(stored_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stored_secret("123456789012"), "wJalrXUtnFEMI-secret");

  // What the engine cannot read changes nothing it keeps.
  const struct {
    const char* label;
    std::string text;
  } unreadable[] = {{"not XML", "<zk_cloud><cloud_account"},
                    {"another root", "<?xml version=\"1.0\"?>\n<other/>\n"}};
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.label);
    send_accounts(c.text);
    EXPECT_EQ(stored_secret("123456789012"), "wJalrXUtnFEMI-secret");
  }

  // A changed secret for the same account replaces the stored one; a restart reads it back.
  EXPECT_TRUE(send_accounts(accounts_file("123456789012", "AKIDEXAMPLE", "second-secret")));
  EXPECT_EQ(stored_secret("123456789012"), "second-secret");
  EXPECT_EQ(engine.stop(), 0) << engine.output();
  ASSERT_NO_FATAL_FAILURE(start_engine());
  EXPECT_EQ(stored_secret("123456789012"), "second-secret");
  EXPECT_NE(ha_test::read_text(stored_file()).find("id=\"123456789012\""), std::string::npos);
  EXPECT_EQ(engine.stop(), 0) << engine.output();
}
