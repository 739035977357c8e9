// The HA core's look-up of a recovered instance's address, against the
// simulated endpoint: the account is the one this engine merged from its
// master's accounts file (as a replica does at a full-system scenario's
// start), and each look-up signs with what that file last gave it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ec2/cloud_account.h"
#include "ec2/ec2_ha_platform.h"
#include "ec2_fixture.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "transport/ssl_utility.h"
#include "utl/message.h"
#include "utl/message_store.h"

namespace ec2_ha_platform_test {

class self_stepping_clock_c : public plat::test_clock_c {
 public:
  self_stepping_clock_c()
      : plat::test_clock_c(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()) {}
  void sleep_until(int64_t deadline_ms) override {
    pauses.push_back(deadline_ms - mono_ms());
    advance(deadline_ms - mono_ms());
  }
  std::vector<int64_t> pauses;
};

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// The master's accounts file as it forwards it, its secrets protected with the deployment's key.
std::string accounts_file(const std::string& id, const std::string& key, const std::string& secret) {
  std::string k, s;
  EXPECT_TRUE(cloud_value_n::protect(key, false, &k));
  EXPECT_TRUE(cloud_value_n::protect(secret, false, &s));
  return "<?xml version=\"1.0\"?>\n<zk_cloud><cloud_account provider=\"AmazonEC2\" id=\"" + id +
         "\"><credential version=\"1.1\" access_key_id=\"" + k + "\" private_access_key=\"" + s +
         "\"/><region region_name=\"us-east-1\"/><web_proxy enabled=\"False\"/></cloud_account></zk_cloud>\n";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace ec2_ha_platform_test
namespace hap = ec2_ha_platform_test;

TEST(Ec2HaPlatform, TheAddressLookupSignsWithTheMergedAccount) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  ha_test::ec2_fixture_c::options_s o;
  o.model = "<model><instance id=\"i-1\" state=\"running\" private_ip=\"10.0.0.5\"/>"
            "<instance id=\"i-2\" state=\"running\" private_ip=\"10.0.0.6\" public_ip=\"54.1.2.3\"/></model>\n";
  ha_test::ec2_fixture_c ec2(o);
  ASSERT_NE(ec2.port, 0);
  ssl_utility_c::uninitialize_ssl();
  hap::self_stepping_clock_c clock;
  plat::clock_scope_c installed(clock);
  // This engine's own file names the endpoint and no account.
  const std::string own = plat::host_path("config/ha_platform_test.xml");
  hap::write(own, ec2.cloud_config());
  cloud_account_mng_c manager;
  ASSERT_TRUE(manager._load_from_file(own));
  ec2_ha_platform_c platform(manager);
  const std::string ask = "<instances><instance id=\"i-2\"/></instances>";
  std::string answer = "stale", error;

  // Before the master's file: the account is not here, and nothing is asked.
  EXPECT_EQ(platform.provider("123456789012", "us-east-1")->get_instances(ask, answer, error), -1);
  EXPECT_EQ(error, (message_c("ER04899") << "123456789012").text());
  EXPECT_EQ(answer, "");
  EXPECT_EQ(ec2.requests(), "");

  // The master's file merged: the look-up is signed with its keys and reads the instance's address.
  const std::string received = plat::host_path("spool/cloud_config_received.xml");
  hap::write(received, hap::accounts_file("123456789012", ha_test::ec2_access_key, ha_test::ec2_secret_key));
  ASSERT_TRUE(manager.update_from_xml(received));
  error.clear();
  ASSERT_EQ(platform.provider("123456789012", "us-east-1")->get_instances(ask, answer, error), 0) << error;
  EXPECT_NE(answer.find("id=\"i-2\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("ip=\"54.1.2.3\""), std::string::npos) << answer;
  EXPECT_EQ(answer.find("i-1"), std::string::npos) << answer;
  std::vector<std::string> log = hap::lines(ec2.requests());
  ASSERT_EQ(log.size(), 1u) << ec2.requests();
  EXPECT_EQ(log[0].rfind("DescribeInstances InstanceId.1=i-2 ", 0), 0u) << log[0];
  EXPECT_NE(log[0].find(" signature held"), std::string::npos) << log[0];

  // A later file with another secret for that account signs the next look-up:
  // the endpoint refuses it, once, and the refusal is the caller's error.
  hap::write(received, hap::accounts_file("123456789012", ha_test::ec2_access_key, "not-the-endpoint-secret"));
  ASSERT_TRUE(manager.update_from_xml(received));
  EXPECT_EQ(platform.provider("123456789012", "us-east-1")->get_instances(ask, answer, error), -1);
  EXPECT_EQ(answer, "");
  EXPECT_FALSE(error.empty());
  log = hap::lines(ec2.requests());
  ASSERT_EQ(log.size(), 2u) << ec2.requests();
  EXPECT_NE(log[1].find("signature refused SignatureDoesNotMatch"), std::string::npos) << log[1];
  EXPECT_TRUE(clock.pauses.empty());
}
