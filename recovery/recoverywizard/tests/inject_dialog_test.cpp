// The driver input dialog over device records: one checked driver per device,
// the device and driver properties, and a folder search of a fixture tree
// behind the waiting dialog with the search's progress texts.
#include "recoverywizard/inject_dialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devinject/dev_enum.h"
#include "devinject/sys_utils.h"
#include "platform/utf.h"
#include "recoverywizard/context.h"
#include "recoverywizard/path_dialog.h"
#include "wizard_fixture.h"
#include "wizard_ui/message_box.h"

namespace {

namespace fs = std::filesystem;
using devinject::DWORD;

devinject::_DR_DEVICE_INFO device(const char16_t* instance, const char16_t* hwid) {
  devinject::_DR_DEVICE_INFO d;
  d.InstanceId = instance;
  d.Desc = u"Storage controller";
  d.Manufacture = u"Maker";
  d.HardwareIds = {hwid};
  return d;
}

devinject::_DR_DRIVER_INFO driver(const char16_t* inf, int flag) {
  devinject::_DR_DRIVER_INFO d;
  d.InfOri = inf;
  d.Dir = u"C:\\drivers";
  d.Service = u"svc";
  d.Flag = flag;
  d.SupportOs = {{6, 1, 1}, {5, 2, 1}};
  return d;
}

// A search over the host folder: each INF naming a device's hardware id
// becomes a driver of it, each reported to the attached monitors.
struct search_c final : devinject::IDRInjectDriver {
  void Release() override {}
  DWORD Init(const std::u16string&) override { return 0; }
  void UninitInjectDriver() override {}
  DWORD AddDriverDir(const std::u16string&) override { return 0; }
  DWORD GetDevices(std::vector<devinject::_DR_DEVICE_INFO*>&) override { return 0; }
  DWORD SearchDriverDir(const std::u16string& folder, std::vector<devinject::_DR_DEVICE_INFO*>& devices) override {
    for (auto* m : devinject::attached_monitors()) m->OnStage(3);
    std::string host;
    if (!devinject::host_path_of(folder, &host)) return 3;
    std::vector<fs::path> infs;
    for (const auto& e : fs::recursive_directory_iterator(host))
      if (e.path().extension() == ".inf") infs.push_back(e.path());
    std::sort(infs.begin(), infs.end());
    for (const auto& inf : infs) {
      for (auto* m : devinject::attached_monitors()) m->OnProgress(plat::utf8_to_utf16(inf.filename().string()));
      std::ifstream in(inf);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto* d : devices)
        if (text.find(plat::utf16_to_utf8(*d->HardwareIds.begin())) != std::string::npos) {
          d->Drivers.push_back(driver(plat::utf8_to_utf16(inf.filename().string()).c_str(), 0));
          d->Flag = 2;
        }
    }
    return 0;
  }
  DWORD InjectDriver(std::vector<devinject::_DR_DEVICE_INFO*>& devices) override {
    for (const auto* d : devices)
      for (const auto& drv : d->Drivers)
        if (drv.Flag == 1) injected.push_back(drv.InfOri);
    return 0;
  }
  DWORD PreparePostInstallDriver(const std::u16string&, std::vector<devinject::_DR_DEVICE_INFO*>&) override { return 0; }
  std::vector<std::u16string> injected;
};

struct owned_search_c final : devinject::IDRInjectDriver {
  search_c* inner;
  void Release() override { delete this; }
  DWORD Init(const std::u16string& s) override { return inner->Init(s); }
  void UninitInjectDriver() override {}
  DWORD AddDriverDir(const std::u16string&) override { return 0; }
  DWORD GetDevices(std::vector<devinject::_DR_DEVICE_INFO*>&) override { return 0; }
  DWORD SearchDriverDir(const std::u16string& f, std::vector<devinject::_DR_DEVICE_INFO*>& d) override {
    return inner->SearchDriverDir(f, d);
  }
  DWORD InjectDriver(std::vector<devinject::_DR_DEVICE_INFO*>& d) override { return inner->InjectDriver(d); }
  DWORD PreparePostInstallDriver(const std::u16string&, std::vector<devinject::_DR_DEVICE_INFO*>&) override { return 0; }
};

