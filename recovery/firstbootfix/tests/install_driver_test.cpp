// The first-boot installer over a restored system's post-install folder made
// by the tests (the device XML written by devinject's writer) and the
// SetupAPI stand-in's devices; the program itself run on such a host.
#include "firstbootfix/install_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devinject/dev_xml.h"
#include "engine_process.h"
#include "host_root_fixture.h"
#include "platform/devices.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "devinject_fixture.h"

using namespace firstbootfix;
using strings = std::vector<std::u16string>;

namespace {

constexpr const char* net_class = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
const std::u16string folder = u"C:\\Windows\\temp\\BMR\\PostInstallDriver";

using lines_s = devinject_test::log_lines_s;

class firstbootfix_install : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C/Windows");
    plat::make_dirs(_root + "/devices");
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
  }
  std::string post(const std::string& rel = "") const {
    return host("Windows/temp/BMR/PostInstallDriver") + (rel.empty() ? "" : "/" + rel);
  }
  // A driver subfolder with an INF whose one model lists the ids.
  void driver(const std::string& dir, const std::string& inf, const std::string& ids) {
    plat::make_dirs(post(dir));
    std::ofstream(post(dir + "/" + inf)) << "[Version]\nSignature=\"$Windows NT$\"\nClassGuid=" << net_class
                                         << "\n[Manufacturer]\nAcme=Acme\n[Acme]\n\"Nic\" = inst, " << ids << "\n";
  }
  void devices(const std::string& text) { std::ofstream(_root + "/devices/" + net_class + ".cfg") << text; }
  static devinject::_DEVXML_DEVICE entry(const char16_t* instance, strings ids, const char16_t* dir,
                                         const char16_t* inf) {
    devinject::_DEVXML_DEVICE d;
    d.InstanceId = instance;
    d.HardwareIds = std::move(ids);
    if (dir) {
      devinject::_DEVXML_DRIVER drv;
      drv.Dir = dir;
      drv.InfOri = inf;
      d.Drivers.push_back(drv);
    }
    return d;
  }
  void list(const std::vector<devinject::_DEVXML_DEVICE>& devs) {
    plat::make_dirs(post());
    devinject::CDRLog quiet(static_cast<devinject::ILogOutput*>(nullptr));
    devinject::DevXml xml(&quiet);
    ASSERT_EQ(xml.WriteXml(folder + u"\\DevicePostInstall.xml", devs), 0u);
  }
  // The device section's InfPath and InstallFlags lines, as the stand-in keeps them.
  std::string shown(const std::string& section) const {
    std::ifstream in(_root + "/devices/" + net_class + ".cfg");
    std::string out, l;
    bool here = false;
    while (std::getline(in, l)) {
      if (!l.empty() && l[0] == '[') here = l == "[" + section + "]";
      else if (here && (l.rfind("InfPath", 0) == 0 || l.rfind("InstallFlags", 0) == 0)) out += l + "\n";
    }
    return out;
  }
  size_t lines_with(const std::u16string& text) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::u16string::npos;
    return n;
  }
  strings lines_;
  devinject::CDRLog log_{new lines_s(&lines_)};
};

TEST_F(firstbootfix_install, NoFolderOneErrorLineNothingInstalled) {
  devices("[nic]\nInstanceId = PCI\\VEN_1111&DEV_0001\\1\nHardwareIds = PCI\\VEN_1111&DEV_0001\n");
  EXPECT_EQ(CInstallDriver::InstallDriver(&log_), 0u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(u"CInstallDriver::GetDriverPairs: Folder[" + folder + u"] doesn't exist"),
            std::u16string::npos);
  EXPECT_NE(lines_[0].find(u"ERRORCODE : [2]"), std::u16string::npos);
  EXPECT_EQ(shown("nic"), "");
  // A link in the folder's place counts as no folder.
  plat::make_dirs(host("elsewhere"));
  plat::make_dirs(host("Windows/temp/BMR"));
  ASSERT_EQ(::symlink(host("elsewhere").c_str(), post().c_str()), 0);
  std::u16string f;
  EXPECT_NE(CInstallDriver::GetPostInstallFolder(f), 0u);
}

