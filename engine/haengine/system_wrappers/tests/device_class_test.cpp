#include "system_wrappers/device_class.h"

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "netns.h"
#include "platform/fault_fs.h"
#include "platform/utf.h"

namespace {

using host_t = ha_test::netns_world_c::host_s;

const GUID disk_class = wstring_to_guid(u"{4D36E967-E325-11CE-BFC1-08002BE10318}");

// One host with two adapters of one description (eth0 first) and a dummy link.
struct device_net_s {
  ha_test::netns_world_c world;
  host_t host = world.add_host("devices", std::vector<std::vector<std::string>>{{"10.63.0.1/24"}, {"10.63.1.1/24"}});
};

class DeviceClass : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { _net = std::make_unique<device_net_s>(); }
  static void TearDownTestSuite() { _net.reset(); }
  void SetUp() override {
    host_root_fixture::SetUp();
    ha_test::netns_world_c::name_for(_root, _net->host);
    plat::make_dirs(_root + "/network");
    std::ofstream(_root + "/network/adapters.cfg")
        << "[7]\nDescription = Virtual Ethernet Adapter\nInterface = eth0\n"
        << "[8]\nDescription = Virtual Ethernet Adapter\nInterface = eth1\n";
  }
  static bool up(const char* ifname) {
    const std::string flags = ha_test::netns_world_c::output(_net->host, std::string("ip -o link show ") + ifname);
    return flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos;
  }
  static std::unique_ptr<device_net_s> _net;
};
std::unique_ptr<device_net_s> DeviceClass::_net;

}  // namespace

// The adapter found by its display name goes down in its namespace and comes
// up again; of two adapters with one name the first is taken; a name in other
// letter case matches nothing.
TEST_F(DeviceClass, AnAdapterDisabledByItsNameGoesDownAndComesUpAgain) {
  device_class adapters(network_adapter_class());
  ASSERT_EQ(adapters.status(), 0);
  plat::devices::SP_DEVINFO_DATA d;
  ASSERT_TRUE(adapters.find_device(u"Virtual Ethernet Adapter", &d));
  EXPECT_EQ(adapters.display_name(&d), u"Virtual Ethernet Adapter");
  EXPECT_FALSE(adapters.find_device(u"virtual ethernet adapter", &d));
  EXPECT_FALSE(adapters.enable_device_by_name(u"VIRTUAL ETHERNET ADAPTER", false));
  EXPECT_TRUE(adapters.enable_device_by_name(u"Virtual Ethernet Adapter", false));
  EXPECT_FALSE(up("eth0"));
  EXPECT_TRUE(up("eth1"));
  device_class copy(adapters);  // a set of its own, read anew
  EXPECT_TRUE(copy.enable_device_by_name(u"Virtual Ethernet Adapter", true));
  EXPECT_TRUE(up("eth0"));
  EXPECT_TRUE(adapters.enable_all(false));
  EXPECT_FALSE(up("eth0"));
  EXPECT_FALSE(up("eth1"));
  EXPECT_TRUE(adapters.enable_all(true));
  EXPECT_TRUE(up("eth0") && up("eth1"));
}

// Removing an adapter deletes its (virtual) link.
TEST_F(DeviceClass, RemovingAVirtualAdapterDeletesItsLink) {
  ASSERT_EQ(ha_test::netns_world_c::run(_net->host, "ip link add vx0 type veth peer name vx1"), 0);
  device_class adapters(network_adapter_class());
  EXPECT_TRUE(adapters.remove_device_by_name(u"vx0"));  // an interface outside the table: named after it
  EXPECT_EQ(ha_test::netns_world_c::run(_net->host, "ip link show vx0 2>/dev/null"), 1);
  EXPECT_FALSE(device_class(network_adapter_class()).remove_device_by_name(u"vx0"));
}

// Other classes from the host's device files: a device without names is
// "<Unknown Device>", one whose node cannot be read is passed over.
TEST_F(DeviceClass, DevicesOfOtherClassesComeFromTheHostsFiles) {
  plat::make_dirs(_root + "/devices");
  const std::string file = _root + "/devices/{4D36E967-E325-11CE-BFC1-08002BE10318}.cfg";
  std::ofstream(file) << "[1]\nFriendlyName = Gone Disk\nNode = missing\n"
                      << "[2]\nNode = ok\n"
                      << "[3]\nDeviceDesc = Disk drive\n";
  device_class disks(disk_class);
  plat::devices::SP_DEVINFO_DATA d;
  EXPECT_FALSE(disks.find_device(u"Gone Disk", &d));
  ASSERT_TRUE(disks.find_device(u"<Unknown Device>", &d));
  std::u16string text;
  EXPECT_FALSE(disks.get_property(&d, plat::devices::SPDRP_FRIENDLYNAME, &text));
  ASSERT_TRUE(disks.find_device(u"Disk drive", &d));
  EXPECT_TRUE(disks.get_property(&d, plat::devices::SPDRP_DEVICEDESC, &text));
  EXPECT_EQ(text, u"Disk drive");
  EXPECT_TRUE(disks.enable_device(&d, false));
  std::ifstream in(file);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(after.find("DeviceDesc = Disk drive\nNode = ok\nEnabled = no"), std::string::npos) << after;
  EXPECT_TRUE(disks.remove_device_by_name(u"<Unknown Device>"));
  EXPECT_FALSE(device_class(disk_class).find_device(u"<Unknown Device>", &d));
  // A class that cannot be listed: status 1, nothing found.
  devinfo none(nullptr, plat::devices::DIGCF_PRESENT);
  EXPECT_EQ(none.status(), 1);
  device_class empty(GUID{});
  EXPECT_EQ(empty.status(), 0);  // a class without devices
  EXPECT_FALSE(empty.find_device(u"<Unknown Device>", &d));
}

namespace {

class DeviceFile : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/devices");
    std::ofstream(file()) << "[1]\nFriendlyName = First Disk\n[2]\nFriendlyName = Second Disk\n"
                          << "[3]\nFriendlyName = Third Disk\n";
  }
  std::string file() const { return _root + "/devices/{4D36E967-E325-11CE-BFC1-08002BE10318}.cfg"; }
  std::string text() const {
    std::ifstream in(file());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

}  // namespace

// A change made through a set goes to the device the set listed, or nowhere:
// a file changed since the set was made, or a write that fails, leaves every
// other device as it was.
TEST_F(DeviceFile, AChangeReachesOnlyTheListedDeviceOrNone) {
  device_class stale(disk_class);  // lists all three
  ASSERT_TRUE(device_class(disk_class).remove_device_by_name(u"First Disk"));
  plat::devices::SP_DEVINFO_DATA second;
  ASSERT_TRUE(stale.find_device(u"Second Disk", &second));
  const std::string before = text();
  EXPECT_FALSE(stale.enable_device(&second, false));  // the file's second device is now another
  EXPECT_EQ(text(), before);

  device_class fresh(disk_class);
  plat::devices::SP_DEVINFO_DATA third;
  ASSERT_TRUE(fresh.find_device(u"Third Disk", &third));
  {
    plat::fault_fs_c faults;
    faults.add({plat::fs_step_e::write, "*/devices/*", ENOSPC});
    plat::fs_scope_c installed(faults);
    EXPECT_FALSE(fresh.enable_device(&third, false));
    EXPECT_FALSE(fresh.remove_device_by_name(u"Second Disk"));
  }
  EXPECT_EQ(text(), before);
  EXPECT_TRUE(fresh.enable_device(&third, false));
  EXPECT_NE(text().find("FriendlyName = Third Disk\nNode = ok\nEnabled = no"), std::string::npos) << text();
}
