// The host, datastore and network queries of the server implementations'
// base against the fake endpoint: lists gathered over datacenters, hosts
// found by their exact name, datastores per host of a compute resource.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_impl_double.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/server_impl.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
namespace vsphere_n = ha_test::vsphere_n;

std::string query_host(const std::string& id, const std::string& name, const std::string& datastores) {
  return vsphere_n::host_xml(id, name, "6.7.0", "42", "",
                             "<prop name=\"datastore\" refs=\"" + datastores + "\"/><prop name=\"network\" "
                             "refs=\"Network:network-60 Network:network-61\"/>");
}

// D1: the cluster domain-c7 with hosts host-a and host-b, both seeing the
// datastore "shared", host-a also "local-a"; D2 (in the folder "Region"): the
// host host-c with "far". The hosts' names are given.
std::string query_inventory(const std::string& a, const std::string& b, const std::string& c) {
  using namespace vsphere_n;
  return inventory_head("pw") +
         " <object type=\"Folder\" id=\"group-d1\" name=\"Datacenters\">\n"
         "  <object type=\"Datacenter\" id=\"datacenter-2\" name=\"DC1\">"
         "<prop name=\"datastore\" refs=\"Datastore:datastore-50 Datastore:datastore-51\"/>\n"
         "   <object type=\"Folder\" id=\"group-v3\" name=\"vm\" role=\"vmFolder\"/>\n"
         "   <object type=\"Folder\" id=\"group-h4\" name=\"host\" role=\"hostFolder\">\n"
         "    <object type=\"ClusterComputeResource\" id=\"domain-c7\" name=\"Cluster1\">"
         "<prop name=\"host\" refs=\"HostSystem:host-a HostSystem:host-b\"/>\n" +
         query_host("host-a", a, "Datastore:datastore-50 Datastore:datastore-51") +
         query_host("host-b", b, "Datastore:datastore-50") +
         "    </object>\n   </object>\n"
         "   <object type=\"Folder\" id=\"group-s5\" name=\"datastore\" role=\"datastoreFolder\">\n" +
         datastore_xml("datastore-50", "shared", "VMFS", "", "") + datastore_xml("datastore-51", "local-a", "VMFS", "", "") +
         "   </object>\n"
         "   <object type=\"Folder\" id=\"group-n6\" name=\"network\" role=\"networkFolder\">\n"
         "    <object type=\"Network\" id=\"network-60\" name=\"VM Network\">" + tag_xml("") + "</object>\n"
         "    <object type=\"Network\" id=\"network-61\" name=\"Backup\">" + tag_xml("") + "</object>\n"
         "   </object>\n  </object>\n"
         "  <object type=\"Folder\" id=\"group-f9\" name=\"Region\">\n"
         "   <object type=\"Datacenter\" id=\"datacenter-90\" name=\"DC2\">"
         "<prop name=\"datastore\" refs=\"Datastore:datastore-52\"/>\n"
         "    <object type=\"Folder\" id=\"group-h92\" name=\"host\" role=\"hostFolder\">\n"
         "     <object type=\"ComputeResource\" id=\"domain-s90\" name=\"c\">"
         "<prop name=\"host\" refs=\"HostSystem:host-c\"/>\n" +
         query_host("host-c", c, "Datastore:datastore-52") +
         "     </object>\n    </object>\n"
         "    <object type=\"Folder\" id=\"group-s93\" name=\"datastore\" role=\"datastoreFolder\">\n" +
         datastore_xml("datastore-52", "far", "NFS", "", "") +
         "    </object>\n   </object>\n  </object>\n </object>\n</inventory>\n";
}

class vmware_server_queries : public testing::Test {
 protected:
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File server_impl_queries.cpp +note +debug")) << buf;
    start("a.example", "b.example", "c.example");
  }
  void start(const std::string& a, const std::string& b, const std::string& c) {
    impl.reset();
    vim.reset();
    fake = std::make_unique<vsphere_fixture_c>(
        vsphere_fixture_c::options_s{.inventory = query_inventory(a, b, c), .product = "vcenter"});
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
    impl = std::make_unique<server_impl_double_c>(vim.get());
  }
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
  std::unique_ptr<server_impl_double_c> impl;
};

