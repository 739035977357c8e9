// The log-level dialog over a configuration double, and the waiting dialog
// with real worker threads on the window thread's queue.
#include "recoverywizard/wait_dialogs.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "devinject/dr_log.h"
#include "recoverywizard/context.h"
#include "wizard_fixture.h"
#include "wizard_ui/message_box.h"

namespace {

class level_config_c final : public devinject::IDRLogConfig {
 public:
  explicit level_config_c(int level) : level(level) {}
  long AddRef() override { return 1; }
  long Release() override { return 1; }
  int GetLogLevel() override { return level; }
  void SetLogLevel(int l) override { level = l; }
  int level;
};

TEST(LogLevel, ConfiguredLevelsAndTheirPositions) {
  wizard_test::english_s en;
  struct {
    int configured, position;
  } opened[] = {{0, 0}, {2, 2}, {3, 3}, {4, 4}, {99, 4}, {-1, 4}};
  for (auto c : opened) {
    level_config_c config(c.configured);
    wizard::CDlgSetLogLevel d(&config);
    d.OnInitDialog();
    ASSERT_EQ(d.model().find(wizard::ctl_log_levels)->items.size(), 5u);
    EXPECT_EQ(d.model().find(wizard::ctl_log_levels)->items[4], en.res.string(123));
    EXPECT_EQ(d.model().selection(wizard::ctl_log_levels), c.position) << c.configured;
  }
  struct {
    int position, stored;
  } chosen[] = {{0, 0}, {1, 1}, {3, 3}, {4, 99}};
  for (auto c : chosen) {
    level_config_c config(2);
    wizard::CDlgSetLogLevel d(&config);
    d.OnInitDialog();
    d.model().select(wizard::ctl_log_levels, c.position);
    d.on_command(wizard::id_ok);
    EXPECT_EQ(config.level, c.stored) << c.position;
    EXPECT_EQ(d.result(), wizard::id_ok);
  }
  level_config_c config(2);
  wizard::CDlgSetLogLevel cancelled(&config);
  cancelled.OnInitDialog();
  cancelled.model().select(wizard::ctl_log_levels, 4);
  cancelled.on_command(wizard::id_cancel);
  EXPECT_EQ(config.level, 2);
  wizard::CDlgSetLogLevel without(nullptr);  // no configuration: nothing to set
  without.OnInitDialog();
  EXPECT_EQ(without.model().selection(wizard::ctl_log_levels), -1);
  without.on_command(wizard::id_ok);
  EXPECT_TRUE(without.ended());
}

struct WaitingDlg : ::testing::Test {
  wizard_test::english_s en;
  wizard::CDRContextImp ctx{nullptr, nullptr};
  wizard::context_scope_c scope{ctx};
  ui::message_queue_c q;
  std::vector<ui::message_s> owner_got;
  ui::window_t owner = q.create_window([this](const ui::message_s &m) {
    owner_got.push_back(m);
    return 0;
  });
};

// Work that reports its progress, then waits for a cancel request when asked.
class copy_dlg_c final : public wizard::CWaitingDlg {
 public:
  copy_dlg_c(ui::message_queue_c &q, ui::window_t owner, bool wait_for_cancel)
      : CWaitingDlg(q, owner), _wait(wait_for_cancel) {
    m_show_cancel = 1;
  }
  int Work() override {
    ran = true;
    SetMessageText(u"Copying the drivers");
    SetMessageText(u"Copying the settings");
    std::unique_lock<std::mutex> l(_m);
    _cv.wait(l, [this] { return !_wait || _cancelled; });
    return _cancelled ? 7 : 42;
  }
  void OnCancelRequest() override {
    std::lock_guard<std::mutex> l(_m);
    _cancelled = true;
    _cv.notify_all();
  }
  bool ran = false;

 private:
  bool _wait;
  std::mutex _m;
  std::condition_variable _cv;
  bool _cancelled = false;
};

TEST_F(WaitingDlg, TheResultReachesTheOwnerAndTheLastTextShows) {
  copy_dlg_c d(q, owner, false);
  EXPECT_EQ(d.DoModal(), wizard::id_ok);
  EXPECT_TRUE(d.ran);
  EXPECT_EQ(d.model().text(wizard::ctl_wait_text), u"Copying the settings");
  EXPECT_TRUE(d.model().find(wizard::ctl_wait_cancel)->visible);
  EXPECT_EQ(d.cancel_button().caption(), en.res.string(58));
  EXPECT_FALSE(d.progress().running());
  q.pump();  // the owner's notice comes after the dialog has ended
  ASSERT_EQ(owner_got.size(), 1u);
  EXPECT_EQ(owner_got[0].msg, wizard::WM_WAIT_DONE);
  EXPECT_EQ(owner_got[0].wparam, 42u);
}

TEST_F(WaitingDlg, EscapeAsksTheWorkToStopAndDoesNotClose) {
  copy_dlg_c d(q, owner, true);
  bool open_after_escape = false;
  const ui::window_t user = q.create_window([&](const ui::message_s &) {
    d.on_command(wizard::id_cancel);  // Escape
    open_after_escape = !d.ended();
    return 0;
  });
  q.post(user, ui::WM_USER);
  EXPECT_EQ(d.DoModal(), wizard::id_ok);
  EXPECT_TRUE(open_after_escape);
  q.pump();
  ASSERT_EQ(owner_got.size(), 1u);
  EXPECT_EQ(owner_got[0].wparam, 7u);
  q.destroy_window(user);
}

TEST_F(WaitingDlg, EnterOnTheCancelButtonIsACancelRequest) {
  copy_dlg_c d(q, owner, true);
  const ui::window_t user = q.create_window([&](const ui::message_s &) {
    EXPECT_TRUE(d.cancel_button().PreTranslateMessage({0, wizard::WM_KEYDOWN, wizard::VK_RETURN, 0}));
    return 0;
  });
  q.post(user, ui::WM_USER);
  EXPECT_EQ(d.DoModal(), wizard::id_ok);
  q.pump();
  ASSERT_EQ(owner_got.size(), 1u);
  EXPECT_EQ(owner_got[0].wparam, 7u);  // the work saw the cancel
  q.destroy_window(user);
}

class unstartable_dlg_c final : public wizard::CWaitingDlg {
 public:
  using CWaitingDlg::CWaitingDlg;
  int Work() override {
    ran = true;
    return 0;
  }
  bool StartWorker(uint32_t *error) override {
    *error = 11;
    return false;
  }
  bool ran = false;
};

TEST_F(WaitingDlg, AWorkerThatCannotStartShowsItsBoxAndCancels) {
  ui::scripted_message_box_c boxes;
  ui::message_box_scope_c box_scope(boxes);
  unstartable_dlg_c d(q, owner);
  EXPECT_EQ(d.DoModal(), wizard::id_cancel);
  EXPECT_FALSE(d.ran);
  EXPECT_FALSE(d.model().find(wizard::ctl_wait_cancel)->visible);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, u"The work could not be started (error 11).");
  EXPECT_EQ(boxes.shown()[0].owner, d.window());
  q.pump();
  EXPECT_TRUE(owner_got.empty());
}

}  // namespace
