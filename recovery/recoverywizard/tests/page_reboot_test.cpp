// The reboot page: its countdown on the test clock, the log folder the
// unattended file names, and the reboot through Windows PE's wpeutil.
#include "recoverywizard/page_reboot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "platform/net_use.h"
#include "recoverywizard/context.h"
#include "recoverywizard/routines.h"
#include "recoverywizard/unattended.h"
#include "wait_for.h"
#include "winpe/kit.h"
#include "wizard_fixture.h"

namespace {

class reboot_frame_c final : public ui::presenter_i {
 public:
  reboot_frame_c() {
    for (int id : {wizard::ctl_frame_back, wizard::ctl_frame_next, wizard::ctl_frame_cancel})
      _model.add(id, ui::control_kind_e::button);
  }
  ui::control_model_c& model() override { return _model; }
  void on_command(int) override {}
  bool ended() const override { return false; }

 private:
  ui::control_model_c _model;
};

size_t reboots() {
  size_t n = 0;
  for (const auto& call : winpe::read_argv_log()) n += call.size() == 2 && call[1] == "reboot";
  return n;
}

class RebootPage : public ::testing::Test {
 protected:
  void SetUp() override {
    wizard_test::drives({{"C", "fixed"}, {"E", "removable"}, {"X", "fixed"}});
    std::ofstream(wizard_test::root() + "/host_facts.cfg") << "system_root = X:\\windows\n";
    const std::string sys = wizard_test::root() + "/drives/X/windows/system32";
    std::filesystem::create_directories(sys + "/DR/log");
    std::ofstream(sys + "/DR/log/restore.log") << "restored";
    std::filesystem::copy_file(WINPE_TOOL_PATH, sys + "/Wpeutil.exe");
  }
  bool wait_reboots(size_t n) {
    return ha_test::wait_for([&] { return reboots() == n; }, std::chrono::seconds(30));
  }
  wizard_test::english_s english_;
  plat::test_clock_c clock_;
  plat::clock_scope_c clock_scope_{clock_};
  ui::message_queue_c q_;
  wizard::CDRContextImp ctx_{&q_, nullptr};
  wizard::context_scope_c ctx_scope_{ctx_};
  reboot_frame_c frame_;
};

TEST_F(RebootPage, CountdownOnAndOff) {
  struct row_s {
    const char* name;
    int option;        // the countdown start option
    int cancel_after;  // seconds before Cancel, -1 none
  } rows[] = {{"countdown on", 1, -1}, {"cancelled after 5 s", 1, 5}, {"countdown off", 0, -1}};
  size_t expected_reboots = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ctx_.SetStartOptions({0, r.option, 0});
    wizard::CPageReboot page(&q_);
    ASSERT_TRUE(page.Create(&frame_));
    page.OnEnter();
    EXPECT_EQ(page.model().find(wizard::ctl_countdown_cancel)->enabled, r.option != 0);
    EXPECT_EQ(page.model().find(wizard::ctl_countdown_text)->visible, r.option != 0);
    EXPECT_FALSE(frame_.model().find(wizard::ctl_frame_next)->enabled);
    std::vector<std::u16string> shown;
    for (int second = 1; second <= 31; ++second) {
      if (second - 1 == r.cancel_after) page.on_command(wizard::ctl_countdown_cancel);
      clock_.advance(1000);
      q_.pump();
      if (second <= 30 && page.model().find(wizard::ctl_countdown_text)->visible)
        shown.push_back(page.model().text(wizard::ctl_countdown_text));
    }
    if (r.option && r.cancel_after < 0) {
      ASSERT_EQ(shown.size(), 30u);
      EXPECT_EQ(shown.front(), wizard::FormatResString(wizard::text_countdown, 29));
      EXPECT_EQ(shown.back(), wizard::FormatResString(wizard::text_countdown, 0));
      ++expected_reboots;  // on the 31st tick
      EXPECT_FALSE(page.model().find(wizard::ctl_reboot_button)->enabled);
    } else if (r.cancel_after >= 0) {
      EXPECT_EQ(shown.size(), size_t(r.cancel_after));
      EXPECT_FALSE(page.model().find(wizard::ctl_countdown_text)->visible);
      EXPECT_FALSE(page.model().find(wizard::ctl_countdown_cancel)->enabled);
    }
    EXPECT_TRUE(wait_reboots(expected_reboots));
    EXPECT_EQ(reboots(), expected_reboots);
  }
}