TEST_F(firstbootfix_install, EachDeviceByItsFirstIdForced) {
  devices(
      "[a]\nInstanceId = PCI\\VEN_1111&DEV_0001\\1\nHardwareIds = PCI\\VEN_1111&DEV_0001\n"
      "[b]\nInstanceId = PCI\\VEN_1111&DEV_0002\\1\nHardwareIds = PCI\\VEN_1111&DEV_0002\n"
      "[c]\nInstanceId = PCI\\VEN_2222&DEV_0001\\1\nHardwareIds = PCI\\VEN_2222&DEV_0001\n"
      "[d]\nInstanceId = PCI\\VEN_3333&DEV_0001\\1\nHardwareIds = PCI\\VEN_3333&DEV_0001\n");
  driver("nic", "nic.inf", "PCI\\VEN_1111&DEV_0001, PCI\\VEN_1111&DEV_0002");
  driver("shared", "shared.inf", "PCI\\VEN_2222&DEV_0001, PCI\\VEN_3333&DEV_0001");
  driver("nobody", "nobody.inf", "PCI\\VEN_9999&DEV_0001");
  plat::make_dirs(host("outside"));
  std::ofstream(host("outside/evil.inf")) << "[Version]\n";
  ASSERT_EQ(::symlink(host("outside").c_str(), post("linked").c_str()), 0);
  list({
      entry(u"A", {u"PCI\\VEN_1111&DEV_0001", u"PCI\\VEN_1111&DEV_0002"}, u"nic", u"nic.inf"),
      entry(u"NODRIVER", {u"PCI\\VEN_1111&DEV_0002"}, nullptr, nullptr),
      entry(u"NOIDS", {}, u"nic", u"nic.inf"),
      entry(u"C", {u"PCI\\VEN_2222&DEV_0001"}, u"shared", u"shared.inf"),
      entry(u"D", {u"PCI\\VEN_3333&DEV_0001"}, u"shared", u"shared.inf"),
      entry(u"UP", {u"PCI\\VEN_1111&DEV_0002"}, u"..\\..", u"nic.inf"),
      entry(u"DOTS", {u"PCI\\VEN_1111&DEV_0002"}, u"..", u"nic.inf"),
      entry(u"DEEP", {u"PCI\\VEN_1111&DEV_0002"}, u"nic", u"..\\..\\..\\evil.inf"),
      entry(u"LINK", {u"PCI\\VEN_1111&DEV_0002"}, u"linked", u"evil.inf"),
      entry(u"NOBODY", {u"PCI\\VEN_9999&DEV_0001"}, u"nobody", u"nobody.inf"),
  });
  std::vector<DriverPair> pairs;
  EXPECT_EQ(CInstallDriver::GetDriverPairs(&log_, pairs), 0u);
  strings infs;
  for (const auto& p : pairs) infs.push_back(p.InfPath);
  const std::u16string nic = folder + u"\\nic\\nic.inf", shared = folder + u"\\shared\\shared.inf";
  EXPECT_EQ(infs, (strings{nic, nic, shared, shared, folder + u"\\nobody\\nobody.inf"}));
  EXPECT_EQ(lines_with(u"is no plain name"), 3u);
  EXPECT_EQ(lines_with(u"is no file of its folder"), 1u);  // the linked folder
  EXPECT_EQ(lines_with(u"NODRIVER"), 0u);                   // skipped without a line

  lines_.clear();
  EXPECT_EQ(CInstallDriver::InstallDriver(&log_), 0u);
  // A by its first id only: B, which only the second id names, keeps no INF.
  EXPECT_EQ(shown("a"), "InfPath = C:\\Windows\\temp\\BMR\\PostInstallDriver\\nic\\nic.inf\nInstallFlags = 1\n");
  EXPECT_EQ(shown("b"), "");
  EXPECT_EQ(shown("c"), "InfPath = C:\\Windows\\temp\\BMR\\PostInstallDriver\\shared\\shared.inf\nInstallFlags = 1\n");
  EXPECT_EQ(shown("d"), shown("c"));
  EXPECT_EQ(lines_with(u"CInstallDriver::InstallDriver: Succeed to install[" + shared), 2u);
  EXPECT_EQ(lines_with(u"Succeed to install[" + nic + u", PCI\\VEN_1111&DEV_0001]"), 1u);
  EXPECT_EQ(lines_with(u"Fail to install[" + folder + u"\\nobody\\nobody.inf, PCI\\VEN_9999&DEV_0001]   ERRORCODE : [" +
                       plat::utf8_to_utf16(std::to_string(int(plat::devices::ERROR_NO_SUCH_DEVINST))) +
                       u"], LEVEL : [0]"),
            1u);
}

