#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "generic_conf_fixture.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_validity.h"
#include "scenario_conf/vkf_value.h"
#include "utl/root_dir.h"

namespace {

constexpr uint32_t S_REPLICATION_MODE = 104;
constexpr uint32_t H_IP = 1;
constexpr uint32_t H_AR_STATUS = 97;

// A new scenario: master 1 and replica 2, two root directories each, on
// two machines.
class root_dir_check_test : public generic_conf_fixture_c {
 public:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    make(false);
  }
  // A new file-server scenario, or an Exchange one with assured recovery.
  void make(bool exchange_with_ar) {
    if (exchange_with_ar) {
      auto* tree = new mixed_vkf_xml_tree_c(generic->get_default_object(0, 0, 1, true));
      conf = std::make_unique<scenario_conf_c>(tree);
      conf->set_header(1, 0, 1, true);
      ASSERT_EQ(conf->_build_host_tree(nullptr), 2u);
    } else {
      conf = std::make_unique<scenario_conf_c>();
    }
    ASSERT_NE(conf->add_root_dir("C:/b"), 0u);
    path(0, 1, "C:/a");
    path(0, 2, "D:/a");
    path(1, 2, "D:/b");
    ASSERT_TRUE(conf->set_host_data(H_IP, 1, vkf_value_c("10.0.0.1")));
    ASSERT_TRUE(conf->set_host_data(H_IP, 2, vkf_value_c("10.0.0.2")));
  }
  void path(uint64_t position, uint64_t host, const char* text) {
    conf->get_root_dir(position, host)->set_path(text);
  }
  // "host/position/path/code" of each finding.
  std::string findings(bool check_paths) {
    vkf_validity_c report;
    const bool ok = conf->_check_array_root_dirs(&report, check_paths);
    std::string out;
    for (uint64_t k = 0; k < report.count(); ++k) {
      const vkf_validity_c::ch_data_s* r = report.at(k);
      out += (out.empty() ? "" : " ") + std::to_string(r->host) + "/" + std::to_string(r->root_dir) + "/" +
             r->path.c_str() + "/" + std::to_string(r->code);
    }
    EXPECT_EQ(ok, out.empty()) << out;
    return out;
  }

  std::unique_ptr<scenario_conf_c> conf;
};

TEST_F(root_dir_check_test, Rules) {
  const std::string volume = "//?/Volume{01234567-89ab-cdef-0123-456789abcdef}/";  // 49 characters
  struct case_s {
    const char* what;
    std::function<void(root_dir_check_test&)> change;
    bool check_paths;
    std::string expected;
  } cases[] = {
      {"consistent", [](root_dir_check_test&) {}, true, ""},
      {"empty paths", [](root_dir_check_test& t) { t.path(1, 1, ""); t.path(0, 2, ""); }, true,
       "1/1/RootDir/3 2/0/RootDir/3"},
      {"empty paths unchecked", [](root_dir_check_test& t) { t.path(1, 1, ""); t.path(0, 2, ""); }, false, ""},
      {"no master root directory", [](root_dir_check_test& t) { t.conf->remove_root_dir(1); t.conf->remove_root_dir(0); },
       false, "1/0/RootDir/3"},
      {"replica without root directories",
       [](root_dir_check_test& t) { t.conf->_remove_host_root_dir(2, 1); t.conf->_remove_host_root_dir(2, 0); }, false,
       "2/0/RootDir/3"},
      {"replica with fewer", [](root_dir_check_test& t) { t.conf->_remove_host_root_dir(2, 1); }, false,
       "2/0/ReplNode/14"},
      {"other ID", [](root_dir_check_test& t) { t.conf->get_root_dir(1, 2)->set_id(99); }, false, "2/1/RootDir/15"},
      {"other DBdir flag", [](root_dir_check_test& t) { t.conf->get_root_dir(0, 2)->set_auto_created(true); }, false,
       "2/0/RootDir/17"},
      {"UNC on the master", [](root_dir_check_test& t) { t.path(1, 1, "\\\\srv\\share"); t.path(0, 1, "\\\\srv\\x"); },
       false, "1/0/RootDir/33"},
      {"UNC while scheduled",
       [](root_dir_check_test& t) {
         t.conf->set_scenario_data(S_REPLICATION_MODE, vkf_value_c("Scheduling"), true);
         t.path(0, 1, "\\\\srv\\x");
       },
       false, ""},
      {"volume path", [&](root_dir_check_test& t) { t.path(0, 1, (volume + "x").c_str()); }, false, ""},
      {"UNC on a replica with assured recovery",
       [](root_dir_check_test& t) {
         t.make(true);
         t.conf->set_scenario_data(S_REPLICATION_MODE, vkf_value_c("Scheduling"), true);
         EXPECT_TRUE(t.conf->set_host_data(H_AR_STATUS, 2, vkf_value_c("True")));
         t.path(1, 2, "\\\\srv\\y");
       },
       false, "2/1/RootDir/33"},
      {"nested on one host", [](root_dir_check_test& t) { t.path(1, 1, "C:/A/x"); t.path(0, 1, "C:/a"); }, false,
       "1/1/RootDir/18"},
      {"same path on one host", [](root_dir_check_test& t) { t.path(1, 2, "D:/a"); }, false, "2/1/RootDir/18"},
      {"repeated ID on one host",
       [](root_dir_check_test& t) {
         t.conf->get_root_dir(1, 1)->set_id(t.conf->get_root_dir(0, 1)->id());
         t.conf->get_root_dir(1, 2)->set_id(t.conf->get_root_dir(0, 2)->id());
       },
       false, "1/1/RootDir/16 2/1/RootDir/16"},
      {"one machine, overlapping paths",
       [](root_dir_check_test& t) {
         t.conf->set_host_data(H_IP, 2, vkf_value_c("10.0.0.1"));
         t.path(1, 2, "c:/A/deeper");
       },
       false, "2/1/RootDir/13"},
      {"one machine, a name prefix only",
       [](root_dir_check_test& t) {
         t.conf->set_host_data(H_IP, 2, vkf_value_c("10.0.0.1"));
         t.path(1, 2, "C:/ab/");
       },
       false, ""},
      {"no addresses count as one machine",
       [](root_dir_check_test& t) {
         t.conf->set_host_data(H_IP, 1, vkf_value_c(""));
         t.conf->set_host_data(H_IP, 2, vkf_value_c(""));
         t.path(0, 2, "C:/a/");
       },
       false, "2/0/RootDir/13"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    c.change(*this);
    EXPECT_EQ(findings(c.check_paths), c.expected) << c.what;
  }
}

}  // namespace
