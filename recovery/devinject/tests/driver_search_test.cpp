// The driver search over INF folders on the host's C: drive, for a Windows
// 6.1 x64 target at X:\Windows.
#include "devinject/driver_search.h"

#include <unistd.h>

#include <fstream>
#include <mutex>

#include "devinject/dev_enum.h"
#include "devinject_fixture.h"
#include "host_root_fixture.h"
#include "platform/host_facts.h"
#include "platform/utf.h"
#include "test_process.h"

// The scan's OpenMP workers stay in the process for the next search.
HA_TEST_OWN_PROCESS(devinject_driver_search);

namespace driver_search_test {

using devinject::DWORD;
using strings = std::vector<std::u16string>;
using namespace devinject_test;

std::mutex g_lines_lock;

class lines_s final : public devinject::ILogOutput {
 public:
  explicit lines_s(strings* out) : out_(out) {}
  void Release() override { delete this; }
  void OutputA(int, DWORD, const char* t) override { OutputW(0, 0, plat::utf8_to_utf16(t).c_str()); }
  void OutputW(int, DWORD, const char16_t* t) override {
    std::lock_guard<std::mutex> g(g_lines_lock);
    out_->push_back(t);
  }

 private:
  strings* out_;
};

class monitor_s final : public devinject::IMonitor {
 public:
  void Release() override {}
  int GetId() override { return 72; }
  void OnStage(int) override {}
  void OnProgress(const std::u16string& text) override { searched.push_back(text); }
  strings searched;
};

constexpr const char* scsi_guid = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
constexpr const char* media_guid = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";

class devinject_driver_search : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    normal_host();
    devinject::GUID scsi;
    ASSERT_TRUE(devinject::parse_guid36(u"4D36E97B-E325-11CE-BFC1-08002BE10318", &scsi));
    find_.SetTargetOs({6, 1, 3, 9}, u"X:\\Windows\\System32");
    find_.AddDeviceClass(scsi);
    find_.AddDeviceClass(scsi);
  }
  // An INF (and its files) below C:\drv.
  void inf(const std::string& rel, const char* cls, const std::string& decoration, const std::string& ids,
           const std::vector<std::string>& files) {
    const std::string dir = rel.substr(0, rel.rfind('/'));
    plat::make_dirs(host("drv/" + dir));
    std::string text = "[Version]\nSignature=\"$Windows NT$\"\n";
    if (cls) text += std::string("ClassGuid=") + cls + "\n";
    text += "DriverVer=01/02/2020,1.2.3.4\n[Manufacturer]\n%M%=Models," + decoration + "\n[Models." + decoration +
            "]\n%D%=Inst," + ids + "\n[Inst]\nCopyFiles=Files\n[Inst.Services]\nAddService=svc,0x2,Svc_Inst\n"
            "[Svc_Inst]\nServiceBinary=%12%\\svc.sys\n[Files]\n";
    for (const auto& f : files) {
      text += f + "\n";
      put("drv/" + dir + "/" + f, "not a PE image");
    }
    text += "[DestinationDirs]\nDefaultDestDir=12\n[Strings]\nM=\"Maker\"\nD=\"Device\"\n";
    put("drv/" + rel, text);
  }
  static devinject::_DR_DEVICE_INFO* device(const char* id, std::set<std::u16string> hw,
                                            std::set<std::u16string> compatible = {}) {
    auto* d = new devinject::_DR_DEVICE_INFO();
    d->InstanceId = plat::utf8_to_utf16(id);
    d->HardwareIds = std::move(hw);
    d->CompatibleIds = std::move(compatible);
    return d;
  }
  static strings infs_of(const devinject::_DR_DEVICE_INFO* d) {
    strings out;
    for (const auto& drv : d->Drivers) out.push_back(drv.InfOri);
    std::sort(out.begin(), out.end());
    return out;
  }
  void tree() {
    inf("a/net.inf", scsi_guid, "NTamd64.6.1", "PCI\\VEN_1", {"d1.dll", "d1.cat"});
    inf("b/DRIVER.Inf", scsi_guid, "NTamd64.6.1", "PCI\\VEN_4", {"d4.dll"});
    inf("b/driver.inf.bak", scsi_guid, "NTamd64.6.1", "PCI\\VEN_1", {"x.dll"});
    inf("a/deep/media.inf", media_guid, "NTamd64.6.1", "PCI\\VEN_2", {"m.dll"});
    inf("a/deep/old.inf", scsi_guid, "NTamd64.5.2", "PCI\\VEN_3, PCI\\CC_3", {"o.dll"});
    inf("a/deep/noclass.inf", nullptr, "NTamd64.6.1", "PCI\\VEN_5", {"n.dll"});
    inf("b/badsys.inf", scsi_guid, "NTamd64.6.1", "PCI\\VEN_6", {"bad.sys"});
    inf(".hidden/h.inf", scsi_guid, "NTamd64.6.1", "PCI\\VEN_1", {"h.dll"});
  }
  strings lines_;
  devinject::CDRLog log_{new lines_s(&lines_)};
  devinject::BMRDriverFind find_{&log_};
};

