// The unattended file, the recovery context with its events, and the routines.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "log_capture.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "recoverywizard/context.h"
#include "recoverywizard/res_ids.h"
#include "recoverywizard/routines.h"
#include "wizard_fixture.h"
#include "wizard_ui/message_box.h"

namespace {

using wizard_test::drives;
using wizard_test::write;

TEST(Unattended, TheFirstRemovableDriveWithTheFileIsRead) {
  drives({{"C", "fixed"}, {"D", "cdrom"}, {"E", "removable"}, {"F", "removable"}, {"G", "removable"}});
  write("drives/C/Unattended.BMR", "[Log]\nLogLevel=1\n");
  write("drives/D/Unattended.BMR", "[Log]\nLogLevel=2\n");
  write("drives/G/Unattended.BMR", "[Log]\nLogLevel=4\n");
  write("drives/E/Unattended.BMR", "[Log]\nLogLevel=0\n");
  ui_test::captured_log_s log;
  EXPECT_EQ(wizard::find_unattended_file(&log.log), u"E:\\Unattended.BMR");
  EXPECT_TRUE(log.has(2, u"Found unattened bmr config file [E:\\Unattended.BMR]"));
  wizard::CDRContextImp ctx(nullptr, &log.log);
  ASSERT_NE(ctx.GetUnattendedSettings(), nullptr);
  EXPECT_EQ(ctx.GetUnattendedSettings()->LogLevel, 0);
}

TEST(Unattended, FilesOnFixedAndOpticalDrivesOrNoneGiveNoSettings) {
  drives({{"C", "fixed"}, {"D", "cdrom"}, {"E", "removable"}});
  write("drives/C/Unattended.BMR", "[Log]\nLogLevel=1\n");
  write("drives/D/Unattended.BMR", "[Log]\nLogLevel=2\n");
  ui_test::captured_log_s log;
  wizard::CDRContextImp ctx(nullptr, &log.log);
  EXPECT_EQ(ctx.GetUnattendedSettings(), nullptr);
  EXPECT_TRUE(log.has(2, u"Did not find unattened bmr"));
}

TEST(Unattended, FieldsDefaultsAndTheStaticNetwork) {
  drives({{"E", "removable"}});
  const struct {
    const char* text;
    const char16_t* ip;
    const char16_t* mask;
    const char16_t* connection;
    int dhcp;
  } cases[] = {
      {"", u"", u"", u"", 1},  // an empty file: the record with its defaults
      {"[NetworkConnectionSettings]\nDHCP=1\nIPAddress=10.0.0.5\n", u"", u"", u"", 1},
      {"[NetworkConnectionSettings]\nIPAddress=10.0.0.5\n", u"", u"", u"", 1},
      {"[NetworkConnectionSettings]\nDHCP=0\nIPAddress=10.0.0.5\n", u"10.0.0.5", u"255.255.255.0",
       u"Local Area Connection", 0},
      {"[NetworkConnectionSettings]\nDHCP=0\nIPAddress=10.0.0.5\nMask=255.0.0.0\nConnectionName=lan1\n", u"10.0.0.5",
       u"255.0.0.0", u"lan1", 0},
  };
  for (const auto& c : cases) {
    write("drives/E/Unattended.BMR", c.text);
    auto s = wizard::read_unattended_file(u"E:\\Unattended.BMR");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->IPAddress, c.ip) << c.text;
    EXPECT_EQ(s->Mask, c.mask) << c.text;
    EXPECT_EQ(s->ConnectionName, c.connection) << c.text;
    EXPECT_EQ(s->DHCP, c.dhcp) << c.text;
    EXPECT_EQ(s->LogLevel, 3);
    EXPECT_EQ(s->AutoLanguageSel, 0);
  }
  write("drives/E/Unattended.BMR",
        "[Log]\nLogLevel=x\nLogOutputDir=\\\\srv\\logs\nLogOutputDir_Username=bob\nLogOutputDir_password=pw;1\n"
        "[RestoreSettings]\nAllowRunInNormalEnv=1\n[LanguageSettings]\nAutoLanguageSel=1\nLanguage=de-DE\n"
        "KeyboardLayout=0407:00000407\n");
  ui_test::captured_log_s log;
  wizard::CDRContextImp ctx(nullptr, &log.log);
  wizard::UnattendedSettings* s = ctx.GetUnattendedSettings();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->LogLevel, 0);  // not a number
  EXPECT_EQ(s->LogOutputDir, u"\\\\srv\\logs");
  EXPECT_EQ(s->LogOutputDirUser, u"bob");
  EXPECT_EQ(s->AllowRunInNormalEnv, 1);
  EXPECT_EQ(s->Language, u"de-DE");
  EXPECT_EQ(s->KeyboardLayout, u"0407:00000407");
  for (const auto& l : log.lines) EXPECT_EQ(l.text.find(u"pw;1"), std::u16string::npos);
  EXPECT_TRUE(s->has_password());
  EXPECT_EQ(s->take_password(), u"pw;1");
  EXPECT_FALSE(s->has_password());  // one use
  EXPECT_EQ(s->take_password(), u"");
}

