// The isolated switch of assured-recovery tests and its port group against
// the fake endpoint: made only when missing, by exact name, a port group that
// is there already taken as made and no other refusal, the switch removed.
#include <gtest/gtest.h>

#include <cstring>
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

// A host with vSwitch0 and, when given, one more switch with its port-group keys.
std::string switch_host(const std::string& id, const std::string& other, const std::string& keys) {
  // Every host starts with the template's vSwitch0 and its "VM Network" port group; with an empty
  // second switch name that is all it has.
  std::string x = vsphere_n::host_xml(id, id + ".example", "6.7.0", "42", "key-vim.host.PortGroup-VM Network", "");
  if (other.empty()) return x;
  std::string pgs;
  // Keys are split at "|", so "a|b" gives two elements. The last piece has no bar, which sets k to
  // null and ends the loop, and an empty list gives none at all.
  for (const char* k = keys.c_str(); !keys.empty() && k;) {
    const char* bar = std::strchr(k, '|');
    pgs += "<portgroup>" + std::string(k, bar ? size_t(bar - k) : std::strlen(k)) + "</portgroup>";
    k = bar ? bar + 1 : nullptr;
  }
  // The first full port-group description comes after the switches, so inserting before it puts
  // the new switch behind vSwitch0. The references inside a switch have no key element and do not
  // match. If the template had no description, insert would throw.
  const size_t at = x.find("<portgroup><key>");
  x.insert(at, "<vswitch><name>" + other + "</name><key>key-vim.host.VirtualSwitch-" + other +
                   "</key><numPorts>64</numPorts><numPortsAvailable>64</numPortsAvailable>" + pgs + "</vswitch>");
  return x;
}

std::string switch_inventory() {
  using namespace vsphere_n;
  // The hosts are four starting points: host-1 has switch and port group, host-2 the switch alone,
  // host-3 a switch whose name differs only in case, and host-4 no second switch.
  return inventory_head("pw") +
         " <object type=\"Folder\" id=\"ha-folder-root\" name=\"ha-folder-root\">\n"
         "  <object type=\"Datacenter\" id=\"ha-datacenter\" name=\"ha-datacenter\">\n"
         "   <object type=\"Folder\" id=\"ha-folder-host\" name=\"host\" role=\"hostFolder\">\n" +
         switch_host("host-1", "TDX Internal vSwitch", "key-vim.host.PortGroup-AR Net") +
         switch_host("host-2", "TDX Internal vSwitch", "") + switch_host("host-3", "tdx internal vswitch", "") +
         switch_host("host-4", "", "") +
         "   </object>\n  </object>\n </object>\n</inventory>\n";
}

class vmware_server_switches : public testing::Test {
 protected:
  // The endpoint must be up before the session takes its port, and the server object keeps a
  // pointer to that session. The members below are declared in the same order, so they are
  // destroyed safely in reverse.
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File server_impl_switches.cpp +note +debug")) << buf;
    fake = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = switch_inventory()});
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
    impl = std::make_unique<server_impl_double_c>(vim.get());
  }
  size_t requests(const std::string& part) const {
    const std::string log = fake->requests();
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
  std::unique_ptr<server_impl_double_c> impl;
};

TEST_F(vmware_server_switches, made_only_where_missing) {
  // The rows build on each other. The first host-4 row makes the switch, but its port group is
  // answered with AlreadyExists and so never made; the second row therefore adds no switch and
  // asks for the port group again. NotFound then fails the whole call, even though the switch is
  // there.
  struct {
    const char16_t* host;
    const char* faults;
    size_t add_switch, add_port_group;
    bool usable;
  } cases[] = {
      {u"host-1", "", 0, 0, true},  // switch and port group there: nothing sent
      {u"host-2", "", 0, 1, true},  // the port group only
      {u"host-3", "", 1, 1, true},  // a name of another case is another switch
      {u"host-4", "AddPortGroup fault AlreadyExists 1\n", 1, 1, true},
      {u"host-4", "AddPortGroup fault NotFound 1\n", 0, 1, false},
  };
  for (const auto& c : cases) {
    // The 6 is the length of each host id in the table; an id of another length would need this
    // changed.
    const std::string host(c.host, c.host + 6);
    SCOPED_TRACE(host + " " + c.faults);
    fake->faults(c.faults);
    const size_t switches = requests("AddVirtualSwitch "), groups = requests("AddPortGroup ");
    const virtual_network_s net = impl->create_internal_switch(c.host, u"AR Net");
    EXPECT_EQ(requests("AddVirtualSwitch "), switches + c.add_switch);
    EXPECT_EQ(requests("AddPortGroup "), groups + c.add_port_group);
    if (c.usable) {
      EXPECT_EQ(net.name, u"TDX Internal vSwitch");
      EXPECT_EQ(net.port_groups, std::vector<std::u16string>{u"AR Net"});
    } else {
      // A failure is told only by an empty network: the call returns no error code, so callers
      // have to check the name.
      EXPECT_TRUE(net.name.empty());
      EXPECT_TRUE(net.port_groups.empty());
    }
  }
  // The newline inside the text pins the end of the request, so an argument added after numPorts
  // would fail the match.
  EXPECT_EQ(requests("AddVirtualSwitch _this=HostNetworkSystem:networkSystem-host-3 vswitchName=TDX Internal vSwitch "
                     "numPorts=64\n"),
            1u);
  EXPECT_EQ(requests("AddPortGroup _this=HostNetworkSystem:networkSystem-host-2 name=AR Net vlanId=0 "
                     "vswitchName=TDX Internal vSwitch policy=empty\n"),
            1u);
  // What was made reads back from the host.
  EXPECT_TRUE(impl->_is_virtual_network_port_exsit(u"host-3", u"TDX Internal vSwitch", u"AR Net"));
  // The switch named in lower case is still there beside the new one; making the second did not
  // rename or replace it.
  EXPECT_TRUE(impl->is_virtual_switch_exist(u"host-3", u"tdx internal vswitch"));
}

TEST_F(vmware_server_switches, removed_on_acceptance) {
  EXPECT_TRUE(impl->delete_virtual_switch(u"host-1", u"TDX Internal vSwitch"));
  EXPECT_EQ(requests("RemoveVirtualSwitch _this=HostNetworkSystem:networkSystem-host-1 vswitchName=TDX Internal vSwitch"),
            1u);
  EXPECT_FALSE(impl->is_virtual_switch_exist(u"host-1", u"TDX Internal vSwitch"));
  // The port group goes with its switch; no separate request removes it.
  EXPECT_FALSE(impl->_is_virtual_network_port_exsit(u"host-1", u"TDX Internal vSwitch", u"AR Net"));
  trace_capture_c trace;
  EXPECT_FALSE(impl->delete_virtual_switch(u"host-1", u"TDX Internal vSwitch"));
  EXPECT_TRUE(trace.holds("call API RemoveVirtualSwitch failed!"));
  EXPECT_FALSE(impl->delete_virtual_switch(u"host-none", u"TDX Internal vSwitch"));
  // Two, not three: the repeated removal was sent and refused by the server, while the unknown
  // host failed before anything was sent.
  EXPECT_EQ(requests("RemoveVirtualSwitch "), 2u);
}

}  // namespace