TEST_F(devinject_driver_search, inf_files_breadth_first_without_dot_names) {
  tree();
  strings infs;
  ASSERT_EQ(find_.GetInfFiles(u"C:\\drv\\", infs), 0u);
  EXPECT_EQ(infs, (strings{u"C:\\drv\\a\\net.inf", u"C:\\drv\\b\\DRIVER.Inf", u"C:\\drv\\b\\badsys.inf",
                           u"C:\\drv\\a\\deep\\media.inf", u"C:\\drv\\a\\deep\\noclass.inf", u"C:\\drv\\a\\deep\\old.inf"}));
  // An INF over 4 MiB is left out with a line.
  ASSERT_EQ(::truncate(host("drv/b/DRIVER.Inf").c_str(), 5 << 20), 0);
  infs.clear();
  ASSERT_EQ(find_.GetInfFiles(u"C:\\drv", infs), 0u);
  EXPECT_EQ(std::count(infs.begin(), infs.end(), u"C:\\drv\\b\\DRIVER.Inf"), 0);
  EXPECT_EQ(infs.size(), 5u);
  {
    std::lock_guard<std::mutex> g(g_lines_lock);
    EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                        u"BMRDriverFind::GetInfFiles: Skip inf[C:\\drv\\b\\DRIVER.Inf] of 5242880 bytes   ERRORCODE : [223], LEVEL : [0]"),
              lines_.end());
  }
  strings none;
  plat::make_dirs(host("empty/sub"));
  EXPECT_EQ(find_.GetInfFiles(u"C:\\empty", none), 1168u);
  EXPECT_EQ(find_.GetInfFiles(u"", none), 87u);
}

