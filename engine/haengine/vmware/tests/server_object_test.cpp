// The server object against the fake endpoint: the implementation the
// product name picks, the failed and unrecognised states with their neutral
// answers, and the session ended once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "held_clock.h"
#include "standing_clock.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/esx_server.h"
#include "vmware/server_object.h"
#include "vmware/vc_server.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;

size_t server_times_in(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The single host's inventory, its product named as given.
std::string named_inventory(const std::string& product) {
  std::string x = ha_test::vsphere_esxi_inventory("pw");
  return x.replace(x.find("<inventory>\n") + 12, 0, "<about name=\"" + product + "\"/>\n");
}

class vmware_server_object : public testing::Test {
 protected:
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File server.cpp +note +debug")) << buf;
    standing.clock.pauses_pass = true;
  }
  ha_test::standing_clock_ct<held_clock_c> standing;
};

TEST_F(vmware_server_object, the_product_name_picks_the_implementation) {
  enum kind_e { esx, vc, none };
  struct {
    const char* product;
    kind_e kind;
  } cases[] = {
      {"VMware ESXi", esx},
      {"VMware ESX", esx},
      {"VMware vCenter Server", vc},
      {"VMware vCenter Server 6", none},  // trailing text
      {"vmware esxi", none},              // letter case
  };
  for (const auto& c : cases) {
    vsphere_fixture_c fake({.inventory = named_inventory(c.product)});
    esx_n::server_c server(u"localhost", u"root", u"pw", fake.port, true);
    EXPECT_EQ(server.error_holder().get_error_code(), 0) << c.product;
    EXPECT_EQ(server.is_esx(), c.kind == esx) << c.product;
    EXPECT_EQ(server.is_vc(), c.kind == vc) << c.product;
    EXPECT_EQ(dynamic_cast<esx_n::esx_server_impl_c*>(server.implementation()) != nullptr, c.kind == esx) << c.product;
    EXPECT_EQ(dynamic_cast<esx_n::vc_server_impl_c*>(server.implementation()) != nullptr, c.kind == vc) << c.product;
    // The host's name is read once, by the host's implementation only.
    EXPECT_EQ(wstring_to_utf8(server.get_host_name()), c.kind == esx ? "esx1.example" : "") << c.product;
    p2v_platform_info_s platform;
    platform.platform_type = 1;
    platform.host_system = u"ha-host";
    platform.compute_resource = u"ha-compute-res";
    p2v::host_ha_info_s info;
    EXPECT_FALSE(info.is_uefi_supported);
    const bool answered = server.host_ha_info(info, &platform, false);
    // The session tells whatever the implementation.
    EXPECT_TRUE(info.is_uefi_supported) << c.product;
    if (c.kind == none) {
      EXPECT_FALSE(answered) << c.product;
      EXPECT_TRUE(server.get_resource_pool(u"", u"").empty()) << c.product;
      EXPECT_FALSE(server.get_virtual_machine(u"[datastore1] web01/web01.vmx").is_valid()) << c.product;
      EXPECT_EQ(server.create_internal_switch(u"ha-host", u"pg").name, u"") << c.product;
      EXPECT_TRUE(server.create_internal_switch(u"ha-host", u"pg").port_groups.empty()) << c.product;
    }
  }
}

TEST_F(vmware_server_object, a_refused_log_in_leaves_no_implementation_and_ends_the_session_once) {
  vsphere_fixture_c fake({.inventory = ha_test::vsphere_esxi_inventory("pw")});
  {
    trace_capture_c trace;
    auto server = std::make_unique<esx_n::server_c>(u"localhost", u"root", u"wrong", fake.port, true);
    const std::string text = trace.text();
    EXPECT_EQ(server->error_holder().get_error_code(), 2);
    EXPECT_EQ(server_times_in(text, "Init server failed: "), 1u) << text;
    EXPECT_EQ(server_times_in(text, "Init server failed: 2!"), 1u) << text;
    EXPECT_EQ(server->implementation(), nullptr);
    EXPECT_FALSE(server->is_esx());
    EXPECT_FALSE(server->is_vc());
    const size_t before = fake.requests().size();
    EXPECT_TRUE(server->get_resource_pool(u"", u"").empty());
    EXPECT_FALSE(server->delete_virtual_switch(u"ha-host", u"TDX Internal vSwitch"));
    EXPECT_EQ(server->get_appliance_by_ip(u"10.0.0.5", true), u"");
    std::vector<managed_object_s> children;
    EXPECT_FALSE(server->get_child_objects({.name = u"ha-datacenter"}, children));
    // Nothing asked of the endpoint for them.
    EXPECT_EQ(fake.requests().size(), before);
    server.reset();
  }
  EXPECT_EQ(server_times_in(fake.requests(), "Logout "), 1u);
}

TEST_F(vmware_server_object, operations_reach_the_implementation) {
  vsphere_fixture_c fake({.inventory = ha_test::vsphere_esxi_inventory("pw")});
  {
    esx_n::server_c server(u"localhost", u"root", u"pw", fake.port, true);
    ASSERT_TRUE(server.is_esx());
    EXPECT_TRUE(server.get_virtual_machine(u"[shared] web01/web01.vmx").is_valid());
    // By id: a handle, nothing looked up.
    const size_t before = fake.requests().size();
    EXPECT_EQ(server.get_virtual_machine_by_id(u"vm-2").id(), u"vm-2");
    EXPECT_EQ(fake.requests().size(), before);
    EXPECT_EQ(server.get_resource_pool(u"", u"").size(), 0u);
    EXPECT_NE(fake.requests().find("obj=ResourcePool:ha-root-pool "), std::string::npos);
    esx_n::storage_s storage;
    EXPECT_TRUE(server.get_storage(u"datastore-50", storage));
    EXPECT_EQ(storage.name, u"datastore1");
    about_info_s about;
    EXPECT_TRUE(server.get_server_info(about));
    EXPECT_EQ(about.name, u"VMware ESXi");
  }
  EXPECT_EQ(server_times_in(fake.requests(), "Logout "), 1u);
}

}  // namespace
