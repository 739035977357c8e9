// The Reporting Services keys of a CRM tree: backed up through the provider
// into the key file beside the report server's configuration, and restored
// from it on another host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "application_db/rs_mng.h"
#include "cim/cim.h"
#include "host_root_fixture.h"
#include "platform/deploy_secret.h"
#include "remove_tree.h"
#include "report_server_fixture.h"
#include "scenario_conf/db_conf.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace {

const char* const rs_keys_password = "Key-Pass_7";

std::string rs_keys_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class rs_keys_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    instance = {"MSSQLSERVER", false, "http://srv/ReportServer", "SQL01", "ReportServer",
                "C:\\RS\\MSSQLSERVER\\Reporting Services\\RSReportServer.config", "", "", "", std::string("key\0A\x01", 6)};
    plat::make_dirs(_root + "/drives/C/RS/MSSQLSERVER/Reporting Services");
  }
  // This host's "RSKeyPassword" in its protected form.
  void configure_password(const std::string& plain) {
    unsigned char key[plat::protected_value_key_size];
    ASSERT_TRUE(plat::protected_value_first_key(key));
    utl_stream_c stored;
    ASSERT_TRUE(aes_encrypt_to_base64(plain.size(), plain.data(), stored, key));
    std::ofstream(_root + "/haengine.cfg") << "RSKeyPassword = \"" << stored.c_str() << "\"\n";
    cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(cfg->read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  }
  static void load(db_conf_c& tree, const std::string& items) {
    utl_stream_c t;
    t << ("<?xml version=\"1.0\"?><data type=\"db_root\" name=\"CRM\"><data type=\"crm_rs_instances\" name=\"RS\">" +
          items + "</data></data>")
             .c_str();
    ASSERT_TRUE(tree.load_from_text(t));
  }
  std::string key_file() const { return _root + "/drives/C/RS/MSSQLSERVER/Reporting Services/encrypt_key.config"; }
  std::string provider_key() const {
    return _root + ha_test::rs_fixture_base + "/rs_mssqlserver/v10/admin/keys/MSSQLSERVER.key";
  }

  ha_test::rs_fixture_instance_s instance;
  std::unique_ptr<cfg_file_c> cfg;
};

const char* const rs_keys_checked =
    "<data type=\"crm_rs_instance\" name=\"x\" rs_instance_name=\"mssqlserver\" using_local_db=\"0\"/>";

TEST(crm_key_file_path, lower_cased_beside_the_configuration) {
  struct row {
    const char* config;
    const char* key;
  };
  for (const row& r : std::vector<row>{
           {"C:\\Program Files\\MSRS10.X\\Reporting Services\\ReportServer\\RSReportServer.config",
            "c:\\program files\\msrs10.x\\reporting services\\reportserver\\encrypt_key.config"},
           {"D:\\rsreportserver.config\\rsreportserver.config", "d:\\encrypt_key.config\\rsreportserver.config"},
           {"C:\\RS\\Web.config", "c:\\rs\\web.config"},
           {"", ""}})
    EXPECT_EQ(crm_mng_c::key_file_path(r.config), r.key);
}

TEST_F(rs_keys_test, backup_then_restore_on_another_host) {
  ha_test::rs_fixture_write({instance});
  configure_password(rs_keys_password);
  db_conf_c tree;
  load(tree, rs_keys_checked);
  trace_capture_c trace;
  ASSERT_TRUE(crm_mng_c::backup_db_tree_srs_key_files(&tree)) << trace.text();
  const std::string exported = rs_keys_read(key_file());
  ASSERT_FALSE(exported.empty());
  struct stat st{};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second host shares the deployment's secret and receives the file.
  const std::string first = _root, second = _root + "/host2";
  plat::make_dirs(second + "/drives/C/RS/MSSQLSERVER/Reporting Services");
  plat::make_dirs(second + "/secrets");
  std::ofstream(second + "/secrets/deployment.key") << rs_keys_read(plat::deploy_secret_path());
  ::chmod((second + "/secrets/deployment.key").c_str(), 0600);
  plat::set_host_root(second);
  _root = second;
  std::ofstream(key_file(), std::ios::binary) << exported;
  ha_test::rs_fixture_instance_s other = instance;
  other.key.clear();
  ha_test::rs_fixture_write({other});
  cfg.reset();
  configure_password(rs_keys_password);
  ASSERT_TRUE(crm_mng_c::restore_db_tree_srs_key_files(&tree));
  EXPECT_EQ(rs_keys_read(provider_key()), instance.key);
  EXPECT_FALSE(trace.holds(rs_keys_password));

  // Another password is refused by the instance.
  cfg.reset();
  configure_password("other");
  trace_capture_c refused;
  EXPECT_FALSE(crm_mng_c::restore_db_tree_srs_key_files(&tree));
  EXPECT_TRUE(refused.holds("[RestoreEncryptionKey] return error: ")) << refused.text();
  EXPECT_TRUE(refused.holds("Failed to restore key file to reporting service: mssqlserver"));
  EXPECT_FALSE(refused.holds(rs_keys_password));
  plat::set_host_root(first);
  _root = first;
}

