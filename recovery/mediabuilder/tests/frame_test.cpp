// The wizard's sheet and kit page as presenters, and the crash dumps.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "mediabuilder/mediabuilder_app.h"
#include "mediabuilder/wizard_frame.h"
#include "mediabuilder_fixture.h"
#include "wizard_ui/message_box.h"

namespace frame_tests {

using namespace mediabuilder_test;
using namespace mediabuilder;

// What a sheet needs around it. The members are destroyed in reverse order, so each scope ends
// before the boxes or resources it refers to. Create the sheet after this object, so that it is
// gone before install is.
struct sheet_c {
  std::string log = use_test_log();
  ui::resources_c res;
  ui::scripted_message_box_c boxes;
  ui::message_box_scope_c box_scope{boxes};
  std::unique_ptr<ui::resources_scope_c> scope;
  CInstallInfo install;
  ProductInfo product;
  sheet_c() {
    std::string why;
    EXPECT_TRUE(res.load_file(std::string(MEDIABUILDER_RES_DIR) + "/mediabuilderRes.ENU.res", &why)) << why;
    // Made only after the file is loaded. The sheet reads its strings through the current
    // resources as early as its constructor, so the scope must exist by then.
    scope = std::make_unique<ui::resources_scope_c>(res);
    product.strProductFamily = u"QV Keldrane TDX";
    product.Product = PRODUCT_TDX;
  }
};

TEST(WizardFrame, KitPageChoosesTheWelcomeOrTheEntryPage) {
  sheet_c t;
  CMediaBuilderPropertySheet sheet(200, t.product, t.install);
  // The kit page's model. The checks through this reference all come before the first page change.
  ui::control_model_c& m = sheet.model();
  EXPECT_EQ(sheet.Current().Dialog(), PAGE_KIT);
  EXPECT_FALSE(m.find(ID_WIZBACK)->visible) << "no Back on the kit page";
  EXPECT_TRUE(m.find(ID_WIZNEXT)->enabled);
  EXPECT_EQ(m.check(IDC_KIT_ADK), 1);
  // Without the ampersand of the built-in caption, which shows that the string resource has
  // replaced it.
  EXPECT_EQ(m.text(ID_WIZNEXT), u"Next >") << "the captions of the language library";
  EXPECT_EQ(m.text(ID_VERSION_LABEL), u"QV Keldrane TDX") << "the TDX family: the family alone";
  EXPECT_EQ(m.text(2004), t.res.string(1800));

  // Nothing installed: the welcome page, and its Next stays with a message.
  sheet.on_command(ID_WIZNEXT);
  EXPECT_EQ(sheet.Current().Dialog(), PAGE_WELCOME);
  // The choice is stored although the kit is missing.
  EXPECT_EQ(sheet.Settings().GetUseADKAIKVersion(), KIT_ADK);
  sheet.on_command(ID_WIZNEXT);
  EXPECT_EQ(sheet.Current().Dialog(), PAGE_WELCOME);
  // One box for the second Next; the first changed the page without a message.
  EXPECT_EQ(t.boxes.shown().size(), 1u);
  sheet.on_command(ID_WIZBACK);
  ASSERT_EQ(sheet.Current().Dialog(), PAGE_KIT);

  // With the ADK installed the welcome page is skipped; Back is hidden, so it does nothing.
  install(winpe::kit_fixture_s{});
  sheet.on_command(ID_WIZBACK);
  EXPECT_EQ(sheet.Current().Dialog(), PAGE_KIT);
  // The kit was put in place after the sheet was built, so this also shows that Next looks for it
  // afresh.
  sheet.on_command(ID_WIZNEXT);
  EXPECT_EQ(sheet.Current().Dialog(), PAGE_ENTRY);
  sheet.on_command(ID_WIZNEXT);
  EXPECT_EQ(sheet.Current().Dialog(), PAGE_PLATFORM);
  // Without a "Help" section Help does nothing.
  sheet.on_command(ID_HELP);
  // The count is still the one from the welcome page.
  EXPECT_EQ(t.boxes.shown().size(), 1u);
  EXPECT_FALSE(sheet.ended());
  sheet.on_command(ID_CANCEL);
  EXPECT_TRUE(sheet.ended());
}

TEST(WizardFrame, TheQ5QLabelAndTheAikCdPagesPlace) {
  sheet_c t;
  t.product.Product = PRODUCT_Q5Q;
  t.product.strProductFamily = u"QV Keldrane Q5Q";
  // Family and product must be set before this line, because the constructor already builds the
  // label.
  CMediaBuilderPropertySheet sheet(200, t.product, t.install);
  EXPECT_EQ(sheet.model().text(ID_VERSION_LABEL), u"QV Keldrane Q5Q --- " + sheet.VersionText());
  sheet.Settings().SetUseADKAIKVersion(KIT_AIK);
  ASSERT_TRUE(sheet.SetActivePage(PAGE_LANGUAGE));
  sheet.on_command(ID_WIZNEXT);
  EXPECT_EQ(sheet.Current().Dialog(), PAGE_AIKCD) << "the AIK without its local packages needs the DVD";
  // Without a DVD or a copy of it the AIK CD page stays; the driver page's Back returns to it.
  sheet.on_command(ID_WIZNEXT);
  EXPECT_EQ(sheet.Current().Dialog(), PAGE_AIKCD);
  // Jumps there directly, since Next cannot leave the AIK CD page here. Back works from the
  // settings, not from the pages visited.
  ASSERT_TRUE(sheet.SetActivePage(PAGE_DRIVER));
  sheet.on_command(ID_WIZBACK);
  EXPECT_EQ(sheet.Current().Dialog(), PAGE_AIKCD);
  // With local packages the DVD is not needed, so the same Back now skips the AIK CD page.
  sheet.Settings().SetUseLocalAIKPackagePath(1);
  ASSERT_TRUE(sheet.SetActivePage(PAGE_DRIVER));
  sheet.on_command(ID_WIZBACK);
  EXPECT_EQ(sheet.Current().Dialog(), PAGE_LANGUAGE);
}

TEST(CrashDump, TheFirstFreeNumberThen98Again) {
  const std::string dir = std::string(std::getenv("TMPDIR")) + "/dumps";
  plat::make_dirs(dir);
  // The number is padded to two digits: 7 gives _07.
  EXPECT_EQ(crash_dump_file(dir, "mediabuilder.exe", 7), dir + "/mediabuilder.exe_07.dmp");
  // Takes number 0, so the crash below has to move on to 1 and leave this file as it is.
  std::ofstream(crash_dump_file(dir, "mb", 0)) << "old";
  // The statement runs in a child process, so neither the handler nor the crash touches the test
  // itself, while the dump stays on disk to be read. The child must still die from the signal
  // after the dump is written.
  EXPECT_EXIT(
      {
        InstallCrashHandler(2, dir, "mb");
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(file_bytes(crash_dump_file(dir, "mb", 0)), "old");
  const std::string first = file_bytes(crash_dump_file(dir, "mb", 1));
  EXPECT_NE(first.find("signal 11\n"), std::string::npos) << first;
  EXPECT_NE(first.find("type 2\n"), std::string::npos) << first;
  // With 0 and 1 present from above, every number from 0 to 98 is now taken.
  for (int n = 2; n <= 98; ++n) std::ofstream(crash_dump_file(dir, "mb", n)) << "old";
  EXPECT_EXIT(
      {
        InstallCrashHandler(3, dir, "mb");
        ::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // With no number free, 98 is written over: its "old" gives way to the new dump, and a file 99 is
  // never made.
  const std::string last = file_bytes(crash_dump_file(dir, "mb", 98));
  EXPECT_NE(last.find("signal 6\n"), std::string::npos) << last;
  struct stat st {};
  EXPECT_NE(::stat(crash_dump_file(dir, "mb", 99).c_str(), &st), 0);
}

}  // namespace frame_tests