TEST(Context, LanguagesAndSubscriptions) {
  const struct {
    const char16_t* name;
    uint32_t id;
  } cases[] = {{u"DE-de", 1031}, {u"", 1033}, {u"ja-jp", 1041}, {u"es-ES", 3082}, {u"zh-TW", 1028}, {u"nl-NL", 1033}};
  for (const auto& c : cases) EXPECT_EQ(wizard::language_id_of(c.name), c.id);
  wizard::CDRContextImp ctx(nullptr, nullptr);
  ctx.SetLanguageName(u"de-DE");
  EXPECT_EQ(ctx.GetLanguageId(), 1031u);
  ctx.Subscribe({4, 11});
  ctx.Subscribe({4, 11});
  ctx.Subscribe({6, 11});
  ctx.Subscribe({4, 12});
  EXPECT_EQ(ctx.observers().size(), 3u);
  ctx.Unsubscribe({7, 11});
  EXPECT_EQ(ctx.observers().size(), 3u);
  ctx.Unsubscribe({4, 11});
  EXPECT_EQ(ctx.observers(), (std::vector<wizard::observer_s>{{6, 11}, {4, 12}}));
  EXPECT_EQ(&ctx.GetRestoreSettings(), &ctx.GetRestoreSettings());
}

TEST(Context, AnEventPostedToThreeWindowsHoldsThreeReferences) {
  ui::message_queue_c q;
  std::vector<wizard::IDREventData*> got;
  auto handler = [&](const ui::message_s& m) -> int64_t {
    if (m.msg == wizard::WM_DR_EVENT) got.push_back(reinterpret_cast<wizard::IDREventData*>(m.lparam));
    return 0;
  };
  const ui::window_t a = q.create_window(handler), b = q.create_window(handler), c = q.create_window(handler);
  const ui::window_t other = q.create_window(handler), gone = q.create_window(handler);
  wizard::CDRContextImp ctx(&q, nullptr);
  for (ui::window_t w : {a, b, c, gone}) ctx.Subscribe({8, w});
  ctx.Subscribe({4, other});
  q.destroy_window(gone);
  auto* e = new wizard::CEvtCommon(8);
  e->AddRef();  // the test's own, to look at the count
  ctx.PostEvent(e);
  EXPECT_EQ(e->references(), 1 + 3);  // three windows', the caller's released
  EXPECT_EQ(ctx.observers().size(), 5u);  // the destroyed window keeps its entry
  q.pump();
  ASSERT_EQ(got.size(), 3u);
  for (auto* g : got) {
    EXPECT_EQ(g->GetId(), 8);
    g->Release();
  }
  EXPECT_EQ(e->references(), 1);
  e->Release();
  got.clear();
  ctx.SendEventId(4);  // answered at once on the window thread
  ASSERT_EQ(got.size(), 1u);
  got[0]->Release();
  got.clear();
  ctx.PostEventId(5);  // nobody's: destroyed inside
  q.pump();
  EXPECT_TRUE(got.empty());
}