TEST_F(rs_keys_test, failures_leave_the_key_file) {
  ha_test::rs_fixture_write({instance});
  std::ofstream(key_file()) << "old";
  db_conf_c none, checked, unknown;
  load(none, "<data type=\"crm_rs_instance\" rs_instance_name=\"MSSQLSERVER\" checked=\"False\"/>");
  load(checked, rs_keys_checked);
  load(unknown, "<data type=\"crm_rs_instance\" rs_instance_name=\"NOPE\"/>");
  // Nothing checked: nothing to do, no password needed, no file touched.
  EXPECT_TRUE(crm_mng_c::backup_db_tree_srs_key_files(&none));
  EXPECT_TRUE(crm_mng_c::restore_db_tree_srs_key_files(&none));
  EXPECT_FALSE(crm_mng_c::backup_db_tree_srs_key_files(nullptr));
  // No password configured: refused, traced.
  {
    trace_capture_c trace;
    EXPECT_FALSE(crm_mng_c::backup_db_tree_srs_key_files(&checked));
    EXPECT_TRUE(trace.holds("RSKeyPassword is not set")) << trace.text();
  }
  configure_password(rs_keys_password);
  {
    trace_capture_c trace;
    EXPECT_FALSE(crm_mng_c::backup_db_tree_srs_key_files(&unknown));
    EXPECT_TRUE(trace.holds("Failed to backup key file from reporting service: NOPE")) << trace.text();
  }
  trace_capture_c trace;
  // A negative HRESULT writes and truncates nothing.
  std::ofstream(_root + ha_test::rs_fixture_base + "/rs_mssqlserver/v10/admin/rs_faults.cfg")
      << "hresult BackupEncryptionKey MSSQLSERVER 0x80004005\n";
  EXPECT_FALSE(crm_mng_c::backup_db_tree_srs_key_files(&checked));
  const std::string text = trace.text();
  EXPECT_NE(text.find("[BackupEncryptionKey] return error: -2147467259."), std::string::npos) << text;
  EXPECT_EQ(rs_keys_read(key_file()), "old");
  EXPECT_EQ(text.find(rs_keys_password), std::string::npos);
}

TEST_F(rs_keys_test, key_file_reached_without_a_link) {
  ha_test::rs_fixture_write({instance});
  configure_password(rs_keys_password);
  const std::string elsewhere = _root + "/elsewhere";
  plat::make_dirs(elsewhere + "/Reporting Services");
  ASSERT_TRUE(ha_test::remove_tree(_root + "/drives/C/RS/MSSQLSERVER"));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (_root + "/drives/C/RS/MSSQLSERVER").c_str()), 0);
  db_conf_c checked;
  load(checked, rs_keys_checked);
  trace_capture_c trace;
  EXPECT_FALSE(crm_mng_c::backup_db_tree_srs_key_files(&checked));
  EXPECT_FALSE(std::ifstream(elsewhere + "/Reporting Services/encrypt_key.config").good());
}

// Records what the instance is given.
class rs_keys_restore_double_c : public cim::provider {
 public:
  cim::HRESULT enumerate(std::vector<std::shared_ptr<cim::object>>*) override { return cim::S_OK; }
  cim::HRESULT invoke(const cim::object_path&, const std::string& method, const cim::object* in,
                      std::shared_ptr<cim::object>* out) override {
    called = method;
    if (in) args = *in;
    *out = std::make_shared<cim::object>();
    (*out)->set("HRESULT", cim::value::integer(0));
    return cim::S_OK;
  }
  std::string called;
  cim::object args;
};

TEST_F(rs_keys_test, empty_key_file_restores_with_length_zero) {
  ha_test::rs_fixture_write({instance});
  configure_password(rs_keys_password);
  std::ofstream(key_file()) << "";
  auto recorder = std::make_shared<rs_keys_restore_double_c>();
  cim::provider_scope scope("root\\Microsoft\\SqlServer\\ReportServer\\RS_MSSQLSERVER\\v10\\Admin",
                            "MSReportServer_ConfigurationSetting", recorder);
  db_conf_c checked;
  load(checked, rs_keys_checked);
  ASSERT_TRUE(crm_mng_c::restore_db_tree_srs_key_files(&checked));
  EXPECT_EQ(recorder->called, "RestoreEncryptionKey");
  const cim::property* length = recorder->args.find("Length");
  const cim::property* bytes = recorder->args.find("KeyFile");
  ASSERT_TRUE(length && bytes);
  EXPECT_EQ(length->val.i, 0);
  EXPECT_TRUE(bytes->val.items.empty());
  const cim::property* password = recorder->args.find("Password");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->val.s, rs_keys_password);
}

}  // namespace
