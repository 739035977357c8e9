// The folder dialog over drives and shares below the host root: a share that
// refuses the current credentials asks for others, folders made and renamed
// on a local drive with the names the user types kept to one component.
#include "recoverywizard/path_dialog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/net_use.h"
#include "platform/utf.h"
#include "recoverywizard/context.h"
#include "recoverywizard/controls.h"
#include "recoverywizard/res_ids.h"
#include "recoverywizard/routines.h"
#include "wizard_fixture.h"
#include "wizard_ui/message_box.h"

namespace {

namespace fs = std::filesystem;

class PathDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    wizard_test::drives({{"A", "removable"}, {"C", "fixed"}, {"D", "cdrom"}, {"X", "ramdisk"}});
    // The program's log below the Windows PE system drive.
    std::ofstream(wizard_test::root() + "/host_facts.cfg") << "system_root = X:\\windows\n";
    fs::create_directories(wizard_test::root() + "/drives/X/windows/system32");
    fs::create_directories(wizard_test::root() + "/drives/C/data/old");
    fs::create_directories(wizard_test::root() + "/unc/srv/logs/2026");
    fs::create_directories(wizard_test::root() + "/unc/srv/open");
    ASSERT_TRUE(plat::net_use_add_credentials("\\\\srv\\logs", "backup", "Pa55word"));
  }
  int index_of(wizard::CDRPathDialog& d, const std::u16string& name) {
    const auto& items = d.model().find(wizard::ctl_path_list)->items;
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == name) return int(i);
    return -1;
  }
  wizard_test::english_s english_;
  ui::message_queue_c q_;
  wizard::CDRContextImp ctx_{&q_, nullptr};
  wizard::context_scope_c ctx_scope_{ctx_};
  ui::scripted_message_box_c boxes_;
  ui::message_box_scope_c boxes_scope_{boxes_};
};

TEST_F(PathDialog, AShareThatRefusesAsksForCredentials) {
  std::vector<std::pair<std::u16string, std::u16string>> answers = {
      {u"backup", u"nope1"}, {u"backup", u"nope2"}, {u"guest", u"Pa55word"}, {u"backup", u"Pa55word"}};
  size_t asked = 0;
  std::vector<std::u16string> prompts;
  wizard::CDRPathDialog d(u"", 0, [&](ui::presenter_i& p) {
    auto& pw = dynamic_cast<wizard::CPasswordDlg&>(p);
    prompts.push_back(pw.model().text(wizard::ctl_prompt));
    pw.model().set_text(wizard::ctl_user, answers[asked].first);
    pw.model().set_text(wizard::ctl_password, answers[asked].second);
    ++asked;
    pw.on_command(ui::IDOK);
  });
  d.OnInitDialog();
  // The drives by type, the first fixed one entered.
  EXPECT_EQ(d.model().find(wizard::ctl_path_places)->items,
            (std::vector<std::u16string>{u"A:\\", u"C:\\", u"D:\\", u"X:\\"}));
  EXPECT_EQ(d.current_folder(), u"C:\\");
  EXPECT_NE(index_of(d, u"data"), -1);

  // A bare server name is taken as a server; its shares are listed.
  d.model().set_text(wizard::ctl_path_places, u"srv");
  d.on_command(wizard::ctl_path_go);
  EXPECT_EQ(d.current_folder(), u"\\\\srv");
  EXPECT_NE(index_of(d, u"open"), -1);
  ASSERT_NE(index_of(d, u"logs"), -1);
  EXPECT_FALSE(d.CanEditLabel(index_of(d, u"logs")));

  // Three wrong pairs: each ends with text 408 and the server still shown.
  for (int attempt = 0; attempt < 3; ++attempt) {
    d.model().select(wizard::ctl_path_list, index_of(d, u"logs"));
    d.on_command(wizard::ctl_path_list);
    EXPECT_EQ(d.current_folder(), u"\\\\srv");
  }
  ASSERT_EQ(boxes_.shown().size(), 3u);
  for (const auto& b : boxes_.shown()) EXPECT_EQ(b.text, wizard::FormatResString(408, u"\\\\srv\\logs\\"));
  d.model().select(wizard::ctl_path_list, index_of(d, u"logs"));
  d.on_command(wizard::ctl_path_list);
  EXPECT_EQ(asked, 4u);
  EXPECT_EQ(prompts.back(), wizard::FormatResString(410, u"\\\\srv\\logs\\"));
  EXPECT_EQ(d.current_folder(), u"\\\\srv\\logs\\");
  EXPECT_EQ(d.model().find(wizard::ctl_path_list)->items, std::vector<std::u16string>{u"2026"});
  d.on_command(wizard::ctl_path_ok);
  EXPECT_EQ(d.result(), ui::IDOK);
  EXPECT_EQ(d.GetPath(), u"\\\\srv\\logs\\");
  // The password reached no file of the host.
  for (const auto& e : fs::recursive_directory_iterator(wizard_test::root())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Pa55word"), std::string::npos) << e.path();
  }
}

