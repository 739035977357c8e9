// The driver and HAL files of a Windows 2003 x86 target at X:\Windows, out of
// the cab files of its Driver Cache through expand.exe (the kit tools'
// stand-in in the running system's System32).
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "cab_fixture.h"
#include "devinject/driver_search.h"
#include "devinject/sys_utils.h"
#include "devinject_fixture.h"
#include "host_root_fixture.h"
#include "platform/host_facts.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "test_process.h"
#include "winpe/kit.h"

// The scan's OpenMP workers stay in the process for the next search.
HA_TEST_OWN_PROCESS(devinject_driver_cabs);

namespace driver_cabs_test {

using devinject::DWORD;
using strings = std::vector<std::u16string>;
using pairs = std::vector<std::pair<std::u16string, std::u16string>>;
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

constexpr const char* scsi_guid = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";

class devinject_driver_cabs : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    normal_host();
    devinject::GUID scsi;
    ASSERT_TRUE(devinject::parse_guid36(u"4D36E97B-E325-11CE-BFC1-08002BE10318", &scsi));
    find_.SetTargetOs({5, 2, 3, 0}, u"X:\\Windows\\System32");
    find_.AddDeviceClass(scsi);
    expand_tool();
    plat::make_dirs(x("Windows/System32/drivers"));
    plat::make_dirs(x("Windows/inf"));
    plat::make_dirs(x("Windows/Driver Cache/i386"));
    plat::make_dirs(x("src"));
  }
  static std::string x(const std::string& rel) { return root() + "/drives/X/" + rel; }
  // A cab of the Driver Cache holding these files, each with its name and the cab's as content.
  void cab(const std::string& name, const std::vector<std::string>& files) {
    const std::string dir = x("src/" + name);
    plat::make_dirs(dir);
    for (const auto& f : files) std::ofstream(dir + "/" + f) << name << ":" << f;
    ASSERT_TRUE(ha_test::make_cab(x("Windows/Driver Cache/i386/" + name), dir, files));
  }
  void inf(const std::string& name, const std::string& id, const std::vector<std::string>& files) {
    std::string text = std::string("[Version]\nSignature=\"$Windows NT$\"\nClassGuid=") + scsi_guid +
                       "\nDriverVer=01/02/2006,5.2.3790.0\n[Manufacturer]\n%M%=Models,NTx86.5.2\n[Models.NTx86.5.2]\n"
                       "%D%=Inst," + id + "\n[Inst]\nCopyFiles=Files\n[Inst.Services]\nAddService=svc,0x2,Svc_Inst\n"
                       "[Svc_Inst]\nServiceBinary=%12%\\svc.sys\n[Files]\n";
    for (const auto& f : files) text += f + "\n";
    text += "[DestinationDirs]\nDefaultDestDir=12\n[Strings]\nM=\"Maker\"\nD=\"Device\"\n";
    std::ofstream(x("Windows/inf/" + name)) << text;
  }
  static devinject::_DR_DEVICE_INFO* device(const char* id) {
    auto* d = new devinject::_DR_DEVICE_INFO();
    d->InstanceId = plat::utf8_to_utf16(id);
    d->HardwareIds = {plat::utf8_to_utf16(id)};
    return d;
  }
  bool logged(const std::u16string& line) {
    std::lock_guard<std::mutex> g(g_lines_lock);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  strings lines_;
  devinject::CDRLog log_{new lines_s(&lines_)};
  devinject::BMRDriverFind find_{&log_};
};