TEST(Context, TheStatusFlagPostsAnActivityLogEntry) {
  wizard_test::english_s en;
  ui::message_queue_c q;
  std::vector<wizard::activity_entry_s> entries;
  const ui::window_t log_window = q.create_window([&](const ui::message_s& m) -> int64_t {
    auto* e = reinterpret_cast<wizard::IDREventData*>(m.lparam);
    entries.push_back(*static_cast<wizard::activity_entry_s*>(e->GetData()));
    e->Release();
    return 0;
  });
  wizard::CDRContextImp ctx(&q, nullptr);
  ctx.Subscribe({wizard::evt_activity_log, log_window});
  ctx.SetStatusFlag(0);
  q.pump();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, 2);
  EXPECT_EQ(entries[0].text, en.res.string(wizard::text_status_off));
  EXPECT_EQ(ctx.GetStatusFlag(), 0);
}

TEST(Context, KeyedEntriesHeldInterfacesAndValues) {
  wizard::CDRContextImp ctx(nullptr, nullptr);
  ctx.PutKeyedEntry({u"a", u"b", u"K", u"d", 1});
  ctx.PutKeyedEntry({u"A", u"B", u"k", u"D", 2});  // the same entry, without case
  ctx.PutKeyedEntry({u"x", u"b", u"k", u"d", 3});
  EXPECT_EQ(ctx.HasKeyedEntry(u"K"), 1);
  EXPECT_EQ(ctx.HasKeyedEntry(u"other"), 0);
  EXPECT_EQ(ctx.GetKeyedValue(u"k"), 2);
  std::vector<std::u16string> firsts;
  ctx.CollectKeyedEntries(u"k", firsts);
  EXPECT_EQ(firsts, (std::vector<std::u16string>{u"a", u"x"}));
  struct held_c final : wizard::IDRHeld {
    long refs = 1;
    long AddRef() override { return ++refs; }
    long Release() override { return --refs; }
  } one, two;
  ctx.SetInterfaceA(&one);
  EXPECT_EQ(ctx.GetInterfaceA(), &one);
  EXPECT_EQ(one.refs, 2);
  one.Release();
  ctx.SetInterfaceA(&two);  // the held one released
  EXPECT_EQ(one.refs, 0);
  ctx.SetInterfaceA(nullptr);
  EXPECT_EQ(two.refs, 0);
  EXPECT_EQ(ctx.GetInterfaceB(), nullptr);
  ctx.SetTextValue(u"t");
  std::u16string t;
  ctx.GetTextValue(t);
  EXPECT_EQ(t, u"t");
  EXPECT_EQ(ctx.GetStartOptions(), (std::array<int, 3>{0, 1, 0}));
}

TEST(RestoreSettings, MappingsAreKeptOnceAndSummarised) {
  wizard::CRestoreSettingsImpl r;
  EXPECT_EQ(r.IsEmpty(), 1);
  r.AddDiskMapping({0, 1, 0, 0, 1, 0, 0, 0, {}, {}});
  r.AddDiskMapping({0, 1, 5, 5, 0, 0, 0, 0, {}, {}});
  r.AddVolumeMapping({u"C:", u"sys", u"VOL1", u"t", 1, 2, 1, 0, 0});
  r.AddVolumeMapping({u"c:", u"other", u"vol1", u"t", 3, 4, 0, 0, 0});
  r.SetVolumeMappingFlag({u"C:", u"", u"VOL1", u"", 0, 0, 0, 9, 0});
  r.RenameVolumeMapping(u"vol1", u"VOL2");
  std::vector<wizard::volume_mapping_s> v;
  std::vector<wizard::disk_mapping_s> d;
  r.GetVolumeMappings(v);
  r.GetDiskMappings(d);
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(v[0].flag, 9);
  EXPECT_EQ(v[0].s3, u"VOL2");
  ui_test::captured_log_s log;
  r.LogSummary(log.log);
  EXPECT_TRUE(log.has(2, u"Volume[sys][C:][1] ==> [t][VOL2][2] Selected?[1]"));
  EXPECT_TRUE(log.has(2, u"Disk [0] ==> Disk [1] Selected?[1]"));
}