struct dialog_drop_c final : devinject::ILogOutput {
  void Release() override { delete this; }
  void OutputA(int, DWORD, const char*) override {}
  void OutputW(int, DWORD, const char16_t*) override {}
};

class InjectDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    wizard_test::drives({{"C", "fixed"}, {"X", "ramdisk"}});
    std::ofstream(wizard_test::root() + "/host_facts.cfg") << "system_root = X:\\windows\n";
    fs::create_directories(wizard_test::root() + "/drives/X/windows/system32");
  }
  wizard_test::english_s english_;
  ui::message_queue_c q_;
  wizard::CDRContextImp ctx_{&q_, nullptr};
  wizard::context_scope_c ctx_scope_{ctx_};
};

TEST_F(InjectDialog, OneCheckedDriverPerDevice) {
  auto a = device(u"PCI\\VEN_8086&DEV_1234\\1", u"PCI\\VEN_8086&DEV_1234");
  a.Flag = 1;
  a.Drivers = {driver(u"first.inf", 0), driver(u"second.inf", 1)};
  auto twin = device(u"pci\\ven_8086&dev_1234\\1", u"PCI\\VEN_8086&DEV_1234");
  wizard::DlgInjectDriver d(&q_, 0, nullptr);
  d.m_devices = {&a, &twin};
  d.OnInitDialog();
  EXPECT_EQ(d.tree_devices().size(), 1u);  // the same instance in other case
  const auto& props = d.model().find(wizard::ctl_inject_device_props)->items;
  ASSERT_EQ(props.size(), 5u);
  EXPECT_NE(props[0].find(u"\tIntel Corporation"), std::u16string::npos);
  EXPECT_NE(props[4].find(u"\tPCI\\VEN_8086&DEV_1234;"), std::u16string::npos);
  EXPECT_NE(d.model().find(wizard::ctl_inject_driver_props)->items[2].find(u"\tMicrosoft Windows 7;;"),
            std::u16string::npos);
  EXPECT_FALSE(d.driver_checked(0));
  EXPECT_TRUE(d.driver_checked(1));
  EXPECT_EQ(d.model().selection(wizard::ctl_inject_drivers), 1);
  EXPECT_TRUE(d.model().find(ui::IDOK)->enabled);

  d.OnDriverClick(0, true);  // checking the first unchecks the second
  EXPECT_TRUE(d.driver_checked(0));
  EXPECT_FALSE(d.driver_checked(1));
  EXPECT_EQ(a.Drivers.front().Flag, 1);
  EXPECT_EQ(a.Drivers.back().Flag, 0);
  EXPECT_EQ(a.Flag, 1u);  // the device's own flag stays
  d.OnDriverClick(0, false);  // a click on the label only selects
  EXPECT_EQ(a.Drivers.front().Flag, 1);
  d.OnDriverClick(0, true);  // unchecking the only checked one
  EXPECT_EQ(a.Drivers.front().Flag, 0);
  EXPECT_FALSE(d.model().find(ui::IDOK)->enabled);
  d.on_command(ui::IDOK);
  EXPECT_EQ(d.result(), ui::IDOK);
}

