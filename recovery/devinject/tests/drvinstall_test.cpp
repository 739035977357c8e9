// Driver installation on the running system: the devices of the host's
// device files that lack a driver, the INFs of C:\drv for them, and drvload
// (the Windows PE tools' stand-in) loading each, its runs in the tool log.
#include "devinject/drvinstall.h"

#include "device_tree_fixture.h"
#include "host_root_fixture.h"
#include "platform/host_facts.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "devinject_fixture.h"

namespace {

using devinject::DWORD;
using strings = std::vector<std::u16string>;
using namespace devinject_test;

std::vector<std::pair<std::u16string, int>> g_installed;
void on_installed(const std::u16string& inf, int installed) { g_installed.emplace_back(inf, installed); }

using lines_s = devinject_test::log_lines_s;

// The protected steps, for the folder cases.
class open_install_s : public devinject::CDrvInstall {
 public:
  using CDrvInstall::CDrvInstall;
  using CDrvInstall::GetDrvFiles;
  using CDrvInstall::GetSubDir;
};

class devinject_drvinstall : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    g_installed.clear();
    normal_host();
    std::string drvload;
    ASSERT_TRUE(plat::map_engine_path(plat::system_directory() + "\\drvload.exe", &drvload));
    plat::make_dirs(drvload.substr(0, drvload.rfind('/')));
    ASSERT_EQ(::symlink((plat::program_file_dir() + "/drvload_tool").c_str(), drvload.c_str()), 0);
    plat::make_dirs(host("drv"));
    d_.SetCallBack(on_installed);
  }
  void inf(const std::string& rel, const std::string& ids) {
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) plat::make_dirs(host("drv/" + rel.substr(0, slash)));
    put("drv/" + rel, "[Version]\nSignature=\"$Windows NT$\"\n[Manufacturer]\nV = Mfg\n[Mfg]\nd = inst, " + ids + "\n");
  }
  static std::vector<std::string> tool_runs() {
    std::vector<std::string> out;
    std::istringstream in(file_bytes(root() + "/winpe/drvload.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find('\t') + 1));
    return out;
  }
  bool logged(const std::u16string& text) const { return std::find(log_.begin(), log_.end(), text) != log_.end(); }
  strings log_;
  devinject::CDRLog dr_{new lines_s(&log_)};
  open_install_s d_{&dr_};
};

TEST_F(devinject_drvinstall, LoadsTheInfsThatFitAndDoNotOverlap) {
  class_file(hdc_class,
             "[ide]\nDeviceDesc = IDE\nInstanceId = PCI\\VEN_8086&DEV_7111\\1\nHardwareIds = PCI\\VEN_8086&DEV_7111\n"
             "[driven]\nDeviceDesc = Driven\nInstanceId = PCI\\VEN_1&DEV_1\\1\nHardwareIds = PCI\\VEN_1&DEV_1\n"
             "Service = atapi\n");
  class_file(scsi_class,
             "[raid]\nDeviceDesc = RAID\nInstanceId = PCI\\VEN_9005&DEV_0285\\1\nHardwareIds = PCI\\VEN_9005&DEV_0285\n"
             "CompatibleIds = PCI\\CC_0104\n"
             "[nic1]\nDeviceDesc = NIC 1\nInstanceId = PCI\\VEN_10EC&DEV_8168\\1\nHardwareIds = PCI\\VEN_10EC&DEV_8168\n"
             "[nic2]\nDeviceDesc = NIC 2\nInstanceId = PCI\\VEN_10EC&DEV_8168\\2\nHardwareIds = pci\\ven_10ec&dev_8168\n"
             "[usb]\nDeviceDesc = USB\nInstanceId = USB\\DUP\\1\nHardwareIds = USB\\DUP\n");
  inf("ide.inf", "pci\\ven_8086&dev_7111");
  inf("raid.inf", "PCI\\CC_0104");
  inf("nic.inf", "PCI\\VEN_10EC&DEV_8168");
  inf("dup1.inf", "USB\\DUP");
  inf("sub/dup2.inf", "USB\\DUP");
  inf("sub/none.inf", "PCI\\VEN_DEAD");
  inf("driven.inf", "PCI\\VEN_1&DEV_1");
  plat::make_dirs(host("drv/sub/x.inf"));
  plat::make_dirs(root() + "/winpe");
  std::ofstream(root() + "/winpe/drvload.cfg") << "drvload RAID.inf = 2\n";

  ASSERT_EQ(d_.InstallDrvEx({u"C:\\drv\\"}), 0u);
  EXPECT_TRUE(logged(u"Total 4 unknown devices found"));  // ide, raid, the last nic, usb
  EXPECT_TRUE(logged(u"CDrvInstall::InstallDrvEx: below device is overlapped, will be removed"));
  for (const char16_t* t : {u"CDrvInstall::InstallDrvEx: There is no device for [C:\\drv\\driven.inf], remove it",
                            u"CDrvInstall::InstallDrvEx: There is overlapped driver[C:\\drv\\dup1.inf], remove it",
                            u"CDrvInstall::InstallDrvEx: There is no device for [C:\\drv\\sub\\none.inf], remove it",
                            u"CDrvInstall::InstallDrvEx: There is no device for [C:\\drv\\sub\\x.inf], remove it",
                            u"CDrvInstall::InstallDrvEx: Fail to install[C:\\drv\\raid.inf]",
                            u"CDrvInstall::InstallDrvEx: succeed to install[C:\\drv\\nic.inf]"})
    EXPECT_TRUE(logged(t)) << plat::utf16_to_utf8(t);
  EXPECT_EQ(tool_runs(), std::vector<std::string>({"C:\\drv\\ide.inf", "C:\\drv\\nic.inf", "C:\\drv\\raid.inf",
                                                   "C:\\drv\\sub\\dup2.inf"}));
  EXPECT_EQ(g_installed, (std::vector<std::pair<std::u16string, int>>{{u"C:\\drv\\ide.inf", 1},
                                                                       {u"C:\\drv\\nic.inf", 1},
                                                                       {u"C:\\drv\\raid.inf", 0},
                                                                       {u"C:\\drv\\sub\\dup2.inf", 1}}));
  // drvload marked what it loaded; the RAID card stays without a driver.
  g_installed.clear();
  log_.clear();
  std::ofstream(root() + "/winpe/drvload.cfg", std::ios::trunc);
  ASSERT_EQ(d_.InstallDrvEx({u"C:\\drv"}), 0u);
  EXPECT_TRUE(logged(u"Total 1 unknown devices found"));
  EXPECT_EQ(g_installed, (std::vector<std::pair<std::u16string, int>>{{u"C:\\drv\\raid.inf", 1}}));
  g_installed.clear();
  log_.clear();
  ASSERT_EQ(d_.InstallDrvEx({u"C:\\drv"}), 0u);
  EXPECT_TRUE(logged(u"CDrvInstall::InstallDrvEx: there is no device without driver"));
  EXPECT_TRUE(g_installed.empty());
  EXPECT_EQ(tool_runs().size(), 5u);
}

TEST_F(devinject_drvinstall, DevicesAndFoldersWithNothingToDo) {
  // No device lacks a driver: nothing read, nothing run.
  class_file(hdc_class, "[driven]\nDeviceDesc = D\nInstanceId = PCI\\VEN_1\\1\nHardwareIds = PCI\\VEN_1\nService = x\n");
  inf("driven.inf", "PCI\\VEN_1");
  ASSERT_EQ(d_.InstallDrvEx({u"C:\\drv"}), 0u);
  EXPECT_TRUE(logged(u"CDrvInstall::InstallDrvEx: there is no device without driver"));
  EXPECT_FALSE(logged(u"CDrvInstall::GetDrvFiles: cannot find any driver files"));
  EXPECT_FALSE(exists(root() + "/winpe/drvload.log"));

  // The class of devices without one counts even with a service; an INF
  // sharing an id with a later one that fits no device: neither is loaded.
  class_file(unknown_class,
             "[odd]\nDeviceDesc = Odd\nInstanceId = ROOT\\ODD\\1\nHardwareIds = ROOT\\ODD\nService = odd\n");
  inf("a.inf", "ROOT\\ODD, PCI\\SHARED");
  inf("b.inf", "PCI\\SHARED");
  log_.clear();
  ASSERT_EQ(d_.InstallDrvEx({u"C:\\drv"}), 0u);
  EXPECT_TRUE(logged(u"Total 1 unknown devices found"));
  EXPECT_TRUE(logged(u"CDrvInstall::InstallDrvEx: There is overlapped driver[C:\\drv\\a.inf], remove it"));
  EXPECT_TRUE(logged(u"CDrvInstall::InstallDrvEx: There is no device for [C:\\drv\\b.inf], remove it"));
  EXPECT_FALSE(exists(root() + "/winpe/drvload.log"));

  // Folders without an INF.
  plat::make_dirs(host("empty/deeper"));
  log_.clear();
  EXPECT_EQ(d_.InstallDrvEx({u"C:\\empty", u"C:\\absent"}), 259u);
  EXPECT_TRUE(logged(u"CDrvInstall::GetDrvFiles: cannot find any driver files"));
  EXPECT_TRUE(logged(u"CDrvInstall::GetDrvFiles: get drv files from folder[C:\\empty\\deeper] failed"));
  EXPECT_TRUE(logged(u"CDrvInstall::InstallDrvEx: fail to find drivers"));
}

TEST_F(devinject_drvinstall, FolderForms) {
  inf("a.inf", "PCI\\A");
  inf("s1/b.inf", "pci\\b");
  inf("s1/s3/c.inf", "PCI\\C");
  inf("s2/d.inf", "PCI\\D");
  plat::make_dirs(host("drv/x.inf"));
  std::vector<std::u16string> subs;
  EXPECT_EQ(d_.GetSubDir(u"C:\\drv\\", subs), 0u);
  // Each folder's subfolders together, the last found descended first.
  EXPECT_EQ(subs, strings({u"C:\\drv\\s1", u"C:\\drv\\s2", u"C:\\drv\\x.inf", u"C:\\drv\\s1\\s3"}));
  for (const char16_t* folder : {u"C:\\drv\\", u"C:\\drv"}) {
    std::vector<devinject::_FIND_DRV_INFO> files;
    ASSERT_EQ(d_.GetDrvFiles({folder}, files), 0u);
    strings paths;
    for (const auto& f : files) paths.push_back(f.InfFile);
    EXPECT_EQ(paths, strings({u"C:\\drv\\a.inf", u"C:\\drv\\x.inf", u"C:\\drv\\s1\\b.inf", u"C:\\drv\\s2\\d.inf",
                              u"C:\\drv\\s1\\s3\\c.inf"}));
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[0].Folder, folder);
    EXPECT_TRUE(files[1].HardwareIds.empty());  // a folder named as an INF
    EXPECT_EQ(files[2].HardwareIds, std::set<std::u16string>({u"PCI\\B"}));
  }
}

}  // namespace