TEST_F(firstbootfix_install, UpdateOutcomes) {
  namespace dev = plat::devices;
  devices("[a]\nInstanceId = X\\1\nHardwareIds = X\\ID\n");
  driver("x", "x.inf", "X\\ID");
  driver("y", "y.inf", "Y\\ID");
  const std::u16string x = folder + u"\\x\\x.inf", y = folder + u"\\y\\y.inf";
  struct row {
    const char* name;
    const char16_t* id;
    std::u16string inf;
    uint32_t flags;
    bool ok;
    uint32_t error;
  };
  const row rows[] = {
      {"no id", u"", x, 1, false, 87},
      {"an INF that is not there", u"X\\ID", folder + u"\\x\\none.inf", 1, false, 2},
      {"no model for the id", u"X\\ID", y, 1, false, dev::ERROR_NO_DRIVER_SELECTED},
      {"installed, any case", u"x\\id", x, 0, true, 0},
      {"again without force: no better", u"X\\ID", x, 0, false, 259},
      {"again forced", u"X\\ID", x, dev::INSTALLFLAG_FORCE, true, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int reboot = 7;
    EXPECT_EQ(dev::UpdateDriverForPlugAndPlayDevicesW(nullptr, r.id, r.inf.c_str(), r.flags, &reboot), r.ok);
    if (!r.ok) EXPECT_EQ(plat::last_error(), r.error);
    EXPECT_EQ(reboot, 0);
  }
  EXPECT_EQ(shown("a"), "InfPath = " + plat::utf16_to_utf8(x) + "\nInstallFlags = 1\n");
}

TEST_F(firstbootfix_install, ProgramInstallsOnTheRestoredHost) {
  // The product's log folder, where the program's log goes.
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\QV\\Keldrane TDX\\InstallPath",
                                 plat::KEY_ALL_ACCESS, &k, nullptr),
            0u);
  const std::u16string product = u"C:\\Product";
  ASSERT_EQ(plat::reg_set_value(k, u"Path", plat::REG_SZ, product.c_str(), uint32_t((product.size() + 1) * 2)), 0u);
  plat::reg_close_key(k);
  devices("[a]\nInstanceId = PCI\\VEN_1111&DEV_0001\\1\nHardwareIds = PCI\\VEN_1111&DEV_0001\n");
  driver("nic", "nic.inf", "PCI\\VEN_1111&DEV_0001");
  list({entry(u"A", {u"PCI\\VEN_1111&DEV_0001"}, u"nic", u"nic.inf")});
  ha_test::launch_s l;
  l.program = FIRSTBOOTFIX_PATH;
  l.args = {"ignored", "arguments"};
  l.root = _root;
  ha_test::process_c p = ha_test::spawn(l);
  const int status = p.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(shown("a"), "InfPath = C:\\Windows\\temp\\BMR\\PostInstallDriver\\nic\\nic.inf\nInstallFlags = 1\n");
  bool logged = false;
  for (const auto& e : std::filesystem::directory_iterator(host("Product/Logs"))) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), {});
    const std::u16string text = b.size() >= 2 && b[0] == '\xFF' ? plat::utf16le_units(b.data() + 2, b.size() - 2)
                                                                 : plat::utf8_to_utf16(b);
    logged = logged || text.find(u"Succeed to install[") != std::u16string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