TEST(Routines, TextsBoxesAndNames) {
  wizard_test::english_s en;
  EXPECT_EQ(wizard::LoadResString(31), en.res.string(31));
  EXPECT_EQ(wizard::FormatResString(212, 5), u"The work could not be started (error 5).");
  EXPECT_EQ(wizard::FormatResString(60000, 5), u"");
  ui::scripted_message_box_c boxes;
  ui::message_box_scope_c installed(boxes);
  boxes.answer(ui::IDNO);
  wizard::CDRContextImp ctx(nullptr, nullptr);
  wizard::context_scope_c context(ctx);
  ctx.SetLanguageName(u"de-DE");
  EXPECT_EQ(wizard::MessageBoxById(0, 212, ui::MB_YESNO), ui::IDNO);
  EXPECT_EQ(wizard::ErrorBox(0, u"bad"), ui::IDOK);
  const auto shown = boxes.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].language, 1031u);
  EXPECT_EQ(shown[0].caption, en.res.string(31));
  EXPECT_EQ(shown[1].caption, en.res.string(83));
  EXPECT_EQ(shown[1].style, ui::MB_ICONERROR);
  EXPECT_STREQ(reinterpret_cast<const char*>(wizard::GetBusTypeName(15)), reinterpret_cast<const char*>(u"Unknown"));
  EXPECT_EQ(std::u16string(wizard::GetBusTypeName(0)), u"Unknown");
  EXPECT_EQ(std::u16string(wizard::GetBusTypeName(7)), u"USB");
  EXPECT_EQ(std::u16string(wizard::GetBusTypeName(14)), u"MAX");
  std::vector<std::u16string> parts;
  wizard::SplitOnBlanks(u"  one  two ", parts);
  EXPECT_EQ(parts, (std::vector<std::u16string>{u"one", u"two"}));
  EXPECT_EQ(wizard::GetSystemErrorText(5), u"Access is denied.");
}

TEST(Routines, ACommandRunsFromItsArgumentsWithoutAShell) {
  ui_test::captured_log_s log;
  EXPECT_TRUE(wizard::RunAndLogCommand({u"/bin/echo", u"a; echo b", u"$HOME"}, log.log));
  EXPECT_TRUE(log.has(2, u"===> Run Command: [/bin/echo a; echo b $HOME]"));
  EXPECT_TRUE(log.has(2, u" \\> a; echo b $HOME"));
  EXPECT_TRUE(log.has(2, u"<=== End Run Command. Returned 1"));
  ui_test::captured_log_s none;
  EXPECT_FALSE(wizard::RunAndLogCommand({u"/nonexistent/program"}, none.log));
  EXPECT_TRUE(none.has(2, u"<=== End Run Command. Returned 0"));
}

TEST(Routines, FilesVersionsAndDates) {
  drives({{"C", "fixed"}});
  plat::make_dirs(wizard_test::root() + "/drives/C/dir/sub");
  write("drives/C/dir/a.txt", "a");
  write("drives/C/dir/.hidden", "h");
  ASSERT_EQ(::symlink("a.txt", (wizard_test::root() + "/drives/C/dir/link").c_str()), 0);
  std::vector<std::u16string> files;
  wizard::ListFilesInFolder(u"C:\\dir", files);
  EXPECT_EQ(files, (std::vector<std::u16string>{u"C:\\dir\\a.txt"}));
  EXPECT_TRUE(wizard::FolderExists(u"C:\\dir"));
  EXPECT_TRUE(wizard::FolderExists(u"C:\\dir\\"));
  EXPECT_FALSE(wizard::FolderExists(u"C:\\none"));

  const struct {
    const char16_t* value;
    long rc;
    int major, minor;
  } versions[] = {{u"6.1", 0, 6, 1}, {u"10.0", 0, 10, 0}, {u"7", 0, 7, 7}, {u"", -1, 0, 0}};
  int major = 9, minor = 9;
  EXPECT_EQ(wizard::GetWinPEVersion(&major, &minor), 2);  // no key
  EXPECT_EQ(major + minor, 0);
  for (const auto& v : versions) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinPE",
                                   plat::KEY_ALL_ACCESS, &k, nullptr),
              0u);
    const std::u16string text = v.value;
    plat::reg_set_value(k, u"Version", plat::REG_SZ, text.c_str(), uint32_t((text.size() + 1) * 2));
    plat::reg_close_key(k);
    EXPECT_EQ(wizard::GetWinPEVersion(&major, &minor), v.rc);
    EXPECT_EQ(major, v.major);
    EXPECT_EQ(minor, v.minor);
  }

  const int64_t at = 1'798'970'000'000;  // early 2027
  const time_t secs = time_t(at / 1000);
  struct tm tm {};
  ASSERT_NE(::localtime_r(&secs, &tm), nullptr);
  EXPECT_EQ(wizard::FormatDate(at), plat::utf8_to_utf16(std::to_string(tm.tm_mon + 1) + "/" + std::to_string(tm.tm_mday) +
                                                          "/" + std::to_string(tm.tm_year + 1900)));
  const std::u16string time = wizard::FormatTime(at);
  EXPECT_NE(time.find(tm.tm_hour < 12 ? u" AM" : u" PM"), std::u16string::npos);
}