TEST_F(vmware_server_queries, hosts_gathered_with_the_later_datacenter_first) {
  std::vector<esx_n::host_system_s> hosts{{u"x", u"HostSystem", u"host-x", false}, {u"y", u"HostSystem", u"host-y", false}};
  trace_capture_c trace;
  ASSERT_TRUE(impl->get_host_systems(hosts));
  ASSERT_EQ(hosts.size(), 5u);
  const char16_t* want[] = {u"host-x", u"host-y", u"host-c", u"host-a", u"host-b"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(hosts[i].id, want[i]) << i;
  EXPECT_EQ(hosts[2].name, u"c.example");
  EXPECT_EQ(hosts[2].type, u"HostSystem");
  EXPECT_TRUE(trace.holds("Total 5 host system found."));
}

TEST_F(vmware_server_queries, hosts_by_their_exact_name) {
  struct {
    const char16_t* name;
    const char16_t* id;  // null: not found
  } cases[] = {{u"b.example", u"host-b"}, {u"c.example", u"host-c"}, {u"B.example", nullptr}, {u"b.exampl", nullptr}};
  for (const auto& c : cases) {
    esx_n::host_system_s host;
    trace_capture_c trace;
    ASSERT_EQ(impl->get_host_system_by_name(c.name, host), c.id != nullptr);
    if (c.id) {
      EXPECT_EQ(host.id, c.id);
      EXPECT_EQ(host.name, c.name);
    } else {
      EXPECT_TRUE(host.id.empty());
      EXPECT_TRUE(trace.holds("Not find host ID for host "));
    }
  }
  // The same name in both datacenters: the later one's.
  start("same.example", "b.example", "same.example");
  esx_n::host_system_s host;
  ASSERT_TRUE(impl->get_host_system_by_name(u"same.example", host));
  EXPECT_EQ(host.id, u"host-c");
}

TEST_F(vmware_server_queries, networks_of_a_host_as_port_groups_without_a_switch) {
  const std::vector<virtual_network_s> nets = impl->get_virtual_networks(u"host-a");
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].name, u"");
  EXPECT_EQ(nets[0].port_groups, std::vector<std::u16string>{u"VM Network"});
  EXPECT_EQ(nets[1].port_groups, std::vector<std::u16string>{u"Backup"});
  EXPECT_TRUE(impl->get_virtual_networks(u"host-none").empty());
}

TEST_F(vmware_server_queries, datastores_per_host_of_a_compute_resource_and_over_datacenters) {
  managed_object_s cluster;
  cluster.id = u"domain-c7";
  const std::vector<esx_n::storage_s> per_host = impl->get_storage(cluster);
  ASSERT_EQ(per_host.size(), 3u);
  struct {
    const char16_t* name;
    const char16_t* host;
  } want[] = {{u"shared", u"host-a"}, {u"local-a", u"host-a"}, {u"shared", u"host-b"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(per_host[i].name, want[i].name) << i;
    EXPECT_EQ(per_host[i].host_id, want[i].host) << i;
    EXPECT_EQ(per_host[i].capacity_mb, 1048576) << i;
  }
  EXPECT_EQ(per_host[2].host_name, u"b.example");
  EXPECT_EQ(per_host[2].id, u"datastore-50");

  std::vector<esx_n::storage_s> all;
  trace_capture_c trace;
  ASSERT_TRUE(impl->get_storages(all));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, u"far");
  EXPECT_EQ(all[0].type, u"NFS");
  EXPECT_EQ(all[1].name, u"shared");
  EXPECT_EQ(all[2].name, u"local-a");
  EXPECT_TRUE(all[0].host_id.empty());
  EXPECT_TRUE(trace.holds("Total 3 storage(s) found."));
}

TEST_F(vmware_server_queries, a_datastore_by_host_and_name) {
  esx_n::storage_s s;
  ASSERT_TRUE(impl->get_storage_by_name(u"a.example", u"local-a", s));
  EXPECT_EQ(s.id, u"datastore-51");
  EXPECT_TRUE(s.host_id.empty());
  {
    trace_capture_c trace;
    esx_n::storage_s none;
    EXPECT_FALSE(impl->get_storage_by_name(u"b.example", u"local-a", none));
    EXPECT_TRUE(trace.holds("Not find storage for local-a."));
  }
  trace_capture_c trace;
  esx_n::storage_s none;
  EXPECT_FALSE(impl->get_storage_by_name(u"nohost.example", u"local-a", none));
  EXPECT_TRUE(trace.holds("Not find host ID for host nohost.example."));
  EXPECT_FALSE(trace.holds("Not find storage"));
}

}  // namespace
