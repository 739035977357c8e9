// The restore status panel over the restore page's template, fed status
// codes with the restore status record set as the engine handler leaves it.
#include "recoverywizard/restore_panel.h"

#include <gtest/gtest.h>

#include "recoverywizard/tdx_handler.h"
#include "wizard_fixture.h"

namespace {

namespace dx = DREXTERNAL;

struct RestorePanel : ::testing::Test {
  wizard_test::english_s en;
  ui::message_queue_c queue;
  ui::control_model_c page = en.res.dialog_model(30042);
  wizard::CClrProgress bar{queue, page, wizard::ctl_status_bar};
  wizard::RestoreStatusPanel panel{&page, &bar};
  ~RestorePanel() override { dx::TDXRestoreStatus() = {}; }
  bool shown(int id) const { return page.find(id) && page.find(id)->visible; }
  std::u16string text(int id) const { return page.text(id); }
  int position() const { return panel.bar_position(); }
};

constexpr int64_t mib = 1 << 20;

TEST_F(RestorePanel, CodeSequences) {
  struct step_s {
    uint32_t code;
    int64_t total, done;
    bool hint, layout, bar;
    const char16_t *data_text, *second_text, *percent, *megabytes;
    int pending;
  };
  struct case_s {
    const char* name;
    std::vector<step_s> steps;
  } cases[] = {
      {"a first 8: the layout and done at once, texts empty",
       {{8, 10 * mib, 10 * mib, false, true, false, u"Recovery wizard text 9081", u"Recovery wizard text 9084", u"",
         u"", 16}}},
      {"16 without 8 marks the data done",
       {{16, 10 * mib, 3 * mib, false, true, true, u"Recovery wizard text 9081", u"Recovery wizard text 9083", u"",
         u"", 0}}},
      {"4 after 8 changes nothing",
       {{8, 10 * mib, 10 * mib, false, true, false, u"Recovery wizard text 9081", u"Recovery wizard text 9084", u"",
         u"", 16},
        {4, 10 * mib, 1 * mib, false, true, false, u"Recovery wizard text 9081", u"Recovery wizard text 9084", u"",
         u"", 16}}},
      {"a total of 0 or below 100 bytes leaves the figures",
       {{4, 0, 0, false, true, true, u"Recovery wizard text 9080", u"Recovery wizard text 9084", u"", u"", 28},
        {4, 99, 50, false, true, true, u"Recovery wizard text 9080", u"Recovery wizard text 9084", u"", u"", 28}}},
      {"1.5 MiB of 10 MiB",
       {{4, 10 * mib, 3 * mib / 2, false, true, true, u"Recovery wizard text 9080", u"Recovery wizard text 9084",
         u"[15.0%]", u"1(MB)/10(MB)", 28}}},
      {"64 then 4: the layout from the start",
       {{16, 10 * mib, 10 * mib, false, true, true, u"Recovery wizard text 9081", u"Recovery wizard text 9083", u"",
         u"", 0},
        {64, 10 * mib, 10 * mib, true, false, false, nullptr, nullptr, nullptr, nullptr, 30},
        {4, 10 * mib, 5 * mib, false, true, true, u"Recovery wizard text 9080", u"Recovery wizard text 9084",
         u"[50.0%]", u"5(MB)/10(MB)", 28}}},
  };
  for (const auto& c : cases) {
    panel.Reset();
    EXPECT_TRUE(shown(wizard::ctl_status_hint)) << c.name;
    EXPECT_EQ(text(wizard::ctl_status_hint_icon), u"icon348.ico") << c.name;
    int n = 0;
    for (const auto& s : c.steps) {
      auto& st = dx::TDXRestoreStatus();
      st.TotalBytes = s.total;
      st.DoneBytes = s.done;
      panel.ShowStatus(s.code);
      const std::string at = std::string(c.name) + " #" + std::to_string(n++);
      EXPECT_EQ(shown(wizard::ctl_status_hint), s.hint) << at;
      EXPECT_EQ(shown(wizard::ctl_scenario), s.layout) << at;
      EXPECT_EQ(shown(wizard::ctl_status_bar), s.bar) << at;
      if (s.layout) EXPECT_FALSE(shown(wizard::ctl_stop_button)) << at;
      EXPECT_EQ(panel.pending(), s.pending) << at;
      if (!s.data_text) continue;
      EXPECT_EQ(text(wizard::ctl_data_text), s.data_text) << at;
      EXPECT_EQ(text(wizard::ctl_second_text), s.second_text) << at;
      EXPECT_EQ(text(wizard::ctl_percent), s.percent) << at;
      EXPECT_EQ(text(wizard::ctl_megabytes), s.megabytes) << at;
      const bool done = (s.pending & 8) == 0;
      EXPECT_EQ(text(wizard::ctl_data_icon), done ? u"icon513.ico" : u"icon512.ico") << at;
    }
  }
}

// The figures of a restore as the page shows them: a total no multiple of 100 or a
// record with more done than to do never carries the bar or its text past 100.
TEST_F(RestorePanel, TheFiguresOfARestoreStopAtTheirTotal) {
  const struct {
    int64_t total, done;
    int position;
    const char16_t *percent, *megabytes;
  } cases[] = {
      {0, 0, 0, u"", u""},
      {99, 50, 0, u"", u""},
      {841060, 0, 0, u"[0.0%]", u"0(MB)/0(MB)"},
      {841060, 341037, 40, u"[40.6%]", u"0(MB)/0(MB)"},
      {841060, 841060, 100, u"[100.0%]", u"0(MB)/0(MB)"},
      {199, 199, 100, u"[100.0%]", u"0(MB)/0(MB)"},
      {3 * mib + 5, 3 * mib + 5, 100, u"[100.0%]", u"3(MB)/3(MB)"},
      {10 * mib, 30 * mib, 100, u"[100.0%]", u"30(MB)/10(MB)"},
  };
  auto& st = dx::TDXRestoreStatus();
  for (const auto& c : cases) {
    const std::string at = std::to_string(c.total) + " " + std::to_string(c.done);
    panel.Reset();
    st.TotalBytes = c.total;
    st.DoneBytes = c.done;
    panel.ShowStatus(4);
    EXPECT_EQ(position(), c.position) << at;
    EXPECT_EQ(text(wizard::ctl_percent), c.percent) << at;
    EXPECT_EQ(text(wizard::ctl_megabytes), c.megabytes) << at;
  }
}

TEST_F(RestorePanel, TheBarFollowsTheFiguresThenMovesAsABlock) {
  panel.Reset();
  auto& st = dx::TDXRestoreStatus();
  st.TotalBytes = 10 * mib;
  st.DoneBytes = 3 * mib / 2;
  panel.ShowStatus(4);
  EXPECT_EQ(panel.bar_mode(), 1);
  EXPECT_EQ(position(), 15);
  panel.ShowStatus(16);
  EXPECT_EQ(panel.bar_mode(), 0);
  EXPECT_TRUE(bar.running());
  EXPECT_FALSE(shown(wizard::ctl_percent));
  EXPECT_EQ(text(wizard::ctl_second_icon), u"icon512.ico");
  panel.ShowStatus(64);
  EXPECT_FALSE(bar.running());
  panel.ShowStatus(0);  // any other code: nothing
  EXPECT_EQ(panel.pending(), 30);
  wizard::RestoreStatusPanel none{nullptr, nullptr};
  none.Reset();
  none.ShowStatus(4);
  EXPECT_EQ(none.pending(), 0);
}

}  // namespace