TEST_F(PathDialog, ACancelledPromptAndAMissingShareLeaveTheServerShown) {
  wizard::CDRPathDialog d(u"\\\\srv\\", 0, [](ui::presenter_i& p) { p.on_command(ui::IDCANCEL); });
  d.OnInitDialog();
  d.model().select(wizard::ctl_path_list, index_of(d, u"logs"));
  d.on_command(wizard::ctl_path_list);
  EXPECT_EQ(d.current_folder(), u"\\\\srv\\");
  EXPECT_TRUE(boxes_.shown().empty());  // cancelled silently
  d.EnterIntoDir(u"\\\\srv\\gone\\");
  EXPECT_EQ(d.current_folder(), u"\\\\srv\\");
  ASSERT_EQ(boxes_.shown().size(), 1u);
  EXPECT_EQ(boxes_.shown()[0].text, wizard::FormatResString(407, u"\\\\srv\\gone\\"));
  d.OnButtonUp();  // a server root has no parent
  EXPECT_EQ(d.current_folder(), u"\\\\srv\\");
}

TEST_F(PathDialog, NewFoldersAndRenamesOnALocalDrive) {
  const std::string data = wizard_test::root() + "/drives/C/data/";
  const std::u16string name = wizard::LoadResString(391);
  ASSERT_FALSE(name.empty());
  const std::string name8 = plat::utf16_to_utf8(name);
  fs::create_directories(data + name8);
  fs::create_directories(data + name8 + " (2)");
  wizard::CDRPathDialog d(u"C:\\data\\", 0, nullptr);
  d.SetEditable(1);
  d.OnInitDialog();
  EXPECT_TRUE(d.model().find(wizard::ctl_path_new)->visible);
  d.on_command(wizard::ctl_path_new);
  EXPECT_TRUE(fs::is_directory(data + name8 + " (3)"));
  ASSERT_GE(d.editing(), 0);
  const int item = d.editing();
  EXPECT_EQ(d.model().find(wizard::ctl_path_list)->items[size_t(item)], name + u" (3)");

  struct row_s {
    const char16_t* text;
    bool renamed;
    size_t boxes;  // text 392 shown so far
  } rows[] = {{u"a?b", false, 1},  {u"..", false, 2},      {u"x\\..\\..\\y", false, 3}, {u"a/b", false, 4},
              {u"", false, 4},     {u"logs", true, 4}};
  for (const auto& r : rows) {
    SCOPED_TRACE(plat::utf16_to_utf8(r.text));
    EXPECT_EQ(d.OnEndLabelEdit(item, r.text), r.renamed);
    EXPECT_EQ(boxes_.shown().size(), r.boxes);
  }
  for (const auto& b : boxes_.shown()) EXPECT_EQ(b.text, wizard::LoadResString(392));
  EXPECT_TRUE(fs::is_directory(data + "logs"));
  EXPECT_FALSE(fs::exists(data + name8 + " (3)"));
  EXPECT_FALSE(d.OnEndLabelEdit(item, u"LOGS"));  // the same name in other case: cancelled silently
  EXPECT_EQ(boxes_.shown().size(), 4u);
  EXPECT_EQ(d.OnEndLabelEdit(index_of(d, u"old"), u"logs"), false);  // taken: the system's text
  EXPECT_EQ(boxes_.shown().size(), 5u);
  EXPECT_TRUE(fs::is_directory(data + "old"));

  d.model().select(wizard::ctl_path_list, index_of(d, u"logs"));
  d.on_command(wizard::ctl_path_list);
  EXPECT_EQ(d.current_folder(), u"C:\\data\\logs\\");
  d.OnButtonUp();
  EXPECT_EQ(d.current_folder(), u"C:\\data\\");
  d.OnButtonUp();
  d.OnButtonUp();
  EXPECT_EQ(d.current_folder(), u"C:\\");
}

