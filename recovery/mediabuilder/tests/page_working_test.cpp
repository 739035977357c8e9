// The working page over the window model: the worker runs the real
// generator on the ADK fixture while the window thread runs its loop; the
// cancel protocol through the stop thread, the clean-up by the step that was
// running, the status line by step and the result view.
#include "mediabuilder/mediabuilder_app.h"
#include "mediabuilder/page_working.h"

#include "mediabuilder/pages.h"
#include "mediabuilder_fixture.h"
#include "wizard_ui/message_box.h"

namespace page_working_tests {

using namespace mediabuilder_test;
using namespace mediabuilder;
using strings = std::vector<std::u16string>;

const char* const catalogue =
    "STRINGTABLE\n104 \"Finish\"\n108 \"Question\"\n109 \"here\"\n120 \"X86\"\n121 \"AMD64\"\n122 \"both\"\n"
    "123 \"none\"\n200 \"Builder\"\n1400 \"Building\"\n1402 \"ISO made\"\n1403 \"Target:\"\n1404 \"Platform:\"\n"
    "1405 \"Failed\"\n1406 \"opens the folder\"\n1407 \"Stop the build?\"\n1408 \"Cancelling\"\n1409 \"Cancelled\"\n"
    "1410 \"Stick made\"\n1411 \"Failing\"\n1420 \"Preparing\"\n1421 \"Folder\"\n1422 \"copype %s\"\n"
    "1423 \"mount %s\"\n1428 \"commit %s\"\n1429 \"iso\"\n1440 \"No kit\"\n1452 \"Packages failed\"\n"
    "1460 \"Call Q5Q support.\"\n1461 \"Call TDX support.\"\n1462 \"Commit too slow\"\nEND\n";

struct recorder_c final : link_opener_i {
  strings opened;
  bool open(const std::u16string& l) override {
    opened.push_back(l);
    return true;
  }
};

struct working_c {
  std::string log = use_test_log();
  ui::resources_c res;
  WizardSettings settings;
  ProductInfo product;
  BuildState state;
  catalogue_library_c stores{built_catalogue()};  // the boot stores beside the built program
  int usb = 0;
  ui::scripted_message_box_c boxes;
  ui::message_box_scope_c scope{boxes};
  ui::message_queue_c queue;
  std::function<void(uint32_t, const int*)> at_step;
  std::unique_ptr<CPageWorking> page;
  explicit working_c(bool kit = true) {
    std::string why;
    EXPECT_TRUE(res.parse(catalogue, &why)) << why;
    if (kit) install(winpe::kit_fixture_s{});
    plat::make_dirs(host_c("out"));
    settings.SetUseADKAIKVersion(KIT_ADK);
    settings.SetPlatform(PLATFORM_X86);
    settings.SetLanguage(1);
    settings.SetImgDstPath(u"C:\\out");
    settings.SetImgName(u"rec.ISO");
    settings.SetImgFullPath(u"C:\\out\\rec.ISO");
    product.strCDLabel = u"BMR_CD";
    product.CfgFile = u"C:\\cfg\\none.ini";
    page_working_env_s e;
    e.settings = &settings;
    e.res = &res;
    e.product = &product;
    e.usb_stick = &usb;
    e.state = &state;
    e.library = &stores;
    e.queue = &queue;
    e.pause_long_ms = e.pause_short_ms = 0;
    e.prepare_generator = [](CMediaBuilderGenerator& g) {
      g.SetEnv(u"Path", u"C:\\Windows\\System32");
      g.SetEnv(u"PROCESSOR_ARCHITECTURE", u"AMD64");
      g.SetEnv(u"Temp", u"C:\\tmp");
    };
    e.on_step = [this](uint32_t step, const int* platform) {
      if (at_step) at_step(step, platform);
    };
    page = std::make_unique<CPageWorking>(e);
    page->OnInitDialog();
  }
  // The build from the timer's first tick to the result view.
  int build() {
    page->OnSetActive();
    page->OnTimer(CPageWorking::TIMER_START);
    queue.run_modal([this] { return page->Result() >= 0; });
    page->JoinWorker();
    page->JoinStopThread();
    return page->Result();
  }
  // A confirmed cancel that has set the flag when it returns.
  void cancel() {
    boxes.answer(ui::IDOK);
    EXPECT_FALSE(page->OnQueryCancel());
    page->JoinStopThread();
  }
  std::u16string status() { return page->model().text(CPageWorking::IDC_STATUS); }
  std::vector<winpe::tool_call_t> dism_unmounts() {
    std::vector<winpe::tool_call_t> out;
    for (const winpe::tool_call_t& c : winpe::read_argv_log())
      if (c[0] == "dism.exe" && c.size() > 1 && c[1] == "/unmount-wim") out.push_back(c);
    return out;
  }
};

TEST(WorkingPage, CancelAtTheFirstGate) {
  working_c t;
  t.at_step = [&](uint32_t step, const int*) {
    if (step == STEP_TEMP_FOLDER) t.cancel();
  };
  EXPECT_EQ(t.build(), BUILD_CANCELLED);
  const strings& trail = t.page->StatusTrail();
  ASSERT_GE(trail.size(), 3u);
  EXPECT_EQ(trail[trail.size() - 2], u"Cancelling");
  EXPECT_EQ(t.status(), u"Cancelled");  // no product suffix
  EXPECT_EQ(t.page->Icon(), 2004);
  EXPECT_FALSE(t.page->model().find(CPageWorking::ID_CANCEL)->enabled);
  EXPECT_TRUE(t.page->model().find(CPageWorking::ID_WIZFINISH)->enabled);
  EXPECT_TRUE(t.dism_unmounts().empty());  // nothing to clean at step 90
  EXPECT_FALSE(t.page->WorkerSet());
  // The close box asks again; the stop thread ran already, so the wizard stays; Finish closes.
  t.boxes.answer(ui::IDOK);
  t.page->on_command(CPageWorking::ID_CANCEL);
  EXPECT_FALSE(t.page->ended());
  t.page->on_command(CPageWorking::ID_WIZFINISH);
  EXPECT_TRUE(t.page->ended());
}

TEST(WorkingPage, OneIsoBuiltAndItsFolderOpened) {
  working_c t;
  EXPECT_EQ(t.build(), 0);
  EXPECT_EQ(t.status(), u"ISO made");
  EXPECT_EQ(t.page->Icon(), 2003);
  EXPECT_TRUE(file_exists(u"C:\\out\\rec.ISO"));
  std::vector<int> commands;
  for (const TextSection& s : t.page->Summary().Sections())
    if (s.command) commands.push_back(s.command);
  EXPECT_EQ(commands, std::vector<int>{1002});
  recorder_c rec;
  link_opener_scope_c scope(rec);
  // Inside the link (its first character is also the end of the line break before it).
  EXPECT_EQ(t.page->Summary().OnClick(int(t.page->model().text(CPageWorking::IDC_RESULT).find(u"here")) + 1), 1002);
  t.queue.pump();
  EXPECT_EQ(rec.opened, strings{plat::utf8_to_utf16(host_c("out"))});
  // A build that ended without a cancel: a confirmed close box closes.
  t.boxes.answer(ui::IDOK);
  t.page->on_command(CPageWorking::ID_CANCEL);
  EXPECT_TRUE(t.page->ended());
}

TEST(WorkingPage, CancelAfterTheX86CommitKeepsThatHalf) {
  working_c u;
  u.settings.SetPlatform(PLATFORM_BOTH);
  u.state.nBuildPlatform = PLATFORM_BOTH;
  // The cancel confirmed while the X86 commit runs lands at the next gate, the AMD64 copype.
  u.at_step = [&](uint32_t step, const int* platform) {
    if (step == STEP_COPYPE && platform && *platform == PLATFORM_AMD64) u.cancel();
  };
  EXPECT_EQ(u.build(), BUILD_CANCELLED);
  EXPECT_EQ(u.state.nStep, STEP_COMMIT);
  // The clean-up unmounts with /discard, X86 first; the saved X86 image has nothing
  // mounted, so dism fails and its folder stays, as designed.
  const auto unmounts = u.dism_unmounts();
  ASSERT_FALSE(unmounts.empty());
  EXPECT_NE(unmounts.back().back().find("/discard"), std::string::npos);
  EXPECT_TRUE(IsDirectoryExist(u.state.strX86Path));
  EXPECT_TRUE(file_exists(u.state.strX86Path + u"\\media\\sources\\boot.wim"));
  EXPECT_EQ(u.page->Icon(), 2004);
}

TEST(WorkingPage, ResultViewByResult) {
  struct row_s {
    int result, product, usb, timeout;
    const char16_t* headline;
    int icon;
    bool link;
  };
  const row_s rows[] = {
      {0, 1, 0, 0, u"ISO made", 2003, true},
      {0, 1, 1, 0, u"Stick made", 2003, false},
      {87, 1, 0, 0, u"Failed Call TDX support.", 2002, false},
      {87, 0, 0, 0, u"Failed Call Q5Q support.", 2002, false},
      {90, 1, 0, 0, u"No kit Call TDX support.", 2002, false},
      {106, 1, 0, 0, u"Packages failed Call TDX support.", 2002, false},
      {9998, 1, 0, 101, u"Commit too slow", 2002, false},
      {9998, 1, 0, 0, u"", 2002, false},
      {9999, 1, 0, 0, u"Cancelled", 2004, false},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.result);
    working_c t(false);
    t.product.Product = r.product;
    t.usb = r.usb;
    t.state.nUnmountTimeout = r.timeout;
    if (r.usb) t.settings.SetUSBDrive(u"R:\\");
    t.page->ShowFinalResult(r.result);
    EXPECT_EQ(t.status(), r.headline);
    EXPECT_EQ(t.page->Icon(), r.icon);
    const std::u16string text = t.page->model().text(CPageWorking::IDC_RESULT);
    EXPECT_EQ(text.find(u"here") != std::u16string::npos, r.link);
    EXPECT_EQ(text.rfind(r.usb ? u"Target: R:\\" : u"Target: C:\\out\\rec.ISO", 0), 0u);
  }
}