TEST_F(devinject_driver_search, devices_get_the_drivers_that_fit_and_are_complete) {
  tree();
  std::vector<devinject::_DR_DEVICE_INFO*> devices{
      device("D1", {u"PCI\\VEN_1"}), device("D2", {u"PCI\\VEN_2"}), device("D3", {u"PCI\\VEN_3"}, {u"PCI\\CC_3"}),
      device("D4", {u"PCI\\VEN_4"}), device("D5", {u"PCI\\VEN_5"}), device("D6", {u"PCI\\VEN_6"})};
  ASSERT_EQ(find_.FindDeviceDriver(u"C:\\drv", devices), 0u);
  const auto& d1 = *devices[0];
  ASSERT_EQ(d1.Drivers.size(), 1u);
  const auto& drv = d1.Drivers.front();
  EXPECT_EQ(drv.InfOri, u"C:\\drv\\a\\net.inf");
  EXPECT_EQ(drv.InfTar, u"X:\\Windows\\inf\\net.inf");
  EXPECT_EQ(drv.Dir, u"C:\\drv\\a");
  EXPECT_EQ(drv.Service, u"svc");
  EXPECT_EQ(drv.Sys, u"svc.sys");
  EXPECT_EQ(drv.Flag, 1);
  EXPECT_EQ(drv.Cpu, 9u);
  EXPECT_FALSE(drv.Version.empty());
  EXPECT_FALSE(drv.Files.empty());
  for (const auto& [ori, tar] : drv.Files) EXPECT_EQ(ori, tar);
  ASSERT_EQ(drv.SupportOs.size(), 1u);
  EXPECT_EQ(d1.Flag, 2u);
  EXPECT_TRUE(devices[1]->Drivers.empty());  // an unregistered class
  EXPECT_TRUE(devices[2]->Drivers.empty());  // not for 6.1, though a compatible id matches too
  EXPECT_EQ(infs_of(devices[3]), (strings{u"C:\\drv\\b\\DRIVER.Inf"}));
  EXPECT_EQ(infs_of(devices[4]), (strings{u"C:\\drv\\a\\deep\\noclass.inf"}));  // no class: examined
  EXPECT_TRUE(devices[5]->Drivers.empty());  // its only .sys fails the binary check
  EXPECT_EQ(devices[5]->Flag, 0u);
  // Again: the INFs already found are not added twice.
  ASSERT_EQ(find_.FindDeviceDriver(u"C:\\drv", devices), 0u);
  EXPECT_EQ(devices[0]->Drivers.size(), 1u);
  for (auto* d : devices) delete d;
}

TEST_F(devinject_driver_search, one_worker_and_eight_find_the_same) {
  for (int i = 0; i < 40; ++i)
    inf("w/" + std::to_string(i % 5) + "/d" + std::to_string(i) + ".inf", scsi_guid, "NTamd64.6.1",
        "PCI\\VEN_" + std::to_string(i % 7), {"f" + std::to_string(i) + ".dll"});
  std::vector<strings> found[2];
  for (int round = 0; round < 2; ++round) {
    find_.set_workers(round == 0 ? 1 : 8);
    std::vector<devinject::_DR_DEVICE_INFO*> devices;
    for (int k = 0; k < 7; ++k) devices.push_back(device("D", {u"PCI\\VEN_" + plat::utf8_to_utf16(std::to_string(k))}));
    ASSERT_EQ(find_.FindDeviceDriver(u"C:\\drv\\w", devices), 0u);
    for (auto* d : devices) {
      found[round].push_back(infs_of(d));
      delete d;
    }
  }
  EXPECT_EQ(found[0], found[1]);
  EXPECT_EQ(found[0][0].size(), 6u);
}

TEST_F(devinject_driver_search, the_target_stores_by_environment) {
  monitor_s monitor;
  AttachMonitor(&monitor);
  std::vector<devinject::_DR_DEVICE_INFO*> devices{device("D1", {u"PCI\\VEN_1"})};
  ASSERT_EQ(find_.FindDeviceDriverOnTargetOs(devices), 0u);  // x64 from x64: two stores
  const std::u16string own = plat::utf8_to_utf16(plat::system_directory()) + u"\\driverStore\\FileRepository";
  EXPECT_EQ(monitor.searched,
            (strings{u"Searching X:\\Windows\\System32\\driverStore\\FileRepository", u"Searching " + own}));
  monitor.searched.clear();
  find_.SetTargetOs({6, 1, 3, 0}, u"X:\\Windows\\System32");  // x86 from x64: one
  ASSERT_EQ(find_.FindDeviceDriverOnTargetOs(devices), 0u);
  DetachMonitor(&monitor);
  EXPECT_EQ(monitor.searched, (strings{u"Searching X:\\Windows\\System32\\driverStore\\FileRepository"}));
  for (auto* d : devices) delete d;
}

}  // namespace driver_search_test