TEST_F(devinject_driver_cabs, drivers_are_completed_from_the_newest_cab_or_dropped) {
  cab("sp2.cab", {"atapi.sys", "halmps.dll"});
  cab("driver.cab", {"atapi.sys", "disk.sys"});
  strings cabs;
  ASSERT_EQ(find_.GetDriverCabs(u"X:\\Windows\\System32\\", 0, cabs), 0u);
  EXPECT_EQ(cabs, (strings{u"X:\\Windows\\Driver Cache\\i386\\sp2.cab", u"X:\\Windows\\Driver Cache\\i386\\driver.cab"}));
  strings none;
  EXPECT_EQ(find_.GetDriverCabs(u"X:\\Windows\\System32", 9, none), 1168u);  // no amd64 folder
  EXPECT_TRUE(none.empty());

  const struct {
    const char* id;
    std::vector<std::string> files;
    pairs kept;  // empty: the driver is dropped
  } cases[] = {
      {"PCI\\VEN_1", {"atapi.sys", "disk.sys"}, {{u"atapi.sys", u"atapi.sys"}, {u"disk.sys", u"disk.sys"}}},
      {"PCI\\VEN_2", {"gone.sys", "disk.sys"}, {}},  // its first file is in no cab
      {"PCI\\VEN_3", {"disk.sys", "gone.sys"}, {}},  // a later one is in none: it could not start
      {"PCI\\VEN_4", {"only.cat"}, {}},              // its catalog is not extracted
      {"PCI\\VEN_5", {"../atapi.sys"}, {}},          // not a plain file name
  };
  std::vector<devinject::_DR_DEVICE_INFO*> devices;
  for (size_t i = 0; i < std::size(cases); ++i) {
    inf("d" + std::to_string(i) + ".inf", cases[i].id, cases[i].files);
    devices.push_back(device(cases[i].id));
  }
  devices.push_back(device("PCI\\VEN_NONE"));
  ASSERT_EQ(find_.FindDeviceDriverOnTargetOs(devices), 0u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].id);
    const auto& d = *devices[i];
    if (cases[i].kept.empty()) {
      EXPECT_TRUE(d.Drivers.empty());
      EXPECT_EQ(d.Flag, 0u);
      continue;
    }
    ASSERT_EQ(d.Drivers.size(), 1u);
    const auto& drv = d.Drivers.front();
    EXPECT_EQ(drv.Files, cases[i].kept);
    EXPECT_EQ(drv.Dir, u"X:\\Windows\\System32\\drivers");
    EXPECT_EQ(drv.InfTar, drv.InfOri);
    EXPECT_EQ(drv.Service, u"svc");
    EXPECT_EQ(drv.Flag, 1);
    EXPECT_EQ(d.Flag, 1u);
  }
  // A file in both cabs comes from the newest service pack.
  EXPECT_EQ(file_bytes(x("Windows/System32/drivers/atapi.sys")), "sp2.cab:atapi.sys");
  EXPECT_EQ(file_bytes(x("Windows/System32/drivers/disk.sys")), "driver.cab:disk.sys");
  EXPECT_EQ(::access(x("Windows/System32/atapi.sys").c_str(), F_OK), -1);
  EXPECT_TRUE(logged(u"BMRDriverFind::FindDriverFromCab: Cannot find drivers for inf[X:\\Windows\\inf\\d1.inf] from "
                     u"target system   ERRORCODE : [1168], LEVEL : [0]"));
  EXPECT_TRUE(logged(u"BMRDriverFind::TrytoFindDriverOnW2k3: There is no matched inf for device[PCI\\VEN_NONE], skip "
                     u"it"));
  // The parser already refuses a name that is not one component.
  EXPECT_TRUE(logged(u"BMRDriverFind::FindDriverFromCab: Cannot find driver files from inf[X:\\Windows\\inf\\d4.inf]"));
  // expand ran with an argument vector of the command's parts.
  const auto calls = winpe::read_argv_log();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), (winpe::tool_call_t{"expand.exe", "X:\\Windows\\Driver Cache\\i386\\sp2.cab", "-F:atapi.sys",
                                               "X:\\Windows\\System32\\drivers"}));
  for (auto* d : devices) delete d;
}

TEST_F(devinject_driver_cabs, other_processors_get_no_cab_search) {
  cab("driver.cab", {"atapi.sys"});
  find_.SetTargetOs({5, 2, 3, 5}, u"X:\\Windows\\System32");
  inf("d.inf", "PCI\\VEN_1", {"atapi.sys"});
  std::vector<devinject::_DR_DEVICE_INFO*> devices{device("PCI\\VEN_1")};
  EXPECT_EQ(find_.TrytoFindDriverOnW2k3(devices), 1168u);
  // Through the search: the INF matches, but a driver without its files is not kept.
  ASSERT_EQ(find_.FindDeviceDriverOnTargetOs(devices), 0u);
  EXPECT_TRUE(devices[0]->Drivers.empty());
  EXPECT_EQ(devices[0]->Flag, 0u);
  EXPECT_TRUE(logged(u"BMRDriverFind::GetDriverCabs: No cab folder for processor architecture 5   ERRORCODE : [1168], "
                     u"LEVEL : [2]"));
  EXPECT_TRUE(winpe::read_argv_log().empty());
  for (auto* d : devices) delete d;
}