int refuse_all(const wchar_t*) { return 0; }

TEST_F(PathDialog, AFolderCheckThatRefusesKeepsOkDisabled) {
  wizard::CDRPathDialog d(u"", 0, nullptr);
  d.SetFolderCheck(refuse_all);
  d.OnInitDialog();
  EXPECT_FALSE(d.model().find(wizard::ctl_path_new)->visible);
  EXPECT_FALSE(d.model().find(wizard::ctl_path_ok)->enabled);
  d.model().select(wizard::ctl_path_list, index_of(d, u"data"));
  d.on_changed(wizard::ctl_path_list);
  EXPECT_EQ(d.model().text(wizard::ctl_path_field), u"C:\\data\\");
  EXPECT_FALSE(d.model().find(wizard::ctl_path_ok)->enabled);
  wizard::CDRPathDialog plain(u"C:\\nothing\\", 0, nullptr);
  plain.OnInitDialog();
  plain.on_command(wizard::ctl_path_ok);  // not accessible: text 214, the dialog stays
  EXPECT_FALSE(plain.ended());
  EXPECT_EQ(boxes_.shown().back().text, wizard::LoadResString(214));
}

// A server with more shares than one enumeration call's 16,384 bytes hold
// shows the first batch only.
TEST_F(PathDialog, AServerWithManySharesShowsTheFirstBatch) {
  std::vector<std::u16string> all;
  for (int i = 0; i < 120; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "share_%03d_%s", i, std::string(40, 'x').c_str());
    fs::create_directories(wizard_test::root() + "/unc/big/" + name);
    all.push_back(plat::utf8_to_utf16(name));
  }
  wizard::CDRPathDialog d(u"\\\\big\\", 0, nullptr);
  d.OnInitDialog();
  // Each entry: 48 bytes, "\\big\share_nnn_x..." (56 units) and the provider's name, with their NULs.
  const size_t entry = plat::net_resource_bytes(56);
  ASSERT_EQ(entry, 214u);
  const auto& items = d.model().find(wizard::ctl_path_list)->items;
  ASSERT_EQ(items.size(), wizard::share_listing_bytes / entry);
  EXPECT_EQ(items, std::vector<std::u16string>(all.begin(), all.begin() + long(items.size())));
  EXPECT_TRUE(boxes_.shown().empty());
}

// A server that is another host: its shares from its own root, entered as any other.
TEST_F(PathDialog, AnotherHostsSharesAreListedAndEntered) {
  const std::string peer = wizard_test::root() + "/peer_root";
  fs::create_directories(peer + "/unc/nas1/backups/2027");
  std::ofstream(wizard_test::root() + "/remote_hosts.cfg") << "nas1 " << peer << "\n";
  wizard::CDRPathDialog d(u"\\\\nas1\\", 0, nullptr);
  d.OnInitDialog();
  ASSERT_EQ(d.model().find(wizard::ctl_path_list)->items, (std::vector<std::u16string>{u"backups"}));
  d.model().select(wizard::ctl_path_list, 0);
  d.on_command(wizard::ctl_path_list);
  EXPECT_EQ(d.current_folder(), u"\\\\nas1\\backups\\");
  EXPECT_EQ(d.model().find(wizard::ctl_path_list)->items, (std::vector<std::u16string>{u"2027"}));
  EXPECT_TRUE(boxes_.shown().empty());
}

}  // namespace
