// The accessors on scenarios made from the engine's own definition: the
// rows they address must be where the definition puts the properties.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "generic_conf_fixture.h"
#include "platform/host_root.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vm_network_mapping.h"
#include "scenario_conf/service_entry.h"
#include "utl/proxy_setting.h"
#include "utl/stream.h"

namespace {

class definition_accessors_test : public generic_conf_fixture_c {
 protected:
  static std::string str(const utl_stream_c& s) { return std::string(s.c_str(), s.length()); }
};

TEST_F(definition_accessors_test, CredentialsAndProxyOfADefaultScenario) {
  scenario_conf_c conf;
  // The definition's scenario comes with one replica.
  const uint64_t replica = conf.first_child_host_index(1);
  ASSERT_NE(replica, 0u);
  ASSERT_TRUE(conf.set_host_user_credential(replica, "DOM\\ann", "pw-host"));
  ASSERT_TRUE(conf.set_scenario_user_credential("root", "pw-scenario"));
  utl_stream_c domain, user, password;
  ASSERT_TRUE(conf.get_user_credential(replica, domain, user, password));
  EXPECT_EQ(str(domain) + "|" + str(user) + "|" + str(password), "DOM|ann|pw-host");
  ASSERT_TRUE(conf.get_user_credential(1, domain, user, password));
  EXPECT_EQ(str(user) + "|" + str(password), "root|pw-scenario");

  // The definition's proxy is off.
  bool use = true;
  proxy_description_s proxy;
  EXPECT_TRUE(conf.if_use_proxy_server(replica, &use, &proxy));
  EXPECT_FALSE(use);
  EXPECT_FALSE(conf.is_scheduling_replication_mode());
  // The definition stops the scenario by default.
  EXPECT_TRUE(conf.get_stop_scenario());
}

TEST_F(definition_accessors_test, ListsOfADefaultScenario) {
  scenario_conf_c conf;
  const uint64_t replica = conf.add_replica(1);
  ASSERT_NE(replica, 0u);
  ptr_list_ct<service_entry_s> services;
  services.append(new service_entry_s("svc", true, 2, false, "Service", 5));
  ASSERT_TRUE(conf.add_monitor_service_list(services));
  services.remove_all();
  ASSERT_TRUE(conf.get_monitor_service_list(services));
  ASSERT_EQ(services.num(), 1u);
  EXPECT_EQ(services.first()->name, "svc");
  services.remove_all();

  network_mapping_list_c mappings;
  network_mapping_s m;
  m.vm_uuid = "VM-1";
  m.ips = {"10.0.0.5"};
  mappings.append(new network_mapping_s(m));
  ASSERT_TRUE(conf.set_hyper_v_vm_network_mapping_list(mappings, true, replica));
  network_mapping_list_c read;
  ASSERT_TRUE(conf.get_hyper_v_vm_network_mapping_list(read, true, replica));
  ASSERT_EQ(read.num(), 1u);
  EXPECT_TRUE(*read.first() == m);
}

}  // namespace
