// The witness program as a peer meets it: a lease asked on an HA connection
// by a member of the deployment is answered; a peer with another deployment's
// secret, or any other kind of connection, gets nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine_process.h"
#include "text_files.h"

namespace {

class e2e_witness : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmp = std::getenv("TEST_TMPDIR") ? std::getenv("TEST_TMPDIR") : "/tmp";
    root = tmp + "/witness";
    port = ha_test::free_port();
    ha_test::launch_s launch;
    launch.program = HA_WITNESS_PATH;
    launch.args = {"-p", std::to_string(port)};
    launch.root = root;
    witness = ha_test::start_engine(launch);
    ASSERT_TRUE(witness.ready()) << witness.failure();
  }
  // One HAWitnessLease from a client over its own host root.
  std::string ask(const std::string& client, const std::vector<std::string>& values, const char* prod = "prod=2") {
    ha_test::launch_s c;
    c.program = Z_SENDER_PATH;
    c.args = {"127.0.0.1", std::to_string(port), "HAWitnessLease", prod, "cfg=12", "host=1"};
    c.args.insert(c.args.end(), values.begin(), values.end());
    c.root = client;
    ha_test::process_c p = ha_test::spawn(c);
    p.wait();
    return p.output();
  }
  std::string root;
  uint16_t port = 0;
  ha_test::process_c witness;
};

TEST_F(e2e_witness, OnlyAMemberOfTheDeploymentGetsALease) {
  const std::string tmp = std::getenv("TEST_TMPDIR") ? std::getenv("TEST_TMPDIR") : "/tmp";
  const std::string member = tmp + "/member", stranger = tmp + "/stranger";
  ha_test::share_deployment_secret(member);
  ha_test::give_own_deployment_secret(stranger);
  const std::vector<std::string> renew = {"Holder=10.50.0.1", "Ask=0", "LeaseMs=10000"};
  const std::string granted = ask(member, renew);
  EXPECT_NE(granted.find("Answer 0"), std::string::npos) << granted;
  EXPECT_NE(granted.find("Result=\"True\""), std::string::npos) << granted;
  EXPECT_NE(granted.find("Holder=\"10.50.0.1\""), std::string::npos) << granted;
  // Another host takes nothing from the holder, and a young witness grants no takeover.
  const std::string taken = ask(member, {"Holder=10.50.0.2", "Ask=1", "LeaseMs=10000"});
  EXPECT_NE(taken.find("Result=\"False\""), std::string::npos) << taken;
  for (const auto& [who, prod] : std::vector<std::pair<std::string, const char*>>{{stranger, "prod=2"}, {member, "prod=1"}}) {
    const std::string refused = ask(who, renew, prod);
    EXPECT_EQ(refused.find("Answer 0"), std::string::npos) << who << " " << prod << "\n" << refused;
  }
  EXPECT_EQ(witness.stop(), 0) << witness.output();
  EXPECT_NE(witness.output().find("pair 12: lease held by 10.50.0.1"), std::string::npos) << witness.output();
}

}  // namespace
