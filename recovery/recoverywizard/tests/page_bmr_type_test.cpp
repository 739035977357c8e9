// The page protocol's defaults and the recovery-type page over the English
// catalogue, a frame with its three buttons, the module list and kit files
// on the host's X: drive, and "PATH" restored after each test.
#include "recoverywizard/page_bmr_type.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "log_capture.h"
#include "platform/host_root.h"
#include "platform/utf.h"
#include "recoverywizard/context.h"
#include "wizard_fixture.h"

namespace {

struct frame_s final : ui::presenter_i {
  ui::control_model_c m;
  frame_s() {
    for (int id : {wizard::ctl_frame_back, wizard::ctl_frame_next, wizard::ctl_frame_cancel})
      m.add(id, ui::control_kind_e::button);
  }
  ui::control_model_c& model() override { return m; }
  void on_command(int) override {}
  bool ended() const override { return false; }
  bool enabled(int id) const { return m.find(id)->enabled; }
};

// The launcher's volume as the test says.
class type_page_c : public wizard::CPageBMRType {
 public:
  std::u16string launcher;
  uint32_t GetPelauncherPath(std::u16string& path) override {
    path = launcher;
    return launcher.empty() ? 1168u : 0u;
  }
};

std::string x_dir(const std::string& rel) { return plat::host_root() + "/drives/X/" + rel; }

void put(const std::string& rel, const std::string& bytes) {
  const std::string p = x_dir(rel);
  plat::make_dirs(p.substr(0, p.rfind('/')));
  std::ofstream(p, std::ios::binary) << bytes;
}

struct TypePage : ::testing::Test {
  wizard_test::english_s en;
  wizard::CDRContextImp ctx{nullptr, nullptr};
  wizard::context_scope_c scope{ctx};
  frame_s frame;
  ui_test::captured_log_s log;
  type_page_c page;
  std::string path_before;
  void SetUp() override {
    const char* p = std::getenv("PATH");
    path_before = p ? p : "";
    ::setenv("PATH", "/usr/bin:/bin", 1);
    wizard_test::write("volumes.cfg", "X: = drives/X\n");
    std::string list = "\xFF\xFE";
    plat::append_utf16le(list, u"Header=v;<VDDK>=vixDiskLib.dll;vddk.dll[X:\\v];");
    put("windows/system32/dr/ModuleFiles.dr", list);
    page.set_log(&log.log);
    ASSERT_TRUE(page.Create(&frame));
  }
  void TearDown() override { ::setenv("PATH", path_before.c_str(), 1); }
  std::string path() const { return std::getenv("PATH"); }
  void choose(int entry) {
    page.model().select(wizard::ctl_recovery_type, entry);
    page.on_changed(wizard::ctl_recovery_type);
  }
  bool hint_shown() { return page.model().find(wizard::ctl_hint_text)->visible; }
};

TEST_F(TypePage, TheKitInTheDrFolder) {
  put("windows/system32/dr/vixDiskLib.dll", "x");
  put("windows/system32/dr/vddk.dll", "x");
  EXPECT_EQ(page.model().find(wizard::ctl_recovery_type)->items.size(), 4u);
  EXPECT_FALSE(hint_shown());
  EXPECT_EQ(page.model().text(wizard::ctl_hint_icon), u"icon348.ico");
  page.OnEnter();
  choose(2);
  EXPECT_TRUE(frame.enabled(wizard::ctl_frame_next));
  EXPECT_FALSE(hint_shown());
  EXPECT_FALSE(page.frame_warns());
  EXPECT_EQ(path(), "/usr/bin:/bin;x:\\windows\\system32\\dr\\");
  choose(2);  // found once: nothing searched or added again
  EXPECT_EQ(path(), "/usr/bin:/bin;x:\\windows\\system32\\dr\\");
  EXPECT_EQ(page.model().text(wizard::ctl_type_text), u"Recovery wizard text 9027");
}

TEST_F(TypePage, TheKitOnlyInTheImageFolderWithTheLauncherOnX) {
  put("windows/system32/dr/vddk/vixDiskLib.dll", "x");
  put("windows/system32/dr/vddk/vddk.dll", "x");
  page.launcher = u"X:\\";
  choose(2);
  EXPECT_TRUE(page.files_found());
  EXPECT_TRUE(frame.enabled(wizard::ctl_frame_next));
  EXPECT_EQ(path(), "/usr/bin:/bin;x:\\windows\\system32\\dr\\vddk\\");  // once, by the launcher's check
  EXPECT_TRUE(log.has(2, u"pelauncher.exe is started from WINPE image"));
}

TEST_F(TypePage, NoKitAnywhereThenOtherEntries) {
  put("windows/system32/dr/vixDiskLib.dll", "x");  // vddk.dll missing
  page.launcher = u"D:\\";
  choose(2);
  EXPECT_FALSE(frame.enabled(wizard::ctl_frame_next));
  EXPECT_TRUE(hint_shown());
  EXPECT_TRUE(page.frame_warns());
  EXPECT_EQ(path(), "/usr/bin:/bin");
  EXPECT_TRUE(log.has(0, u"vddk.dll doesn't exist, need input files"));
  EXPECT_TRUE(log.has(2, u"Search path is D:\\DRProgram\\VDDK\\"));
  choose(3);  // after a failed 2: Next stays off, the hint stays
  EXPECT_FALSE(frame.enabled(wizard::ctl_frame_next));
  EXPECT_TRUE(hint_shown());
  choose(0);
  EXPECT_TRUE(frame.enabled(wizard::ctl_frame_next));
  EXPECT_FALSE(hint_shown());
  EXPECT_FALSE(page.frame_warns());
}

TEST_F(TypePage, APathTooLongStaysAndNextStaysOff) {
  put("windows/system32/dr/vixDiskLib.dll", "x");
  put("windows/system32/dr/vddk.dll", "x");
  const std::string long_path(2030, 'p');
  ::setenv("PATH", long_path.c_str(), 1);
  choose(2);
  EXPECT_EQ(path(), long_path);
  EXPECT_FALSE(frame.enabled(wizard::ctl_frame_next));
  EXPECT_TRUE(log.has(0, u"Fail to set path[x:\\windows\\system32\\dr\\] to environment."));
}

TEST_F(TypePage, AnUnreadableListCountsEveryFolderIncomplete) {
  std::remove(x_dir("windows/system32/dr/ModuleFiles.dr").c_str());
  choose(2);
  EXPECT_FALSE(frame.enabled(wizard::ctl_frame_next));
  EXPECT_TRUE(log.has(0, u"fail to read module list file"));
}

TEST_F(TypePage, EntryFromTheContextAndBackToIt) {
  struct {
    int type, entry;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 0}, {-1, 0}};
  for (auto c : cases) {
    ctx.SetRecoveryType(c.type);
    page.OnEnter();
    EXPECT_EQ(page.model().selection(wizard::ctl_recovery_type), c.entry) << c.type;
    EXPECT_TRUE(frame.enabled(wizard::ctl_frame_next));
    EXPECT_FALSE(frame.enabled(wizard::ctl_frame_back));
  }
  page.model().select(wizard::ctl_recovery_type, 1);
  EXPECT_EQ(page.CanGoNext(), 1);
  EXPECT_EQ(ctx.GetRecoveryType(), 1);
  EXPECT_EQ(page.SkipOnNext(), 0);
  EXPECT_EQ(page.model().selection(wizard::ctl_recovery_type), 3);
  std::vector<wizard::TextSection> d;
  page.GetDescription(d);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[1].Weight, 1000);
  EXPECT_EQ(d[3].Text, u"         - Show the activity log");
  EXPECT_EQ(d[3].Italic, 1);
}

