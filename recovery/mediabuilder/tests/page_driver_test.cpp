// The driver page over the window model: INF files chosen by hand with their
// duplicates, rows removed, the local critical devices' drivers from the
// collector loaded out of the builder's folder, and the list handed to the
// settings on Next, from which the build copies each driver.
#include "mediabuilder/page_driver.h"

#include <filesystem>

#include "mediabuilder/generator.h"
#include "mediabuilder_fixture.h"
#include "wizard_ui/message_box.h"

namespace page_driver_tests {

using namespace mediabuilder_test;
using mediabuilder::CPageDriver;
using strings = std::vector<std::u16string>;

// Used both as the ClassGuid in the INF texts and as the name of the device file, which ties the
// simulated device to its class.
constexpr const char* net_class = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
// The expected box captions, messages, button text and tooltip in the tests are these strings,
// with %s filled by the INF path, so a change here has to be made there too.
const char* const catalogue =
    "STRINGTABLE\n105 \"Create\"\n200 \"Drivers\"\n210 \"Error\"\n211 \"Information\"\n1200 \"Add drivers\"\n"
    "1210 \"The driver %s is listed already.\"\n1211 \"Select a driver first.\"\n1213 \"Local critical devices\"\n"
    "1214 \"The collector is not available.\"\n1215 \"No critical device found.\"\nEND\n";

// Takes a path relative to drive C with forward slashes, and makes the parent folders before the
// file is opened.
void put(const std::string& rel, const std::string& text) {
  const size_t s = rel.rfind('/');
  if (s != std::string::npos) plat::make_dirs(host_c(rel.substr(0, s)));
  std::ofstream(host_c(rel), std::ios::binary) << text;
}

// Builds a whole INF for one device. The stem names the catalog, the .sys file and the device
// description, so a test has to put files of the same stem where the build is to find them. Two
// INFs made with equal arguments differ in nothing but their path.
std::string inf_text(const std::string& cls, const std::string& id, const std::string& stem) {
  return "[Version]\nSignature=\"$Windows NT$\"\nClass=Net\nClassGuid=" + cls + "\nProvider=Acme\nCatalogFile=" + stem +
         ".cat\nDriverVer=01/01/2020,1.0.0.0\n[Manufacturer]\nAcme=Acme,NTamd64\n[Acme.NTamd64]\n\"" + stem +
         "\" = inst, " + id + "\n[DestinationDirs]\nDefaultDestDir=12\n[inst]\nCopyFiles=files\n"
         "[inst.NTamd64]\nCopyFiles=files\n[files]\n" + stem + ".sys\n";
}

// The order of the members matters. The page comes last and is destroyed first, while the settings
// and resources it was given pointers to are still alive. The message box scope follows the boxes
// it refers to for the same reason.
struct page_c {
  std::string log = use_test_log();
  ui::resources_c res;
  mediabuilder::WizardSettings settings;
  ui::scripted_message_box_c boxes;
  ui::message_box_scope_c scope{boxes};
  strings chosen;  // what the file dialog answers, in order; past them: cancelled
  std::unique_ptr<CPageDriver> page;
  page_c() {
    std::string why;
    EXPECT_TRUE(res.parse(catalogue, &why)) << why;
    plat::make_dirs(plat::host_root() + "/builder");
    mediabuilder::page_driver_env_s env;
    env.settings = &settings;
    env.res = &res;
    env.library_folder = plat::host_root() + "/builder";
    // The callback holds this object's address, so a page_c must stay where it was constructed.
    // Each click on Add takes one answer from the front of the list.
    env.open_inf = [this](std::u16string* p) {
      if (chosen.empty()) return false;
      *p = chosen.front();
      chosen.erase(chosen.begin());
      return true;
    };
    page = std::make_unique<CPageDriver>(env);
    EXPECT_EQ(page->OnInitDialog(), 1);
  }
  // Column 4 of a row holds the INF path, the value by which the tests tell rows apart.
  strings paths() const {
    strings out;
    for (const auto& r : page->rows()) out.push_back(r.cols[4]);
    return out;
  }
  // Gives every box since the page was created, not just the latest, so a comparison of the whole
  // list also proves that no other box appeared.
  strings box_texts() const {
    strings out;
    for (const auto& b : boxes.shown()) out.push_back(b.caption + u": " + b.text);
    return out;
  }
  // Kept out of the constructor so that a test can first see the page without its collector.
  // copy_file throws when the target exists, so one call per builder folder is the limit.
  void collector() {
    std::filesystem::copy_file(DEVCOLLECT_SO, plat::host_root() + "/builder/libdevcollect.so");
  }
};

TEST(PageDriver, InfFilesByHandWithTheirDuplicates) {
  page_c t;
  put("drv/a/a.inf", inf_text(net_class, "PCI\\VEN_1", "a"));
  put("DRV/a/A.inf", inf_text(net_class, "PCI\\VEN_1", "a"));
  put("drv/b/b.inf", inf_text(net_class, "PCI\\VEN_1", "a"));  // equal fields, another path
  // The second answer repeats the first exactly and is the only one refused. The third differs
  // from it in letter case alone and the fourth has equal fields under another path; both get
  // rows, so duplicates are judged by the path as spelled.
  t.chosen = {u"C:\\drv\\a\\a.inf", u"C:\\drv\\a\\a.inf", u"C:\\DRV\\a\\A.inf", u"C:\\drv\\b\\b.inf"};
  for (int i = 0; i < 5; ++i) t.page->on_command(CPageDriver::IDC_ADD);  // the last one cancelled
  // Five clicks leave three rows and one box: the duplicate gives the box, and the cancelled
  // dialog gives neither a row nor a message.
  EXPECT_EQ(t.paths(), (strings{u"C:\\drv\\a\\a.inf", u"C:\\DRV\\a\\A.inf", u"C:\\drv\\b\\b.inf"}));
  EXPECT_EQ(t.box_texts(), (strings{u"Error: The driver C:\\drv\\a\\a.inf is listed already."}));
  EXPECT_EQ(t.boxes.shown()[0].style, ui::MB_OK | ui::MB_ICONERROR);
  const auto& r = t.page->rows()[0];
  EXPECT_EQ(r.cols[0], u"Net");
  EXPECT_EQ(r.cols[1], u"Acme");
  // The list control of the window model has to hold as many items as the page has rows.
  EXPECT_EQ(t.page->model().find(CPageDriver::IDC_LIST)->items.size(), 3u);
  // An INF that does not open still gets its row.
  t.chosen = {u"C:\\drv\\none.inf"};
  t.page->on_command(CPageDriver::IDC_ADD);
  EXPECT_EQ(t.paths().back(), u"C:\\drv\\none.inf");
  // With no readable INF the class column stays empty and only the path identifies the row.
  EXPECT_EQ(t.page->rows().back().cols[0], u"");
}

TEST(PageDriver, RemoveNextAndBack) {
  page_c t;
  put("drv/a/a.inf", inf_text(net_class, "PCI\\VEN_1", "a"));
  t.chosen = {u"C:\\drv\\a\\a.inf"};
  t.page->on_command(CPageDriver::IDC_ADD);
  t.page->on_command(CPageDriver::IDC_REMOVE);  // nothing selected
  EXPECT_EQ(t.box_texts(), (strings{u"Error: Select a driver first."}));
  EXPECT_EQ(t.page->OnSetActive(), 1);
  EXPECT_EQ(t.page->next_button_text(), u"Create");
  // Next hands the current rows to the settings, so the list is read from there only after this
  // call.
  EXPECT_EQ(t.page->OnWizardNext(), CPageDriver::page_working);
  EXPECT_EQ(t.settings.GetDriverCfgFileList(), (strings{u"C:\\drv\\a\\a.inf"}));
  ASSERT_TRUE(t.page->model().select(CPageDriver::IDC_LIST, 0));
  t.page->on_command(CPageDriver::IDC_REMOVE);
  EXPECT_TRUE(t.page->rows().empty());
  EXPECT_EQ(t.page->OnWizardNext(), CPageDriver::page_working);
  // The second Next replaces the earlier list instead of adding to it; otherwise the removed
  // driver would still reach the build.
  EXPECT_TRUE(t.settings.GetDriverCfgFileList().empty());
  const auto m = messages(t.log);
  EXPECT_NE(std::find(m.begin(), m.end(), "CPageDriver -- There is no any driver selected, No Driver inject."), m.end());
  struct row {
    int kit, local, back;
  };
  // The target of Back depends on two settings. Of the three pairs tried, only kit 1 without a
  // local package path leads to 2009; kit 2, and kit 1 with a local path, lead to 2010.
  for (const row& r : {row{2, 0, 2010}, row{1, 1, 2010}, row{1, 0, 2009}}) {
    t.settings.SetUseADKAIKVersion(r.kit);
    t.settings.SetUseLocalAIKPackagePath(r.local);
    EXPECT_EQ(t.page->OnWizardBack(), r.back) << r.kit << r.local;
  }
  std::u16string tip;
  EXPECT_TRUE(t.page->OnTooltip(CPageDriver::IDC_LOCAL, &tip));
  EXPECT_EQ(tip, u"Local critical devices");
  // The Add button has no tooltip, and the call reports that by returning false.
  EXPECT_FALSE(t.page->OnTooltip(CPageDriver::IDC_ADD, &tip));
}

TEST(PageDriver, LocalDevicesListedAndCopiedByTheBuild) {
  page_c t;
  // Written to the host root by climbing out of drives/C, which exists because the log was set up
  // when the page_c was constructed.
  put("../../host_facts.cfg", "version = 6.1.7601\narchitecture = 9\n");
  plat::make_dirs(plat::host_root() + "/devices");
  // The file is named after the device class, and its hardware ID equals the one in oem1.inf
  // below. That match leads from the device to its driver.
  std::ofstream(plat::host_root() + "/devices/" + net_class + ".cfg")
      << "[nic]\nInstanceId = PCI\\VEN_1111&DEV_0001\\1\nHardwareIds = PCI\\VEN_1111&DEV_0001\n";
  put("Windows/INF/oem1.inf", inf_text(net_class, "PCI\\VEN_1111&DEV_0001", "acmenic"));
  put("Windows/System32/drivers/acmenic.sys", "sys");
  put("Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/acmenic.cat", "cat");
  put("Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/oem1.cat", "cat");  // the installed INF's own
  // No collector in the builder's folder yet.
  t.page->on_command(CPageDriver::IDC_LOCAL);
  EXPECT_EQ(t.box_texts(), (strings{u"Error: The collector is not available."}));
  t.collector();
  // The Q5Q family asks for its own collector, which is not there.
  t.settings.SetProduct(mediabuilder::PRODUCT_Q5Q);
  t.page->on_command(CPageDriver::IDC_LOCAL);
  // A second box although libdevcollect.so is now in place: this product does not fall back to the
  // other collector.
  EXPECT_EQ(t.box_texts().size(), 2u);
  std::filesystem::copy_file(DEVCENSUS_SO, plat::host_root() + "/builder/libdevcensus.so");
  t.page->on_command(CPageDriver::IDC_LOCAL);
  EXPECT_EQ(t.paths(), (strings{u"C:\\Windows\\INF\\oem1.inf"}));
  t.settings.SetProduct(mediabuilder::PRODUCT_TDX);
  t.page->on_command(CPageDriver::IDC_LOCAL);  // every INF a duplicate the second time
  // The count of boxes stays at two. A duplicate from the collector is passed over silently,
  // unlike one chosen by hand, which gets an error box.
  EXPECT_EQ(t.box_texts().size(), 2u);
  EXPECT_EQ(t.paths(), (strings{u"C:\\Windows\\INF\\oem1.inf"}));  // the catalog and .sys add no rows
  EXPECT_EQ(t.page->OnWizardNext(), CPageDriver::page_working);
  mediabuilder::CMediaBuilderGenerator g;
  plat::make_dirs(host_c("pe/mount"));
  std::u16string moved;
  ASSERT_EQ(t.settings.GetDriverCfgFileList().size(), 1u);
  // Takes the path exactly as the page handed it to the settings. The .sys file and the catalog
  // are not in that list; the copy finds them itself from the INF.
  EXPECT_EQ(g.CopyOEMDrivers(u"C:\\pe", t.settings.GetDriverCfgFileList()[0], &moved), 0u);
  for (const char* f : {"oem1.inf", "acmenic.sys", "acmenic.cat"})
    EXPECT_FALSE(file_bytes(host_c(std::string("pe/mount/QVOEMDrivers/Driver000/") + f)).empty()) << f;
  // A machine without critical devices: the information box.
  std::filesystem::remove(plat::host_root() + "/devices/" + std::string(net_class) + ".cfg");
  t.page->on_command(CPageDriver::IDC_LOCAL);
  // The message depends on what the collector finds, not on the list, which still holds the row
  // from before.
  EXPECT_EQ(t.box_texts().back(), u"Information: No critical device found.");
}

}  // namespace page_driver_tests