TEST(WorkingPage, StatusLineByStep) {
  working_c t(false);
  const int x86 = 1, amd64 = 2;
  const struct {
    uint32_t step;
    const int* platform;
    const char16_t* text;
  } rows[] = {{100, nullptr, u"Folder"}, {101, &x86, u"copype X86"}, {102, &amd64, u"mount AMD64"},
              {110, &x86, u"commit X86"}, {111, nullptr, u"iso"}, {150, nullptr, u""}, {90, &x86, u""}};
  for (const auto& r : rows) {
    t.page->OnBuildStep(r.step, r.platform);
    EXPECT_EQ(t.status(), r.text) << r.step;
  }
  t.page->OnBuildStep(101, &x86);
  t.queue.send(t.page->Window(), WM_BUILD_STEP, 0, 0);  // no step: unchanged
  EXPECT_EQ(t.status(), u"copype X86");
}

TEST(WorkingPage, CancelBeforeTheTimerAndAfterAKitFailure) {
  {
    working_c t(false);
    t.page->OnSetActive();
    t.boxes.answer(ui::IDCANCEL);
    EXPECT_FALSE(t.page->OnQueryCancel());  // not confirmed
    t.boxes.answer(ui::IDOK);
    EXPECT_TRUE(t.page->OnQueryCancel());  // no build yet: the wizard closes
  }
  {
    // No kit: result 90 at once, nothing cleaned, and the worker stays set, so
    // a confirmed close box starts a stop thread and the wizard stays.
    working_c t(false);
    EXPECT_EQ(t.build(), 90);
    EXPECT_EQ(t.status(), u"No kit Call TDX support.");
    EXPECT_TRUE(t.page->WorkerSet());
    t.boxes.answer(ui::IDOK);
    t.page->on_command(CPageWorking::ID_CANCEL);
    t.page->JoinStopThread();
    EXPECT_FALSE(t.page->ended());
    EXPECT_EQ(t.state.bCancel, 1);
  }
}

}  // namespace page_working_tests