TEST_F(devinject_driver_cabs, an_expand_that_does_not_end_is_ended) {
  cab("driver.cab", {"atapi.sys"});
  plat::make_dirs(root() + "/winpe");
  std::ofstream(root() + "/" + winpe::tools_cfg_rel) << "expand.exe sleep_ms = 3600000\n";
  find_.set_expand_wait_ms(200);
  // The file was written before the tool hung: it counts.
  EXPECT_EQ(find_.RetrieveFileFromCab(u"X:\\Windows\\Driver Cache\\i386\\driver.cab", u"atapi.sys",
                                      u"X:\\Windows\\System32\\drivers\\"),
            0u);
  EXPECT_TRUE(logged(u"BMRDriverFind::RetrieveFileFromCab: expand.exe still runs after 200 ms, ended   ERRORCODE : "
                     u"[1460], LEVEL : [0]"));
  EXPECT_EQ(file_bytes(root() + "/" + winpe::ended_log_rel), "");
  EXPECT_EQ(find_.RetrieveFileFromCab(u"X:\\Windows\\Driver Cache\\i386\\driver.cab", u"gone.sys",
                                      u"X:\\Windows\\System32\\drivers"),
            2u);
}

TEST_F(devinject_driver_cabs, hal_files_that_fit_the_machine) {
  pairs hal;
  // No hal.dll to read: an error, nothing chosen.
  EXPECT_NE(find_.GetFitableHalFiles({u"halmacpi.dll"}, hal), 0u);
  std::ifstream in(std::string(DEVINJECT_PE_FIXTURES) + "/hal_halmacpi.dll", std::ios::binary);
  std::ofstream(x("Windows/System32/hal.dll"), std::ios::binary) << in.rdbuf();
  ASSERT_EQ(find_.GetFitableHalFiles({u"HALMACPI.DLL"}, hal), 0u);
  EXPECT_TRUE(hal.empty());
  EXPECT_TRUE(logged(u"The hal.dll original name is halmacpi.dll"));
  EXPECT_TRUE(winpe::read_argv_log().empty());

  // sp2.cab lacks ntkrnlmp.exe: what it gave of halmps.dll's row stays ahead of halacpi.dll's.
  cab("sp2.cab", {"halmps.dll", "ntkrpamp.exe", "halacpi.dll", "ntkrnlpa.exe", "ntoskrnl.exe"});
  cab("driver.cab", {"disk.sys"});
  std::u16string w = plat::utf8_to_utf16(plat::system_root());
  devinject::RemoveTrailingSlash(w);
  ASSERT_EQ(plat::make_dirs(root() + "/drives/C/Windows"), true);
  ASSERT_EQ(find_.GetFitableHalFiles({u"halnone.dll", u"halmps.dll", u"halacpi.dll"}, hal), 0u);
  EXPECT_EQ(hal, (pairs{{w + u"\\halmps.dll", u"hal.dll"},
                        {w + u"\\ntkrpamp.exe", u"ntkrnlpa.exe"},
                        {w + u"\\halacpi.dll", u"hal.dll"},
                        {w + u"\\ntkrnlpa.exe", u"ntkrnlpa.exe"},
                        {w + u"\\ntoskrnl.exe", u"ntoskrnl.exe"}}));
  EXPECT_TRUE(logged(u"Can not find the fitable hal files for halnone.dll"));
  EXPECT_TRUE(logged(u"Extract files from  X:\\Windows\\Driver Cache\\i386\\sp2.cab success."));
  EXPECT_EQ(file_bytes(host_c("Windows/halacpi.dll")), "sp2.cab:halacpi.dll");
  // Only names the table does not hold: nothing fits.
  EXPECT_EQ(find_.GetFitableHalFiles({u"halnone.dll"}, hal), DWORD(-1));
  EXPECT_TRUE(hal.empty());
}

}  // namespace driver_cabs_test