namespace {

TEST_F(devinject_drvinstall, FinderStrategyLoadsEachDevicesBest) {
  class_file(hdc_class,
             "[ide]\nDeviceDesc = IDE\nInstanceId = PCI\\VEN_8086&DEV_7111\\1\n"
             "HardwareIds = PCI\\VEN_8086&DEV_7111&SUBSYS_1; PCI\\VEN_8086&DEV_7111\nCompatibleIds = PCI\\CC_0101\n"
             "[lost]\nDeviceDesc = Lost\nInstanceId = PCI\\VEN_2\\1\nHardwareIds = PCI\\VEN_2\n");
  inf("generic.inf", "PCI\\CC_0101");
  inf("sub/exact.inf", "PCI\\VEN_8086&DEV_7111");
  ASSERT_EQ(d_.InstallDrv(u"C:\\drv"), 0u);
  EXPECT_EQ(tool_runs(), std::vector<std::string>({"C:\\drv\\sub\\exact.inf"}));
  EXPECT_EQ(g_installed, (std::vector<std::pair<std::u16string, int>>{{u"C:\\drv\\sub\\exact.inf", 1}}));
  EXPECT_TRUE(logged(u"CDrvInstall::InstallDrv: Cannot find driver for this device"));
  EXPECT_TRUE(logged(u"        PCI\\CC_0101"));  // the compatible ids after the hardware ids
}

}  // namespace