TEST(Catalogues, EnglishHoldsEveryNumberTheWizardAsksFor) {
  ui::resources_c en;
  std::string why;
  ASSERT_TRUE(en.load_file(std::string(WIZARD_RES_DIR) + "/recoverywizardRes.ENU.res", &why)) << why;
  for (int n : wizard::used_strings) EXPECT_TRUE(en.has_string(n)) << n;
  ui_test::captured_log_s log;
  en.set_log(&log.log);
  for (int n : wizard::used_dialogs) EXPECT_NE(en.dialog(n), nullptr) << n;
  for (int n : wizard::used_bitmaps) EXPECT_NE(en.bitmap(n), u"") << n;
  for (int n : wizard::used_icons) EXPECT_NE(en.icon(n), u"") << n;
  EXPECT_TRUE(log.lines.empty());
  // The numbers the sources pass to LoadResString and FormatResString are in the table.
  const std::regex call(R"((LoadResString|FormatResString)\((\d+))");
  for (const char* f : {"/src/context.cpp", "/src/routines.cpp", "/src/theme.cpp", "/src/controls.cpp",
                        "/src/activity_log.cpp", "/src/wait_dialogs.cpp", "/src/page_bmr_type.cpp",
                        "/src/restore_panel.cpp", "/src/hover_button.cpp", "/src/path_dialog.cpp", "/src/inject_dialog.cpp"}) {
    std::ifstream in(std::string(WIZARD_SRC_DIR) + f);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
      EXPECT_TRUE(en.has_string(std::stoi((*it)[2]))) << f << ": " << (*it)[2];
  }
  ui::resources_c grm;
  ASSERT_TRUE(grm.load_file(std::string(WIZARD_RES_DIR) + "/recoverywizardRes.GRM.res", &why)) << why;
  EXPECT_EQ(grm.string(83), u"Fehler");
  EXPECT_EQ(grm.string(50), u"");  // not translated
  // A translated text takes the same arguments, a translated dialog has the
  // same controls in the same order: the presenters cannot tell them apart.
  const auto conversions = [](const std::u16string& t) {
    std::u16string out;
    for (size_t i = 0; i + 1 < t.size(); ++i)
      if (t[i] == u'%') out += t[++i];
    return out;
  };
  int translated = 0;
  for (int n : wizard::used_strings) {
    if (!grm.has_string(n)) continue;
    ++translated;
    EXPECT_EQ(conversions(grm.string(n)), conversions(en.string(n))) << n;
  }
  EXPECT_GE(translated, 30);
  for (int n : {30014, 30015, 30016, 30041, 30042}) {
    const ui::dialog_layout_s *de = grm.dialog(n), *e = en.dialog(n);
    ASSERT_NE(de, nullptr) << n;
    ASSERT_EQ(de->items.size(), e->items.size()) << n;
    for (size_t i = 0; i < e->items.size(); ++i) {
      EXPECT_EQ(de->items[i].id, e->items[i].id) << n;
      EXPECT_EQ(de->items[i].kind, e->items[i].kind) << n;
    }
  }
}

}  // namespace