// A page that keeps every default of the protocol.
struct default_page_c final : wizard::CWizardPage {
  default_page_c() : CWizardPage(wizard::dialog_reboot_page) {}
};

TEST(WizardPage, DefaultsAndButtonsWithoutAFrame) {
  default_page_c page;
  EXPECT_EQ(page.CanGoNext(), 1);
  EXPECT_EQ(page.CanGoBack(), 1);
  EXPECT_EQ(page.OnLeftBackward(), 1);
  EXPECT_EQ(page.SkipOnNext(), 0);
  EXPECT_EQ(page.SkipOnBack(), 0);
  EXPECT_EQ(page.UsesWholeArea(), 0);
  std::vector<wizard::TextSection> d;
  page.GetDescription(d);
  EXPECT_TRUE(d.empty());
  page.EnableNext(0);  // no frame: nothing, no crash
  page.ShowBack(0);
  frame_s frame;
  wizard_test::english_s en;
  ASSERT_TRUE(page.Create(&frame));
  page.EnableCancel(0);
  page.ShowBack(0);
  EXPECT_FALSE(frame.enabled(wizard::ctl_frame_cancel));
  EXPECT_FALSE(frame.m.find(wizard::ctl_frame_back)->visible);
}

}  // namespace

namespace {

TEST(WizardPage, ThePageListMakesTheRecoveryTypePage) {
  wizard_test::english_s en;
  frame_s frame;
  wizard::CWizardPageFlow flow(&frame);
  wizard::CWizardPage* p = flow.CreatePage(wizard::page_recovery_type);
  ASSERT_NE(dynamic_cast<wizard::CPageBMRType*>(p), nullptr);
  EXPECT_EQ(p->GetPageId(), wizard::page_recovery_type);
  EXPECT_EQ(p->parent(), &frame);
  // Its dialog was initialised: the four types, the hint hidden.
  EXPECT_EQ(p->model().find(wizard::ctl_recovery_type)->items,
            (std::vector<std::u16string>{u"Recovery wizard text 9036", u"Recovery wizard text 9037",
                                         u"Recovery wizard text 9038", u"Recovery wizard text 9039"}));
  EXPECT_FALSE(p->model().find(wizard::ctl_hint_button)->visible);
}

}  // namespace
