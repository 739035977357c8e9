// The language dialog over the host registry's Windows PE keys and a
// "Language.BMR" beside the program, and the initialisation dialog's memory
// warning, worker and end.
#include "recoverywizard/init_dialogs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host_root_fixture.h"
#include "log_capture.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "recoverywizard/context.h"
#include "wizard_fixture.h"
#include "wizard_ui/message_box.h"

namespace {

void reg_key(const std::u16string& path, const std::vector<std::pair<std::u16string, std::u16string>>& values = {}) {
  plat::hkey_t k = nullptr;
  bool created = false;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_ALL_ACCESS, &k, &created), 0u);
  for (const auto& [name, value] : values)
    ASSERT_EQ(plat::reg_set_value(k, name.c_str(), plat::REG_SZ, value.c_str(), uint32_t((value.size() + 1) * 2)), 0u);
  plat::reg_close_key(k);
}

// The system's default locale for the test's span.
struct locale_scope_s {
  std::string saved;
  bool had;
  explicit locale_scope_s(const char* value) {
    const char* v = std::getenv("LC_ALL");
    had = v != nullptr;
    if (v) saved = v;
    ::setenv("LC_ALL", value, 1);
  }
  ~locale_scope_s() {
    if (had) ::setenv("LC_ALL", saved.c_str(), 1);
    else ::unsetenv("LC_ALL");
  }
};

struct LanguageDialog : host_root_fixture {
  std::unique_ptr<wizard_test::english_s> en;
  std::vector<ui_test::logged_s> lines;
  std::u16string config() const { return plat::utf8_to_utf16(_root + "/prog/Language.BMR"); }
  void SetUp() override {
    host_root_fixture::SetUp();
    en = std::make_unique<wizard_test::english_s>();
    plat::make_dirs(_root + "/prog");
    plat::make_dirs(_root + "/drives/C/Windows/system32");
  }
  void TearDown() override {
    en.reset();
    host_root_fixture::TearDown();
  }
  void file(const std::string& rel, const std::string& text) { std::ofstream(_root + "/" + rel) << text; }
  std::unique_ptr<wizard::CDlgLanguageSelection> dialog() {
    auto d = std::make_unique<wizard::CDlgLanguageSelection>(config(), u"C:\\Windows\\system32",
                                                             new ui_test::capture_output_c(&lines));
    d->OnInitDialog();
    return d;
  }
  size_t count(int level, std::u16string_view part) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.level == level && l.text.find(part) != std::u16string::npos;
    return n;
  }
};

const std::u16string ui_languages = wizard::ui_languages_key, layouts = wizard::keyboard_layouts_key;

TEST_F(LanguageDialog, LanguagesLayoutsAndTheChoice) {
  for (const char16_t* l : {u"de-DE", u"en-US", u"fr-FR"}) reg_key(ui_languages + u"\\" + l);
  reg_key(layouts + u"\\00000407", {{u"Layout Text", u"German"}, {u"Layout Display Name", u"@input.dll,-5011"}});
  reg_key(layouts + u"\\00000409", {{u"Layout Text", u"US"}});
  file("prog/Language.BMR",
       "[Languages]\nde-DE=Deutsch\nen-US=English\n[Resources]\nde-DE=recoverywizardRes.GRM.dll\n"
       "[KeyboardLayout]\nde-DE=0407:00000407\n[Strings]\nde-DE.1000=Tastatur\n");
  file("prog/recoverywizardRes.GRM.res", "STRINGTABLE\n63 \"Weiter\"\nEND\n");
  file("drives/C/Windows/system32/input.dll", "STRINGTABLE\n5011 \"Deutsch (Deutschland)\"\nEND\n");
  locale_scope_s de("de_DE.UTF-8");
  auto d = dialog();
  // The enumeration's order reversed; a language without a name left out.
  EXPECT_EQ(d->languages(), (std::vector<std::u16string>{u"de-DE", u"en-US", u"fr-FR"}));
  EXPECT_EQ(d->model().find(wizard::ctl_language_list)->items, (std::vector<std::u16string>{u"English", u"Deutsch"}));
  EXPECT_EQ(d->model().selection(wizard::ctl_language_list), 1);  // the system's de-DE
  EXPECT_EQ(d->confirm().caption(), u"Weiter");
  EXPECT_EQ(d->model().text(wizard::ctl_keyboard_label), u"Tastatur");
  // A layout without a display name listed under its text.
  EXPECT_EQ(d->model().find(wizard::ctl_keyboard_list)->items,
            (std::vector<std::u16string>{u"Deutsch (Deutschland)", u"US"}));
  EXPECT_EQ(d->keyboard_data(), (std::vector<std::u16string>{u"0407:00000407", u"0407:00000409"}));
  EXPECT_EQ(d->model().selection(wizard::ctl_keyboard_list), 0);
  EXPECT_EQ(count(2, u"   0): de-DE"), 1u);

  // OK and Cancel of the template do nothing; the confirm button chooses.
  d->on_command(1);
  d->on_command(2);
  EXPECT_FALSE(d->ended());
  d->model().select(wizard::ctl_keyboard_list, 1);
  d->on_command(wizard::ctl_language_ok);
  EXPECT_TRUE(d->ended());
  EXPECT_EQ(d->GetSelectedLanguage(), u"de-DE");
  EXPECT_EQ(d->GetSelectedKeyboard(), u"0407:00000409");
}