TEST_F(InjectDialog, AFolderSearchShowsProgressAndTheFoundDrivers) {
  const std::string tree = wizard_test::root() + "/drives/C/drivers";
  fs::create_directories(tree + "/net");
  fs::create_directories(tree + "/storage");
  std::ofstream(tree + "/net/e1000.inf") << "PCI\\VEN_8086&DEV_100E\n";
  std::ofstream(tree + "/storage/lsi.inf") << "PCI\\VEN_1000&DEV_0030\n";
  auto lsi = device(u"PCI\\VEN_1000&DEV_0030\\1", u"PCI\\VEN_1000&DEV_0030");
  auto other = device(u"PCI\\VEN_15AD&DEV_07B0\\1", u"PCI\\VEN_15AD&DEV_07B0");
  search_c search;

  // Alone: the texts of the search reach the waiting dialog; a device left
  // without a driver gives 1168.
  wizard::DriverFindDlg find(q_, 0, &search, u"C:\\drivers\\", {&lsi, &other}, "", nullptr);
  EXPECT_EQ(find.DoModal(), ui::IDOK);
  EXPECT_EQ(find.search_result(), wizard::search_missing_driver);
  EXPECT_EQ(find.model().text(wizard::ctl_wait_text), u"lsi.inf");
  EXPECT_TRUE(devinject::attached_monitors().empty());
  wizard::DriverFindDlg none(q_, 0, nullptr, u"C:\\drivers\\", {&lsi}, "", nullptr);
  none.DoModal();
  EXPECT_EQ(none.search_result(), wizard::search_no_injection);
  lsi.Drivers.clear();
  lsi.Flag = 0;

  // Through the dialog: the folder chosen in the folder dialog, searched,
  // and the found driver listed for the device; every device with a driver
  // ends the folder loop.
  int folder_dialogs = 0;
  wizard::DlgInjectDriver d(&q_, 0, [&](ui::presenter_i& p) {
    auto* path = dynamic_cast<wizard::CDRPathDialog*>(&p);
    ASSERT_NE(path, nullptr);
    ++folder_dialogs;
    path->model().set_text(wizard::ctl_path_places, u"C:\\drivers\\");
    path->on_command(wizard::ctl_path_go);
    path->on_command(wizard::ctl_path_ok);
  });
  d.m_devices = {&lsi};
  d.m_inject = &search;
  d.OnInitDialog();
  EXPECT_TRUE(d.model().find(wizard::ctl_inject_drivers)->items.empty());
  d.on_command(wizard::ctl_inject_add_folder);
  EXPECT_EQ(folder_dialogs, 1);
  EXPECT_EQ(lsi.Flag, 2u);
  EXPECT_EQ(d.model().find(wizard::ctl_inject_drivers)->items, std::vector<std::u16string>{u"lsi.inf"});
  d.OnDriverClick(0, true);
  EXPECT_EQ(lsi.Drivers.front().Flag, 1);
  EXPECT_TRUE(d.model().find(ui::IDOK)->enabled);
}

// As the restore page's input dialog: the page's devices shown, the user's
// choice injected by the page afterwards.
TEST_F(InjectDialog, TheRestorePagesInputDialog) {
  search_c search;
  auto* inject = new owned_search_c();
  inject->inner = &search;
  wizard::CPageTDXRest page(&q_, new dialog_drop_c());
  page.AttachInjection(inject, nullptr, nullptr);
  auto* dev = new devinject::_DR_DEVICE_INFO(device(u"PCI\\VEN_1000&DEV_0030\\1", u"PCI\\VEN_1000&DEV_0030"));
  dev->Flag = 1;
  dev->Drivers = {driver(u"a.inf", 1), driver(u"b.inf", 0)};
  page.devices().push_back(dev);
  size_t shown = 0;
  page.set_input_dialog(wizard::MakeInjectInputDialog(q_, "", [&](ui::presenter_i& p) {
    auto& d = dynamic_cast<wizard::DlgInjectDriver&>(p);
    ++shown;
    EXPECT_EQ(d.tree_devices().size(), 1u);
    d.OnDriverClick(1, true);
    d.on_command(ui::IDOK);
  }));
  page.OnInputDriver();
  EXPECT_EQ(shown, 1u);
  EXPECT_EQ(search.injected, std::vector<std::u16string>{u"b.inf"});
}

}  // namespace
