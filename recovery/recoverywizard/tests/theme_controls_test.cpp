// The colour file, the progress bars on the test clock and the prompt.
#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "recoverywizard/controls.h"
#include "recoverywizard/res_ids.h"
#include "recoverywizard/theme.h"
#include "wizard_fixture.h"
#include "wizard_ui/message_box.h"

namespace {

TEST(Theme, ColoursFromTheFileOrTheirDefaults) {
  wizard_test::drives({{"X", "fixed"}});
  wizard_test::english_s en;
  wizard_test::write("drives/X/BMRClrDefine.ini",
                     "[SysClrDef]\nCOLOR_BTNFACE=255\nCOLOR_WINDOW=\nCOLOR_MENU=green\nCOLOR_HOTLIGHT=  -1\n");
  const wizard::ui_theme_s t = wizard::InitUiTheme(wizard::colour_file_path(u"X:\\"));
  ASSERT_EQ(t.applied.size(), 36u);
  EXPECT_EQ(t.applied[1], (std::pair<int, uint32_t>{15, 0xFFFFFF}));  // COLOR_3DFACE
  EXPECT_EQ(t.applied[10], (std::pair<int, uint32_t>{15, 255}));      // COLOR_BTNFACE, later, wins
  EXPECT_EQ(t.sys_colours[15], 255u);
  EXPECT_EQ(t.DialogBackColor, 255u);
  EXPECT_EQ(t.sys_colours[5], 0xFFFFFFu);  // empty: the default
  EXPECT_EQ(t.sys_colours[4], 0u);         // not a number
  EXPECT_EQ(t.sys_colours[26], 0xFFFFFFFFu);
  EXPECT_EQ(t.image_name(2), u"bitmap342.bmp#2");

  const wizard::ui_theme_s none = wizard::InitUiTheme(wizard::colour_file_path(u"X:\\nowhere"));
  for (size_t i = 0; i < 36; ++i) EXPECT_EQ(none.applied[i].second, wizard::sys_colour_table[i].colour);
  EXPECT_EQ(none.DialogBackColor, 0xFFFFFFu);
}

TEST(ClrProgress, PositionBarClampsItsValue) {
  ui::message_queue_c q;
  ui::control_model_c m;
  wizard::CClrProgress p(q, m, 20081, 120);
  p.SetStyle({0xFFFFFF, 0x3FC58D, 0xA4A09B, 500, 1});
  p.SetRange(0, 100);
  p.SetValue(150);
  EXPECT_EQ(p.filled_right(), p.inner_right());
  EXPECT_EQ(m.find(20081)->progress, m.find(20081)->progress_max);
  p.SetValue(-5);
  EXPECT_EQ(p.filled_right(), 2);
  p.SetValue(50);
  EXPECT_EQ(p.filled_right(), 2 + 58);
  p.SetRange(7, 7);
  p.SetValue(7);
  EXPECT_EQ(p.filled_right(), 2);  // no range: nothing filled
}

TEST(ClrProgress, TheBlockMovesAtTheStylesSpeedOnTheTestClock) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  ui::message_queue_c q;
  ui::control_model_c m;
  wizard::CClrProgress p(q, m, 20081, 120);
  p.SetStyle({0xFFFFFF, 0x3FC58D, 0xA4A09B, 4, 0});
  EXPECT_EQ(wizard::progress_period(4), 250);
  EXPECT_EQ(wizard::progress_period(0), 1000);
  EXPECT_EQ(wizard::progress_period(500), 2);
  p.Start();
  clock.advance(249);
  q.pump();
  EXPECT_EQ(p.block_width(), 0);
  clock.advance(1);
  q.pump();
  EXPECT_EQ(p.block_width(), 1);
  // The block grows to a sixth of the width, moves, shrinks at the right, starts again.
  for (int i = 0; i < 19; ++i) p.OnTimer();
  EXPECT_EQ(p.block_position(), 0);
  EXPECT_EQ(p.block_width(), 20);
  for (int i = 0; i < 100; ++i) p.OnTimer();
  EXPECT_EQ(p.block_position(), 100);
  EXPECT_EQ(p.block_width(), 20);
  p.OnTimer();
  EXPECT_EQ(p.block_width(), 19);
  for (int i = 0; i < 19; ++i) p.OnTimer();
  EXPECT_EQ(p.block_position(), 120);
  p.OnTimer();
  EXPECT_EQ(p.block_position(), 0);
  EXPECT_EQ(p.block_width(), 0);
  p.Pause();
  p.OnTimer();
  p.OnTimer();
  const int at = p.block_width();
  clock.advance(1000);
  EXPECT_EQ(q.pump(), 0u);  // paused: no ticks
  EXPECT_EQ(p.block_width(), at);
  p.Stop();
  EXPECT_EQ(p.block_position(), 0);
}