TEST_F(LanguageDialog, NoNamedLanguageAndNoDefaultLayout) {
  reg_key(ui_languages + u"\\ja-JP");
  reg_key(layouts + u"\\00000409", {{u"Layout Text", u"US"}});
  file("prog/Language.BMR", "[Languages]\nen-US=English\n");
  file("drives/C/Windows/system32/input.dll", "STRINGTABLE\nEND\n");
  locale_scope_s c("C");
  auto d = dialog();
  EXPECT_EQ(d->list_data(), (std::vector<std::u16string>{u"en-US"}));
  EXPECT_EQ(d->model().selection(wizard::ctl_language_list), 0);
  EXPECT_EQ(d->DefaultKeyboardLayoutOfLanguage(u"en-US"), u"0409:00000409");
  EXPECT_EQ(d->LocalnameToLanguageId(u"en-US"), u"0409");
  EXPECT_GE(count(0, u"CDlgLanguageSelection::DefaultKeyboardLayoutOfLanguage: Failed to get default keyboard "
                     u"layout for language en-US"),
            1u);
  EXPECT_EQ(d->keyboard_data(), (std::vector<std::u16string>{u"0409:00000409"}));
  d->on_command(wizard::ctl_language_list);  // Enter on the list
  EXPECT_TRUE(d->ended());
  EXPECT_EQ(d->GetSelectedLanguage(), u"en-US");
  EXPECT_EQ(d->GetSelectedKeyboard(), u"0409:00000409");
}

TEST_F(LanguageDialog, NothingToChooseAndNoLayoutNames) {
  file("prog/Language.BMR", "[Languages]\n");
  auto d = dialog();
  EXPECT_TRUE(d->list_data().empty());
  d->ChooseLanguage();
  EXPECT_FALSE(d->ended());
  EXPECT_TRUE(d->GetSelectedLanguage().empty());
  // A language but neither input.dll.mui nor input.dll: no layouts.
  file("prog/Language.BMR", "[Languages]\nen-US=English\n");
  auto e = dialog();
  EXPECT_TRUE(e->keyboard_data().empty());
  EXPECT_EQ(count(0, u"Failed to load C:\\Windows\\system32\\en-US\\input.dll.mui."), 1u);
  EXPECT_EQ(count(0, u"Failed to load C:\\Windows\\system32\\input.dll."), 1u);
  e->ChooseLanguage();
  EXPECT_EQ(e->GetSelectedKeyboard(), u"0409:00000409");
}

struct recorded_init_c : wizard::CInitDlg {
  using wizard::CInitDlg::CInitDlg;
  bool fail_start = false;
  int runs = 0;
  int RunInitStep() override { return ++runs, 7; }
  bool StartWorker(uint32_t* error) override {
    if (fail_start) return *error = 8, false;
    return wizard::CInitDlg::StartWorker(error);
  }
};

struct InitDialog : host_root_fixture {
  std::unique_ptr<wizard_test::english_s> en;
  ui::scripted_message_box_c boxes;
  ui::message_box_scope_c box_scope{boxes};
  void SetUp() override {
    host_root_fixture::SetUp();
    en = std::make_unique<wizard_test::english_s>();
  }
  void TearDown() override {
    en.reset();
    host_root_fixture::TearDown();
  }
  void memory(const char* mib) { std::ofstream(_root + "/host_facts.cfg") << "memory_mib = " << mib << "\n"; }
};

TEST_F(InitDialog, MemoryWarningTheWorkerAndTheEnd) {
  const struct {
    const char* mib;
    bool warns;
  } cases[] = {{"512", true}, {"999", true}, {"1000", false}, {"4096", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mib);
    memory(c.mib);
    ui::message_queue_c q;
    wizard::CDRContextImp ctx{&q, nullptr};
    wizard::context_scope_c scope{ctx};
    const size_t before = boxes.shown().size();
    recorded_init_c dlg(q);
    EXPECT_EQ(dlg.DoModal(), ui::IDOK);
    EXPECT_EQ(dlg.runs, 1);
    EXPECT_EQ(ctx.GetRecoveryType(), 3);
    ASSERT_EQ(boxes.shown().size() - before, c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(boxes.shown().back().text, u"This machine has " + plat::utf8_to_utf16(c.mib) +
                                               u" MB of memory; the recovery needs at least 1000 MB.");
      EXPECT_EQ(boxes.shown().back().style & 0xF0u, ui::MB_ICONWARNING);
    }
  }
}

TEST_F(InitDialog, AWorkerThatCannotStartLeavesItOpen) {
  memory("2048");
  ui::message_queue_c q;
  wizard::CDRContextImp ctx{&q, nullptr};
  wizard::context_scope_c scope{ctx};
  recorded_init_c dlg(q);
  dlg.fail_start = true;
  dlg.OnInitDialog();
  q.pump();
  EXPECT_FALSE(dlg.ended());
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, u"The work could not be started (error 8).");
  dlg.on_command(ui::IDOK);
  dlg.on_command(ui::IDCANCEL);
  EXPECT_FALSE(dlg.ended());
  EXPECT_EQ(ctx.GetRecoveryType(), 0);
}

}  // namespace
