// The activity log window fed through the context, its saved file's bytes,
// and the log export over drives below the host root, links planted on both
// sides.
#include "recoverywizard/activity_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "platform/fs.h"
#include "recoverywizard/routines.h"
#include "recoverywizard/wait_dialogs.h"
#include "wizard_fixture.h"

namespace {

// A file that can't be opened also reads as an empty string, so the comparisons with "" below hold
// when nothing was created.
std::string read_host(const std::string& rel) {
  std::ifstream in(wizard_test::root() + "/" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ActivityLog : ::testing::Test {
  wizard_test::english_s en;
  // Declared before ctx and dlg, which both take it, so it is built first and destroyed after
  // them.
  ui::message_queue_c q;
  wizard::CDRContextImp ctx{&q, nullptr};
  wizard::CDlgActivityLog dlg{q, 1024, 768};
  // Without this registration the events posted through ctx would have no window to reach and
  // entry() would add nothing.
  ActivityLog() { ctx.RegisterWindow(wizard::evt_activity_log, dlg.window()); }
  // Posts one entry and pumps the queue before returning, so a test can look at the rows on its
  // next line. The event is handed over and not released here.
  void entry(int severity, std::u16string text, std::u16string detail = {}, int64_t time_ms = 1798538139000) {
    ctx.PostEvent(new wizard::CEvtActLog({severity, std::move(text), std::move(detail), time_ms}));
    q.pump();
  }
};

TEST_F(ActivityLog, SeveritiesTheirImagesAndTheFilter) {
  dlg.Show(true);  // shown: nothing slides
  entry(0, u"disk lost", u"disk 1 is gone");
  entry(1, u"slow network");
  entry(2, u"started");
  ASSERT_EQ(dlg.rows().size(), 3u);
  // Indexed by severity: the image runs the other way, 0 giving image 2 and 2 giving image 0, and
  // the labels follow no order at all, so neither can be computed from the other.
  const struct {
    int image;
    int label;
  } want[] = {{2, 373}, {1, 375}, {0, 374}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dlg.rows()[i].image, want[i].image) << i;
    EXPECT_EQ(dlg.rows()[i].label, en.res.string(want[i].label)) << i;
  }
  EXPECT_EQ(dlg.rows()[0].column1,
            wizard::FormatDate(1798538139000) + u" " + wizard::FormatTime(1798538139000) + u" - disk lost");
  // The selection follows the newest entry: after three entries it stands on row 2.
  EXPECT_EQ(dlg.model().selection(wizard::ctl_activity_list), 2);
  dlg.model().select(wizard::ctl_activity_list, 0);
  // Selecting in the model alone doesn't fill the detail text; the change notice does, as it would
  // after a user's click.
  dlg.on_changed(wizard::ctl_activity_list);
  EXPECT_EQ(dlg.model().text(wizard::ctl_activity_detail), u"disk 1 is gone");

  dlg.on_command(wizard::cmd_filter_warnings);
  // Of severities 0, 1 and 2 just the 1 passes this filter.
  ASSERT_EQ(dlg.rows().size(), 1u);
  EXPECT_EQ(dlg.rows()[0].entry->text, u"slow network");
  EXPECT_EQ(dlg.menu_checked(), wizard::cmd_filter_warnings);
  entry(2, u"more");  // added whatever the filter
  EXPECT_EQ(dlg.rows().size(), 2u);
  // Choosing the current filter again must not rebuild the list. A rebuild would drop the "more"
  // row and leave one row instead of two.
  dlg.on_command(wizard::cmd_filter_warnings);  // already current
  EXPECT_EQ(dlg.rows().size(), 2u);
  dlg.on_command(wizard::cmd_filter_information);
  // A real change of filter rebuilds from the kept entries: "started" and "more" are the two of
  // severity 2.
  EXPECT_EQ(dlg.rows().size(), 2u);
  dlg.on_command(wizard::cmd_filter_warnings);
  EXPECT_EQ(dlg.rows().size(), 1u);
  // Filtering touches the rows and not the entries, so all four sent so far are still counted.
  EXPECT_EQ(dlg.entry_count(), 4u);
  entry(0, u"again");  // shown: the filter stays
  EXPECT_EQ(dlg.filter(), 2);
}

TEST_F(ActivityLog, AnErrorWhileHiddenSlidesTheWindowIn) {
  entry(2, u"quiet");
  EXPECT_FALSE(dlg.shown());
  // Set while hidden so that the reset is visible: had this filter stayed, filter() would not read
  // 0 below.
  dlg.on_command(wizard::cmd_filter_information);
  entry(1, u"loud");
  // Severity 1 is already enough to bring the window in, while the severity 2 entry before it was
  // not.
  EXPECT_TRUE(dlg.shown());
  EXPECT_EQ(dlg.filter(), 0);
  EXPECT_EQ(dlg.rows().size(), 2u);
  // The window lands at 582, 473 with a size of 450 by 300, so it ends at 1032, 773: 8 units past
  // the right edge of the 1024 by 768 screen and 5 past the bottom.
  EXPECT_EQ(dlg.position(), (wizard::layout_rect_s{1024 - 442, 768 - 295, 450, 300}));
  dlg.on_command(wizard::cmd_log_hide);
  EXPECT_FALSE(dlg.shown());
  EXPECT_EQ(dlg.entry_count(), 2u);  // hiding keeps collecting
}

TEST_F(ActivityLog, OtherEventsAreReleasedAndIgnored) {
  auto* e = new wizard::CEvtCommon(wizard::evt_ip_changed);
  // The test keeps a reference of its own, so the event outlives the window's release and its
  // count can still be read. The 1 left after the pump is that reference.
  e->AddRef();
  // Cast to the interface first: the receiver gets a bare integer, and a pointer to the derived
  // class may hold another address than its base.
  q.post(dlg.window(), wizard::WM_DR_EVENT, 0, reinterpret_cast<int64_t>(static_cast<wizard::IDREventData*>(e)));
  q.pump();
  EXPECT_EQ(e->references(), 1);
  e->Release();
  EXPECT_EQ(dlg.entry_count(), 0u);
}

TEST_F(ActivityLog, LayoutOfTheControls) {
  // The odd height shows the rounding: 70 percent of 301 is 210.7 and the list gets 210. The bar
  // begins 5 below it at 215 and is 2 high, the detail begins 5 below that at 222 and takes the
  // remaining 79. The columns split 450 into 90 and 360.
  const wizard::activity_layout_s l = wizard::activity_layout(450, 301);
  EXPECT_EQ(l.list, (wizard::layout_rect_s{0, 0, 450, 210}));
  EXPECT_EQ(l.column0, 90);
  EXPECT_EQ(l.column1, 360);
  EXPECT_EQ(l.bar, (wizard::layout_rect_s{0, 215, 450, 2}));
  EXPECT_EQ(l.detail, (wizard::layout_rect_s{0, 222, 450, 79}));
}

std::string utf16le(const std::u16string& s) {
  std::string out;
  // Low byte first whatever the byte order of the host; the two appends are one comma expression,
  // so both belong to the loop.
  for (char16_t c : s) out += static_cast<char>(c & 0xFF), out += static_cast<char>(c >> 8);
  return out;
}

TEST_F(ActivityLog, TheSavedFileBytes) {
  wizard_test::drives({{"X", "fixed"}});
  dlg.Show(true);
  entry(0, u"disk lost", u"disk 1 is gone", 1798538139000);
  entry(2, u"started", {}, 1798538140000);
  dlg.on_command(wizard::cmd_filter_errors);  // the file holds every entry
  ASSERT_EQ(dlg.SaveActivityLog(u"X:\\BMRActivity.log"), 0u);
  const std::u16string a = wizard::FormatDate(1798538139000) + u" " + wizard::FormatTime(1798538139000);
  const std::u16string b = wizard::FormatDate(1798538140000) + u" " + wizard::FormatTime(1798538140000);
  // The byte order mark stands once at the start. A detail gets a line of its own indented by
  // seven spaces, and the entry without a detail adds no such line.
  EXPECT_EQ(read_host("drives/X/BMRActivity.log"),
            "\xFF\xFE" + utf16le(u"[Error " + a + u"] disk lost\r\n       disk 1 is gone\r\n[Information " + b +
                                 u"] started\r\n"));
  // Line breaks inside a text or detail become spaces, one for each character, so CR LF leaves
  // two. Otherwise this text would start a new line that reads like a separate error entry.
  entry(2, u"forged\r\n[Error 1/1/2027 1:00:00 AM] fake", u"two\nlines", 1798538140000);
  ASSERT_EQ(dlg.SaveActivityLog(u"X:\\BMRActivity.log"), 0u);
  EXPECT_NE(read_host("drives/X/BMRActivity.log")
                .find(utf16le(u"] forged  [Error 1/1/2027 1:00:00 AM] fake\r\n       two lines\r\n")),
            std::string::npos);
  // A folder that doesn't exist is reported by a nonzero return and is not created on the way.
  EXPECT_NE(dlg.SaveActivityLog(u"X:\\no\\such\\folder\\a.log"), 0u);
}

// Lives on the test's stack, so the reference calls return a constant and delete nothing.
struct level_config_s final : devinject::IDRLogConfig {
  int level = 2;
  long AddRef() override { return 1; }
  long Release() override { return 1; }
  int GetLogLevel() override { return level; }
  void SetLogLevel(int l) override { level = l; }
};

TEST_F(ActivityLog, TheMenusDialogs) {
  wizard_test::drives({{"X", "fixed"}, {"E", "removable"}});
  // This root decides both the file name proposed for saving and the folder the export reads from.
  wizard_test::write("host_facts.cfg", "system_root = X:\\Windows\n");
  plat::make_dirs(wizard_test::root() + "/drives/X/Windows/inf");
  plat::make_dirs(wizard_test::root() + "/drives/E/export");
  wizard_test::write("drives/X/Windows/inf/setupapi.log", "setup");
  dlg.Show(true);
  entry(2, u"started");
  // No dialogs: each command is a Cancel.
  for (int id : {wizard::cmd_log_save, wizard::cmd_log_export, wizard::cmd_log_level}) dlg.on_command(id);

  // The callbacks below hold these by reference, so a new answer or chosen changes the next
  // dialog's reply without another SetDialogs.
  bool answer = false;
  std::u16string filter, extension, proposed, chosen;
  int levels_shown = 0;
  level_config_s config;
  wizard::activity_log_dialogs_s d;
  d.save_file = [&](const std::u16string& f, const std::u16string& e, const std::u16string& p, std::u16string* out) {
    // The name is filled in even when the answer is a cancel, so the first save proves that the
    // return value decides and not the presence of a name.
    filter = f, extension = e, proposed = p, *out = chosen;
    return answer;
  };
  d.choose_folder = [&](std::u16string* out) {
    *out = chosen;
    return answer;
  };
  d.run_dialog = [&](ui::presenter_i& p) {
    ++levels_shown;
    // Holds for both runs: the first is cancelled, so the second opens with level 2 still
    // configured.
    EXPECT_EQ(p.model().selection(wizard::ctl_log_levels), 2);  // the configured level
    // Row 4 is the last one, and confirming it stores 99 rather than 4, as checked at the end.
    p.model().select(wizard::ctl_log_levels, 4);
    p.on_command(answer ? wizard::id_ok : wizard::id_cancel);
    EXPECT_TRUE(p.ended());
  };
  d.log_config = &config;
  dlg.SetDialogs(d);

  chosen = u"X:\\saved.log";
  dlg.on_command(wizard::cmd_log_save);  // cancelled
  EXPECT_EQ(filter, u"Log files (*.log)|*.log||");
  EXPECT_EQ(extension, u"*.log");
  EXPECT_EQ(proposed, u"X:\\Windows\\System32\\DR\\LOG\\BMRActivity.log");
  EXPECT_EQ(read_host("drives/X/saved.log"), "");
  answer = true;
  dlg.on_command(wizard::cmd_log_save);
  EXPECT_EQ(read_host("drives/X/saved.log").substr(0, 2), "\xFF\xFE");

  chosen = u"E:\\gone";  // chosen, then removed: nothing
  dlg.on_command(wizard::cmd_log_export);
  chosen = u"E:\\export";
  // The folder now exists and is filled in, yet the cancel must keep anything from being copied.
  answer = false;
  dlg.on_command(wizard::cmd_log_export);
  EXPECT_EQ(read_host("drives/E/export/setupapi.log"), "");
  answer = true;
  dlg.on_command(wizard::cmd_log_export);  // from the system's Windows folder
  EXPECT_EQ(read_host("drives/E/export/setupapi.log"), "setup");

  answer = false;
  dlg.on_command(wizard::cmd_log_level);
  EXPECT_EQ(config.level, 2);
  answer = true;
  dlg.on_command(wizard::cmd_log_level);
  EXPECT_EQ(config.level, 99);
  EXPECT_EQ(levels_shown, 2);
}

TEST(LogExport, CopiesTheNamedFilesAndNothingThroughALink) {
  wizard_test::drives({{"X", "fixed"}, {"E", "removable"}});
  const std::string w = "drives/X/Windows/";
  for (const char* d : {"inf", "system32/DR/log", "system32/DR/temp", "outside"})
    plat::make_dirs(wizard_test::root() + "/" + w + d);
  plat::make_dirs(wizard_test::root() + "/drives/E/export");
  wizard_test::write(w + "inf/setupapi.log", "setup");
  wizard_test::write(w + "inf/skipped.txt", "no");
  wizard_test::write(w + "system32/DR/same.log", "from DR");
  // The same name as in the folder above it. Both are copied to one target, and this folder comes
  // second, so its contents remain.
  wizard_test::write(w + "system32/DR/log/same.log", "from DR log");
  wizard_test::write(w + "system32/DR/temp/t.dat", "temp");
  wizard_test::write(w + "outside/secret.log", "secret");
  wizard_test::write("drives/E/victim.txt", "untouched");
  const std::string r = wizard_test::root() + "/";
  // A link among the logs to a file elsewhere, and one in the target folder
  // under the name of a file to be copied.
  ASSERT_EQ(::symlink((r + w + "outside/secret.log").c_str(), (r + w + "system32/DR/log/linked.log").c_str()), 0);
  // Writing through this link would overwrite victim.txt. The copy of t.dat has to fail instead,
  // which is the RET[0] line expected below.
  ASSERT_EQ(::symlink((r + "drives/E/victim.txt").c_str(), (r + "drives/E/export/t.dat").c_str()), 0);

  ui_test::captured_log_s log;
  wizard::ExportSystemLogs(u"E:\\export", log.log, u"X:\\Windows");
  EXPECT_EQ(read_host("drives/E/export/setupapi.log"), "setup");
  EXPECT_EQ(read_host("drives/E/export/same.log"), "from DR log");  // the later one stays
  EXPECT_EQ(read_host("drives/E/victim.txt"), "untouched");
  // The linked log isn't even tried: it has no line among the five expected, unlike t.dat, whose
  // copy is tried and fails.
  EXPECT_EQ(read_host("drives/E/export/linked.log"), "");
  EXPECT_EQ(read_host("drives/E/export/skipped.txt"), "");
  std::vector<std::u16string> lines;
  for (const auto& l : log.lines)
    if (l.level == 2) lines.push_back(l.text);
  // The order is part of the check, since it decides which same.log survives. The last file is
  // asked for by its fixed name, so it gets a failed line although the test never made it.
  const std::vector<std::u16string> want = {
      u"Copy file [X:\\Windows\\inf\\setupapi.log] to [E:\\export\\setupapi.log], RET[1]",
      u"Copy file [X:\\Windows\\system32\\DR\\same.log] to [E:\\export\\same.log], RET[1]",
      u"Copy file [X:\\Windows\\system32\\DR\\log\\same.log] to [E:\\export\\same.log], RET[1]",
      u"Copy file [X:\\Windows\\system32\\DR\\temp\\t.dat] to [E:\\export\\t.dat], RET[0]",
      u"Copy file [X:\\Windows\\system32\\dr\\drif\\zrvconfigure.xml] to [E:\\export\\zrvconfigure.xml], RET[0]",
  };
  ASSERT_EQ(lines.size(), want.size());
  // Searched for inside the line, so text around the message doesn't matter.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NE(lines[i].find(want[i]), std::u16string::npos) << i;
}

TEST(LogExport, CollectFilesArguments) {
  wizard_test::drives({{"X", "fixed"}});
  plat::make_dirs(wizard_test::root() + "/drives/X/empty");
  std::vector<std::u16string> out;
  // 87 answers an empty folder, an empty pattern and a folder that doesn't exist; 2 answers an
  // existing folder in which nothing matches. The trailing backslash of the last call is accepted.
  EXPECT_EQ(wizard::CollectFiles(u"", u"*", out), 87u);
  EXPECT_EQ(wizard::CollectFiles(u"X:\\empty", u"", out), 87u);
  EXPECT_EQ(wizard::CollectFiles(u"X:\\nowhere", u"*", out), 87u);
  EXPECT_EQ(wizard::CollectFiles(u"X:\\empty\\", u"*", out), 2u);
  EXPECT_TRUE(out.empty());
}

}  // namespace

TEST(LogExport, AFolderThatIsALinkIsNotReadThrough) {
  wizard_test::drives({{"X", "fixed"}, {"E", "removable"}});
  const std::string r = wizard_test::root() + "/";
  plat::make_dirs(r + "drives/X/Windows/system32/DR");
  plat::make_dirs(r + "drives/X/elsewhere");
  plat::make_dirs(r + "drives/E/export");
  wizard_test::write("drives/X/elsewhere/secret.log", "secret");
  // Here the folder itself is the link and the file in it is an ordinary one, so a check of the
  // file alone would let it through.
  ASSERT_EQ(::symlink((r + "drives/X/elsewhere").c_str(), (r + "drives/X/Windows/system32/DR/log").c_str()), 0);
  ui_test::captured_log_s log;
  // Both paths end in a backslash, and the logged names below must still have single ones.
  wizard::ExportSystemLogs(u"E:\\export\\", log.log, u"X:\\Windows\\");
  EXPECT_EQ(read_host("drives/E/export/secret.log"), "");
  // Unlike a linked file, this one is listed and logged, and the copy is what gets refused.
  EXPECT_TRUE(
      log.has(2, u"Copy file [X:\\Windows\\system32\\DR\\log\\secret.log] to [E:\\export\\secret.log], RET[0]"));
}