TEST(BmpProgress, MarginsAndItsBitmap) {
  wizard_test::english_s en;
  ui::message_queue_c q;
  ui::control_model_c m;
  wizard::CBmpProgress p(q, m, 20081, 120);
  p.SetStyle(0xFFFFFF, 329, 500);
  EXPECT_EQ(p.bitmap(), u"bitmap329.bmp");
  p.OnTimer();
  EXPECT_EQ(p.block_position(), 2);
  EXPECT_EQ(p.block_width(), 1);
  p.SetStyle(0xFFFFFF, 4242, 500);
  EXPECT_EQ(p.bitmap(), u"");
}

TEST(WaitCursorGuard, ShowsTheWaitCursorAndPutsThePreviousBack) {
  ui::message_queue_c q;
  std::vector<ui::cursor_e> told;
  q.on_cursor_change([&](ui::cursor_e c) { told.push_back(c); });
  {
    wizard::WaitCursorGuard outer(&q);
    EXPECT_EQ(q.cursor(), ui::cursor_e::wait);
    {
      wizard::WaitCursorGuard inner(&q);  // already waiting: nothing to tell
      EXPECT_EQ(q.cursor(), ui::cursor_e::wait);
    }
    EXPECT_EQ(q.cursor(), ui::cursor_e::wait);  // the inner one puts back its own previous
  }
  EXPECT_EQ(q.cursor(), ui::cursor_e::arrow);
  EXPECT_EQ(told, (std::vector<ui::cursor_e>{ui::cursor_e::wait, ui::cursor_e::arrow}));
  // Set from another thread: no hook runs there.
  std::thread([&] { wizard::WaitCursorGuard g(&q); }).join();
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(q.cursor(), ui::cursor_e::arrow);
  wizard::WaitCursorGuard none(nullptr);
}

TEST(StaticEx, ANewTextRepaintsTheParentFirst) {
  ui::control_model_c m;
  m.add(30050, ui::control_kind_e::static_text);
  std::vector<std::u16string> seen;
  wizard::CStaticEx s(m, 30050, [&] { seen.push_back(m.text(30050)); });
  s.SetTextFont(-16, 800);
  EXPECT_EQ(s.text_colour(), 0xFFFFFFu);
  s.SetWindowText(u"one");
  s.SetWindowText(u"two");
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"", u"one"}));
  EXPECT_EQ(m.text(30050), u"two");
}

TEST(PasswordDlg, OkReadsBackCancelKeepsTheFields) {
  wizard_test::english_s en;
  {
    wizard::CPasswordDlg d;
    d.m_user = u"admin";
    d.m_caption = u"Connect";
    d.m_prompt = u"\\\\server\\logs";
    d.OnInitDialog();
    EXPECT_EQ(d.caption(), u"Connect");
    EXPECT_EQ(d.model().text(wizard::ctl_prompt), u"\\\\server\\logs");
    EXPECT_TRUE(d.model().find(wizard::ctl_password)->password);
    d.model().set_text(wizard::ctl_user, u"backup");
    d.model().set_text(wizard::ctl_password, u"s3cret");
    d.on_command(ui::IDOK);
    EXPECT_TRUE(d.ended());
    EXPECT_EQ(d.m_user, u"backup");
    EXPECT_EQ(d.m_password, u"s3cret");
    EXPECT_EQ(d.model().text(wizard::ctl_password), u"");  // the edit's copy is gone
  }
  wizard::CPasswordDlg d;
  d.m_user = u"keep";
  d.m_password = u"old";
  d.OnInitDialog();
  d.model().set_text(wizard::ctl_user, u"other");
  d.on_command(ui::IDCANCEL);
  EXPECT_EQ(d.result(), ui::IDCANCEL);
  EXPECT_EQ(d.m_user, u"keep");
  EXPECT_EQ(d.m_password, u"old");
}

}  // namespace
