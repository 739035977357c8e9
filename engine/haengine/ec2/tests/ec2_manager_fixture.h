// A cloud account manager for the EC2 tests: one account "Acct" holding the
// simulated endpoint's keys in a region, the endpoint as "ec2_api" and any
// further children of the "AmazonEC2" element (recovery image rows).
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ec2/cloud_account.h"
#include "ec2_fixture.h"
#include "platform/host_root.h"

namespace ha_test {

inline void load_ec2_manager(cloud_account_mng_c* m, const std::string& file_name, const std::string& ec2_api,
                             const std::string& region = "us-east-1", const std::string& amazon_extra = "") {
  std::string k, s;
  ASSERT_TRUE(cloud_value_n::protect(ec2_access_key, false, &k));
  ASSERT_TRUE(cloud_value_n::protect(ec2_secret_key, false, &s));
  const std::string path = plat::host_path("config/" + file_name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc)
      << "<?xml version=\"1.0\"?>\n<zk_cloud><cloud_account provider=\"AmazonEC2\" id=\"Acct\">"
      << "<credential version=\"1.1\" access_key_id=\"" << k << "\" private_access_key=\"" << s << "\"/>"
      << "<region region_name=\"" << region << "\"/><web_proxy enabled=\"False\"/></cloud_account>"
      << "<AmazonEC2>" << (ec2_api.empty() ? "" : "<ec2_api url=\"" + ec2_api + "\"/>") << amazon_extra
      << "</AmazonEC2></zk_cloud>\n";
  ASSERT_TRUE(m->_load_from_file(path));
}

}  // namespace ha_test