TEST_F(RebootPage, LogFolders) {
  struct row_s {
    const char* name;
    std::vector<std::pair<std::string, std::string>> drives;
    const char16_t* configured;
    const char16_t* folder;
  } rows[] = {
      {"RM with only e: removable", {{"C", "fixed"}, {"E", "removable"}, {"X", "fixed"}}, u"RMlogs",
       u"e:\\logs\\$$BMR_LOG$$"},
      {"RM\\ form", {{"E", "removable"}}, u"RM\\logs\\", u"e:\\logs\\$$BMR_LOG$$"},
      {"RM with no removable drive", {{"C", "fixed"}, {"X", "fixed"}}, u"RMlogs", u""},
      {"a plain folder", {{"C", "fixed"}}, u"C:\\keep\\", u"C:\\keep\\$$BMR_LOG$$"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    wizard_test::drives(r.drives);
    EXPECT_EQ(wizard::log_output_folder(r.configured), r.folder);
  }
  EXPECT_TRUE(wizard::is_network_log_folder(u"\\\\srv\\logs"));
  EXPECT_TRUE(wizard::is_network_log_folder(u"\\\\?\\Volume{0}"));  // a short one counts
  EXPECT_FALSE(wizard::is_network_log_folder(u"\\\\?\\Volume{5a5a5a5a-0000-4000-8000-000000000001}\\"));
}

// The reboot with the logs copied below e:, and with no removable drive
// nothing copied but the reboot still run.
TEST_F(RebootPage, RebootSavesTheLogsFirst) {
  wizard_test::write("drives/E/Unattended.BMR", "[Log]\r\nLogOutputDir=RMlogs\r\n");
  wizard::CDRContextImp ctx(&q_, nullptr);
  wizard::context_scope_c scope(ctx);
  ASSERT_NE(ctx.GetUnattendedSettings(), nullptr);
  ASSERT_EQ(ctx.GetUnattendedSettings()->LogOutputDir, u"RMlogs");
  wizard::CPageReboot page(&q_);
  ASSERT_TRUE(page.Create(&frame_));
  page.on_command(wizard::ctl_reboot_button);
  EXPECT_TRUE(wait_reboots(1));
  std::ifstream copied(wizard_test::root() + "/drives/E/logs/$$BMR_LOG$$/restore.log");
  std::string text;
  std::getline(copied, text);
  EXPECT_EQ(text, "restored");
  wizard_test::drives({{"C", "fixed"}, {"X", "fixed"}});
  wizard::CPageReboot second(&q_);
  ASSERT_TRUE(second.Create(&frame_));
  second.on_command(wizard::ctl_reboot_button);
  EXPECT_TRUE(wait_reboots(2));
}

// The restored system's own copy: below the temp folder beside the folder
// interface A names, in the first "BMRLog_<n>" that can be made; nothing when
// the folder has no parent or no temp folder is there; the reboot runs anyway.
TEST_F(RebootPage, TheLogsAreCopiedIntoTheRestoredSystemFirst) {
  struct held_c final : wizard::IDRHeld {
    std::u16string folder;
    long refs = 1;
    long AddRef() override { return ++refs; }
    long Release() override { return --refs; }
    bool GetFolderPath(std::u16string* path) override {
      *path = folder;
      return true;
    }
  };
  const std::string temp = wizard_test::root() + "/drives/C/Windows/temp";
  const struct {
    const char* what;
    const char16_t* folder;
    bool temp_there;
    const char* copied;  // below drives/C, or nothing copied
  } cases[] = {
      {"the first free number", u"C:\\Windows\\System32\\", true, "Windows/temp/BMRLog_0001/restore.log"},
      {"no temp folder", u"C:\\Windows\\System32", false, nullptr},
      {"a folder without a parent", u"System32", true, nullptr},
  };
  size_t rebooted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(wizard_test::root() + "/drives/C");
    if (c.temp_there) std::filesystem::create_directories(temp + "/BMRLog_0000");
    held_c held;
    held.folder = c.folder;
    ctx_.SetInterfaceA(&held);
    wizard::CPageReboot page(&q_);
    ASSERT_TRUE(page.Create(&frame_));
    page.on_command(wizard::ctl_reboot_button);
    EXPECT_TRUE(wait_reboots(++rebooted));
    ctx_.SetInterfaceA(nullptr);
    EXPECT_EQ(held.refs, 0);
    if (c.copied) {
      std::ifstream copied(wizard_test::root() + "/drives/C/" + c.copied);
      std::string text;
      std::getline(copied, text);
      EXPECT_EQ(text, "restored");
    } else if (std::filesystem::exists(temp)) {
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp), {}), 1) << "only BMRLog_0000";
    }
  }
}

}  // namespace

namespace {

// A log folder on a share that asks for credentials: connected with the
// unattended file's user and password first; a wrong password is logged as
// unaccessible, nothing copied, and the reboot still runs. The password never
// reaches a file under the host root.
TEST_F(RebootPage, ALogFolderOnAShareIsConnectedFirst) {
  std::filesystem::create_directories(wizard_test::root() + "/unc/srv/logs");
  ASSERT_TRUE(plat::net_use_add_credentials("\\\\srv\\logs", "backup", "Pa55word"));
  struct row_s {
    const char* password;
    bool copied;
  } rows[] = {{"wrong1", false}, {"Pa55word", true}};
  size_t n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.password);
    wizard_test::write("drives/E/Unattended.BMR", std::string("[Log]\r\nLogOutputDir=\\\\srv\\logs\\\r\n"
                                                              "LogOutputDir_Username=backup\r\nLogOutputDir_password=") +
                                                      r.password + "\r\n");
    wizard::CDRContextImp ctx(&q_, nullptr);
    wizard::context_scope_c scope(ctx);
    ASSERT_NE(ctx.GetUnattendedSettings(), nullptr);
    wizard::CPageReboot page(&q_);
    ASSERT_TRUE(page.Create(&frame_));
    page.on_command(wizard::ctl_reboot_button);
    EXPECT_TRUE(wait_reboots(++n));
    EXPECT_EQ(std::filesystem::exists(wizard_test::root() + "/unc/srv/logs/$$BMR_LOG$$/restore.log"), r.copied);
    EXPECT_FALSE(ctx.GetUnattendedSettings()->has_password());
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(wizard_test::root())) {
    if (!e.is_regular_file() || e.path().filename() == "Unattended.BMR") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Pa55word"), std::string::npos) << e.path();
  }
}

}  // namespace
