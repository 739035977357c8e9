// The device manager over the host's device files and adapter table: the
// tree by category and class, one device's properties, the driver install
// handed the device's ids, and a rescan that shows a device plugged in since.
#include "recoverywizard/device_manager.h"

#include <filesystem>
#include <fstream>

#include "host_root_fixture.h"
#include "platform/devices.h"
#include "platform/utf.h"
#include "recoverywizard/routines.h"
#include "wizard_fixture.h"

namespace {

using namespace wizard;

// Replaces the protected hook that starts a driver install, so a press on the install button ends
// as one entry in `runs` and no install takes place. Each entry is the id list exactly as the
// dialog handed it over.
class ids_recorded_c final : public CDevMgrDlg {
 public:
  using CDevMgrDlg::CDevMgrDlg;
  std::vector<std::vector<std::u16string>> runs;

 protected:
  void RunDriverInstall(const std::vector<std::u16string>& ids) override { runs.push_back(ids); }
};

class wizard_device_manager : public host_root_fixture {
 protected:
  // The base class comes first because the paths below are built on `_root`. The language is in
  // place before a test builds a dialog, since the expected category texts are loaded through it.
  void SetUp() override {
    host_root_fixture::SetUp();
    lang_ = std::make_unique<wizard_test::english_s>();
    plat::make_dirs(_root + "/devices");
    plat::make_dirs(_root + "/network");
    std::ofstream(_root + "/network/adapters.cfg") << "[1]\nGUID = {A1}\nMAC = 02:00:00:00:00:01\nDescription = NIC one\n";
    // One file per device class, named by the class GUID, with one section per device. The
    // hardware ids are in lower case on purpose: the install check further down expects them in
    // upper case.
    cls("{4D36E97B-E325-11CE-BFC1-08002BE10318}",
        "[scsi]\nDeviceDesc = Red Hat VirtIO SCSI controller\nInstanceId = PCI\\VEN_1AF4&DEV_1004\\1\n"
        "HardwareIds = pci\\ven_1af4&dev_1004; PCI\\VEN_1AF4\nCompatibleIds = PCI\\CC_0100\nService = viostor\n"
        "Mfg = Red Hat\n");
    // `[bare]` has no DeviceDesc, so the tree has to fall back to an id and shows ACPI\PNP0C0F for
    // it.
    cls("{4D36E97D-E325-11CE-BFC1-08002BE10318}",
        "[pci]\nDeviceDesc = PCI bus\nInstanceId = ACPI\\PNP0A03\\0\nHardwareIds = ACPI\\PNP0A03\nService = pci\n"
        "[bare]\nInstanceId = ACPI\\PNP0C0F\\1\nHardwareIds = ACPI\\PNP0C0F\nService = x\n");
    // No Service and no HardwareIds here: this device is expected under the no-driver category and
    // not under its class.
    cls("{4D36E97E-E325-11CE-BFC1-08002BE10318}", "[u]\nDeviceDesc = Unknown thing\nInstanceId = ROOT\\U\\0\n");
  }
  void TearDown() override {
    lang_.reset();
    host_root_fixture::TearDown();
  }
  // Opening the stream truncates the file, so a second call for the same GUID replaces the class.
  // Sections that should survive have to be written again, as the rescan step does with `[u]`.
  void cls(const std::string& guid, const std::string& text) {
    std::ofstream(_root + "/devices/" + guid + ".cfg") << text;
  }
  // Cuts the nodes down to kind and text, so that a whole tree can be compared in one expectation.
  static std::vector<std::pair<dev_kind_e, std::u16string>> shown(const CDevMgrDlg& d) {
    std::vector<std::pair<dev_kind_e, std::u16string>> out;
    for (const auto& n : d.nodes()) out.emplace_back(n.kind, n.text);
    return out;
  }
  // Gives the index in `nodes()` of the first node with this text, or -1. The tests pass the index
  // straight to the tree's selection, so tree items and nodes must keep the same order.
  static int find(const CDevMgrDlg& d, const std::u16string& text) {
    for (size_t i = 0; i < d.nodes().size(); ++i)
      if (d.nodes()[i].text == text) return int(i);
    return -1;
  }
  std::unique_ptr<wizard_test::english_s> lang_;
};

TEST_F(wizard_device_manager, devices_by_category_with_properties_install_and_rescan) {
  ui::message_queue_c q;
  ids_recorded_c dlg(q);
  dlg.OnInitDialog();
  using k = dev_kind_e;
  const auto tree = shown(dlg);
  // Stops the test before `rest[1]` and `rest[6]` are read from a tree that is too short.
  ASSERT_GE(tree.size(), 10u);
  EXPECT_EQ(tree[0].first, k::root);
  // The root is checked by kind alone; its text is left out of the comparison.
  const std::vector<std::pair<dev_kind_e, std::u16string>> rest(tree.begin() + 1, tree.end());
  // The two class names are copied from the result itself, so this table fixes their place and
  // kind but not their wording. Order matters: categories first to last, each followed by its
  // classes and devices.
  const std::vector<std::pair<dev_kind_e, std::u16string>> expected = {
      {k::storage, LoadResString(137)},
      {k::device_class, rest[1].second},
      {k::device, u"Red Hat VirtIO SCSI controller"},
      {k::network, LoadResString(136)},
      {k::device, u"NIC one"},
      {k::other, LoadResString(135)},
      {k::device_class, rest[6].second},
      {k::device, u"PCI bus"},
      {k::device, u"ACPI\\PNP0C0F"},
      {k::no_driver, LoadResString(138)},
      {k::device, u"Unknown thing"},
  };
  EXPECT_EQ(rest, expected);
  EXPECT_FALSE(rest[1].second.empty());
  // Nothing is selected yet, so there is no device whose ids an install could use.
  EXPECT_FALSE(dlg.model().find(ctl_dm_install)->enabled);
  // One device's properties; a category empties them again.
  dlg.model().select(ctl_dm_tree, find(dlg, u"Red Hat VirtIO SCSI controller"));
  dlg.on_changed(ctl_dm_tree);
  EXPECT_EQ(dlg.values()[1], u"Red Hat");
  EXPECT_EQ(dlg.values()[3], u"Red Hat VirtIO SCSI controller");
  // The value carries no instance part: the InstanceId in the file ends in \1, which does not
  // appear here.
  EXPECT_EQ(dlg.values()[4], u"PCI\\VEN_1AF4&DEV_1004");
  EXPECT_TRUE(dlg.model().find(ctl_dm_install)->enabled);
  dlg.on_command(ctl_dm_install);
  ASSERT_EQ(dlg.runs.size(), 1u);
  // Hardware ids come before compatible ids, each group in file order, so the most specific id is
  // first. The first one was written as pci\ven_1af4&dev_1004 and arrives in upper case.
  EXPECT_EQ(dlg.runs[0], (std::vector<std::u16string>{u"PCI\\VEN_1AF4&DEV_1004", u"PCI\\VEN_1AF4", u"PCI\\CC_0100"}));
  dlg.model().select(ctl_dm_tree, find(dlg, LoadResString(136)));
  dlg.on_changed(ctl_dm_tree);
  EXPECT_EQ(dlg.values()[3], u"");
  EXPECT_FALSE(dlg.model().find(ctl_dm_install)->enabled);
  // A device plugged in since: the scan shows it.
  cls("{4D36E97E-E325-11CE-BFC1-08002BE10318}",
      "[u]\nDeviceDesc = Unknown thing\nInstanceId = ROOT\\U\\0\n[new]\nDeviceDesc = Plugged later\nInstanceId = ROOT\\N\\0\n");
  // The class file has already changed, but the dialog still shows the list it read earlier; only
  // the scan command reads again.
  EXPECT_EQ(find(dlg, u"Plugged later"), -1);
  dlg.on_command(ctl_dm_scan);
  // The new section follows `[u]` in the last category, so its node must be the last of all.
  EXPECT_EQ(find(dlg, u"Plugged later"), int(dlg.nodes().size()) - 1);
  dlg.on_command(ctl_dm_close);
  EXPECT_EQ(dlg.result(), ui::IDCANCEL);
  // Closing also drops the node list, so indices taken earlier are no longer valid.
  EXPECT_TRUE(dlg.nodes().empty());
}

// A device plugged in but not yet found: the configuration manager's
// re-enumeration of the root node, which the scan asks for, puts it in its
// class file, and only then does the tree show it.
TEST_F(wizard_device_manager, the_scan_reenumerates_and_shows_a_device_plugged_since) {
  namespace dev = plat::devices;
  const std::string unknown = "{4D36E97E-E325-11CE-BFC1-08002BE10318}", usb = "{36FC9E60-C465-11CF-8056-444553540000}";
  // Files under `arrived` stand for devices that are plugged in but not yet enumerated. They have
  // the same form as the class files, and the tree does not show them until a scan moves them
  // over.
  plat::make_dirs(_root + "/devices/arrived");
  std::ofstream(_root + "/devices/arrived/" + unknown + ".cfg") << "[new]\nDeviceDesc = Plugged later\nInstanceId = ROOT\\N\\0\n";
  std::ofstream(_root + "/devices/arrived/" + usb + ".cfg") << "[stick]\nDeviceDesc = USB stick\nInstanceId = USB\\S\\1\n";
  ui::message_queue_c q;
  ids_recorded_c dlg(q);
  dlg.OnInitDialog();
  EXPECT_EQ(find(dlg, u"Plugged later"), -1);
  EXPECT_EQ(find(dlg, u"USB stick"), -1);
  dlg.on_command(ctl_dm_scan);
  EXPECT_NE(find(dlg, u"Plugged later"), -1);
  EXPECT_NE(find(dlg, u"Unknown thing"), -1);  // the class file kept what it held
  EXPECT_NE(find(dlg, u"USB stick"), -1);      // a class without a file until now
  // Each section of the arrival file was taken, so the file itself is gone.
  EXPECT_FALSE(std::filesystem::exists(_root + "/devices/arrived/" + unknown + ".cfg"));

  // The calls themselves: only the local machine, the root or a present device.
  dev::HMACHINE m = nullptr;
  EXPECT_EQ(dev::CM_Connect_MachineW(u"\\\\other", &m), dev::CR_INVALID_MACHINENAME);
  EXPECT_EQ(m, nullptr);
  // A null name means the local machine; the handle received here is used by the calls that
  // follow.
  ASSERT_EQ(dev::CM_Connect_MachineW(nullptr, &m), dev::CR_SUCCESS);
  uint32_t node = 0;
  // A null device id asks for the root node.
  ASSERT_EQ(dev::CM_Locate_DevNode_ExW(&node, nullptr, dev::CM_LOCATE_DEVNODE_NORMAL, m), dev::CR_SUCCESS);
  EXPECT_EQ(node, dev::root_devinst);
  // The file says ROOT\N\0 and the look-up asks for root\n\0, so ids match without regard to case.
  // It succeeds only because the scan above has already brought the device in.
  ASSERT_EQ(dev::CM_Locate_DevNode_ExW(&node, u"root\\n\\0", 0, m), dev::CR_SUCCESS);
  // Below a device: what hangs from it, and from what arrives below it, in
  // any class; an arrival elsewhere keeps waiting.
  std::ofstream(_root + "/devices/arrived/" + unknown + ".cfg")
      << "[child]\nDeviceDesc = Child\nInstanceId = ROOT\\N\\1\nParent = root\\n\\0\n"
         "[elsewhere]\nDeviceDesc = Elsewhere\nInstanceId = ROOT\\E\\0\nParent = ROOT\\OTHER\\0\n";
  // The parent named here, ROOT\N\1, is itself still waiting in the other class file. One
  // re-enumeration must therefore follow the chain from ROOT\N\0 to its child and on to the
  // grandchild.
  std::ofstream(_root + "/devices/arrived/" + usb + ".cfg")
      << "[grandchild]\nDeviceDesc = Grandchild\nInstanceId = USB\\G\\0\nParent = ROOT\\N\\1\n";
  EXPECT_EQ(dev::CM_Reenumerate_DevNode_Ex(node, 0, m), dev::CR_SUCCESS);
  uint32_t child = 0, found = 0, parent = 0;
  EXPECT_EQ(dev::CM_Locate_DevNode_ExW(&child, u"ROOT\\N\\1", 0, m), dev::CR_SUCCESS);
  EXPECT_EQ(dev::CM_Locate_DevNode_ExW(&found, u"USB\\G\\0", 0, m), dev::CR_SUCCESS);
  EXPECT_EQ(dev::CM_Get_Parent(&parent, found, 0), dev::CR_SUCCESS);
  // The parent link is compared by node number, so it must lead to the same node that the look-up
  // by id gave.
  EXPECT_EQ(parent, child);
  EXPECT_EQ(dev::CM_Locate_DevNode_ExW(&found, u"ROOT\\E\\0", 0, m), dev::CR_NO_SUCH_DEVINST);
  EXPECT_FALSE(std::filesystem::exists(_root + "/devices/arrived/" + usb + ".cfg"));
  std::ifstream waiting(_root + "/devices/arrived/" + unknown + ".cfg");
  const std::string left((std::istreambuf_iterator<char>(waiting)), std::istreambuf_iterator<char>());
  // A file with sections left over is rewritten with just those, unchanged; the `[child]` section
  // that was taken has gone.
  EXPECT_EQ(left, "[elsewhere]\nDeviceDesc = Elsewhere\nInstanceId = ROOT\\E\\0\nParent = ROOT\\OTHER\\0\n");
  dlg.on_command(ctl_dm_scan);
  EXPECT_NE(find(dlg, u"Elsewhere"), -1);  // the root finds it
  EXPECT_EQ(dev::CM_Locate_DevNode_ExW(&node, u"ROOT\\GONE\\0", 0, m), dev::CR_NO_SUCH_DEVINST);
  EXPECT_EQ(dev::CM_Reenumerate_DevNode_Ex(0x1234, 0, m), dev::CR_INVALID_DEVNODE);
  // An arrival over 1 MiB stays where it is.
  std::ofstream(_root + "/devices/arrived/" + unknown + ".cfg") << std::string((1 << 20) + 1, '#');
  // The file is 1048577 bytes, one more than the limit, and the failure is reported to the caller.
  EXPECT_EQ(dev::CM_Reenumerate_DevNode_Ex(dev::root_devinst, 0, m), dev::CR_FAILURE);
  EXPECT_TRUE(std::filesystem::exists(_root + "/devices/arrived/" + unknown + ".cfg"));
  EXPECT_EQ(dev::CM_Disconnect_Machine(m), dev::CR_SUCCESS);
}

}  // namespace
