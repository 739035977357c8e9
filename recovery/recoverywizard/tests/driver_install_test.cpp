// The driver install dialog over the host's device files: a search of a
// folder and one INF file named, each installed by the worker through the
// device-installation stand-in, the dialog refusing to close meanwhile, and a
// worker that cannot start.
#include "recoverywizard/driver_install.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
#include "log_capture.h"
#include "platform/volumes.h"
#include "recoverywizard/context.h"
#include "recoverywizard/open_file_dialog.h"
#include "recoverywizard/path_dialog.h"
#include "recoverywizard/routines.h"
#include "wizard_fixture.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/terminal.h"

namespace {

using namespace wizard;

constexpr const char* sys_class = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";

class wizard_driver_install : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    lang_ = std::make_unique<wizard_test::english_s>();
    scope_ = std::make_unique<ui::message_box_scope_c>(boxes_);
    // The boxes' language comes from a context of the test's, not the process's.
    context_ = std::make_unique<context_scope_c>(ctx_);
    plat::make_dirs(_root + "/devices");
    std::ofstream(_root + "/devices/" + std::string(sys_class) + ".cfg")
        << "[a]\nDeviceDesc = First\nInstanceId = PCI\\VEN_1AF4&DEV_1000\\1\nHardwareIds = PCI\\VEN_1AF4&DEV_1000\n"
           "[b]\nDeviceDesc = Second\nInstanceId = PCI\\VEN_1AF4&DEV_1001\\2\n"
           "HardwareIds = PCI\\VEN_1AF4&DEV_1001_X; PCI\\VEN_1AF4&DEV_1001\n";
    inf("a.inf", "PCI\\VEN_1AF4&DEV_1000");
    inf("b.inf", "PCI\\VEN_1AF4&DEV_1001");
  }
  void TearDown() override {
    context_.reset();
    scope_.reset();
    lang_.reset();
    host_root_fixture::TearDown();
  }
  void inf(const std::string& name, const std::string& ids) {
    plat::make_dirs(host("drv"));
    put("drv/" + name, "[Version]\nSignature=\"$Windows NT$\"\n[Manufacturer]\nV = Mfg\n[Mfg]\nd = inst, " + ids + "\n");
  }
  std::string devices() const {
    std::ifstream in(_root + "/devices/" + std::string(sys_class) + ".cfg");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void wait_idle(ui::message_queue_c& q, CDlgDriverInstall& d) {
    q.run_modal([&] { return !d.working(); });
  }
  ui_test::captured_log_s log_;
  std::unique_ptr<wizard_test::english_s> lang_;
  ui::scripted_message_box_c boxes_;
  std::unique_ptr<ui::message_box_scope_c> scope_;
  CDRContextImp ctx_{nullptr, nullptr};
  std::unique_ptr<context_scope_c> context_;
};

TEST_F(wizard_driver_install, a_folder_search_and_an_inf_file_install_both_devices) {
  ui::message_queue_c q;
  {
    CDlgDriverInstall dlg(q, &log_.log, new ui_test::capture_output_c(&log_.lines));
    dlg.driver().m_hardwareIds = {u"PCI\\VEN_1AF4&DEV_1000"};
    dlg.OnInitDialog();
    dlg.model().set_text(ctl_di_folder, u"C:\\drv");
    dlg.on_command(ctl_di_start);
    ASSERT_TRUE(dlg.working());
    // Closing while the worker runs: refused, with the text.
    dlg.on_command(ui::IDCANCEL);
    dlg.on_command(ui::IDOK);
    EXPECT_FALSE(dlg.ended());
    ASSERT_EQ(boxes_.shown().size(), 2u);
    EXPECT_EQ(boxes_.shown()[0].text, LoadResString(85));
    EXPECT_FALSE(dlg.model().find(ctl_di_other)->enabled);
    wait_idle(q, dlg);
    EXPECT_EQ(dlg.result(), ui::IDOK);
  }
  // The second device by its second id (the INF lacks the first), from the INF file named.
  CDlgDriverInstall dlg(q, &log_.log, new ui_test::capture_output_c(&log_.lines));
  dlg.driver().m_hardwareIds = {u"PCI\\VEN_1AF4&DEV_1001_X", u"PCI\\VEN_1AF4&DEV_1001"};
  dlg.OnInitDialog();
  dlg.on_command(ctl_di_inf_mode);
  dlg.model().set_text(ctl_di_inf, u"C:\\drv\\b.inf");
  dlg.on_command(ctl_di_start);
  wait_idle(q, dlg);
  EXPECT_EQ(dlg.result(), ui::IDOK);
  const std::string d = devices();
  EXPECT_NE(d.find("InfPath = C:\\drv\\a.inf"), std::string::npos) << d;
  EXPECT_NE(d.find("InfPath = C:\\drv\\b.inf"), std::string::npos) << d;
}

TEST_F(wizard_driver_install, failures_show_their_texts_and_give_the_controls_back) {
  ui::message_queue_c q;
  CDlgDriverInstall dlg(q, &log_.log, new ui_test::capture_output_c(&log_.lines));
  dlg.driver().m_hardwareIds = {u"PCI\\VEN_DEAD&DEV_BEEF"};
  dlg.OnInitDialog();
  // Nothing to search: 219, nothing starts.
  dlg.model().set_check(ctl_di_folder_check, 0);
  dlg.on_command(ctl_di_start);
  EXPECT_FALSE(dlg.working());
  dlg.model().set_check(ctl_di_folder_check, 1);
  dlg.on_command(ctl_di_folder_check);
  // A folder without a driver for the device: 217.
  dlg.model().set_text(ctl_di_folder, u"C:\\drv");
  dlg.on_command(ctl_di_start);
  wait_idle(q, dlg);
  // An INF file for a device that is not there: 216.
  dlg.on_command(ctl_di_inf_mode);
  dlg.model().set_text(ctl_di_inf, u"C:\\drv\\a.inf");
  dlg.on_command(ctl_di_start);
  wait_idle(q, dlg);
  const auto shown = boxes_.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].text, LoadResString(219));
  EXPECT_EQ(shown[1].text, LoadResString(217));
  EXPECT_EQ(shown[2].text, LoadResString(216));
  EXPECT_FALSE(dlg.ended());
  for (int id : {ctl_di_start, ctl_di_inf, ctl_di_other, ctl_di_inf_mode}) EXPECT_TRUE(dlg.model().find(id)->enabled) << id;
  EXPECT_FALSE(dlg.model().find(ctl_di_progress)->visible);
  // Stop with nothing running closes.
  dlg.on_command(ctl_di_stop);
  EXPECT_EQ(dlg.result(), ui::IDCANCEL);
}

class no_thread_c final : public CDlgDriverInstall {
 public:
  using CDlgDriverInstall::CDlgDriverInstall;

 protected:
  bool StartWorker(uint32_t* error) override {
    *error = 11;
    return false;
  }
};

TEST_F(wizard_driver_install, a_worker_that_cannot_start_leaves_the_dialog_open) {
  ui::message_queue_c q;
  no_thread_c dlg(q, &log_.log, new ui_test::capture_output_c(&log_.lines));
  dlg.driver().m_hardwareIds = {u"PCI\\VEN_1AF4&DEV_1000"};
  dlg.OnInitDialog();
  dlg.model().set_text(ctl_di_folder, u"C:\\drv");
  dlg.on_command(ctl_di_start);
  ASSERT_EQ(boxes_.shown().size(), 1u);
  EXPECT_EQ(boxes_.shown()[0].text, FormatResString(212, 11));
  EXPECT_FALSE(dlg.ended());
  EXPECT_TRUE(dlg.model().find(ctl_di_start)->enabled);
}

// The browse buttons, the dialogs they open played through the line mode:
// the open-file dialog on the INF field's folder (a trailing "/" as "\"),
// the name without extension given one, Cancel keeping the field; the folder
// picker on the folder field. The INF picked installs the second device.
TEST_F(wizard_driver_install, the_browse_buttons_fill_the_fields_through_their_dialogs) {
  put("drv/readme.txt", "not a driver");
  plat::make_dirs(host("drv/sub"));
  ui::message_queue_c q;
  CDlgDriverInstall dlg(q, &log_.log, new ui_test::capture_output_c(&log_.lines));
  dlg.driver().m_hardwareIds = {u"PCI\\VEN_1AF4&DEV_1001"};
  std::vector<std::string> lines;               // played in the next dialog opened
  std::vector<std::u16string> folders, listed, types, listed_after;  // what each open-file dialog showed
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::filesystem::path cwd_in;  // the current directory the dialog left
  dlg.SetRunDialog([&](ui::presenter_i& p) {
    auto* open = dynamic_cast<COpenFileDlg*>(&p);
    if (open) {
      folders.push_back(open->folder() + open->pattern());
      listed = open->model().find(ctl_open_list)->items;
      types = open->model().find(ctl_open_types)->items;
    }
    for (const auto& l : lines) EXPECT_EQ(ui::plain_command(p, l).substr(0, 2), "ok") << l;
    lines.clear();
    if (open) listed_after = open->model().find(ctl_open_list)->items;
    cwd_in = std::filesystem::current_path(ec);
  });
  dlg.OnInitDialog();
  dlg.on_command(ctl_di_inf_mode);
  lines = {"press 2"};
  EXPECT_EQ(ui::plain_command(dlg, "press 20148").substr(0, 2), "ok");
  EXPECT_EQ(dlg.model().text(ctl_di_inf), u"");  // cancelled
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], u"x:\\windows\\system32\\dr\\drif\\*.inf");

  const std::pair<std::vector<std::string>, std::u16string> picks[] = {
      {{"select 1120 2", "press 1"}, u"C:\\drv\\b.inf"},  // sub\, a.inf, b.inf
      {{"set 1152 a", "press 1"}, u"C:\\drv\\a.inf"},
      {{"set 1152 ..\\x", "press 1", "press 2"}, u"C:\\drv/"},  // one plain name only: refused, then cancelled
  };
  for (const auto& [script, want] : picks) {
    dlg.model().set_text(ctl_di_inf, u"C:\\drv/");
    lines = script;
    EXPECT_EQ(ui::plain_command(dlg, "press 20148").substr(0, 2), "ok");
    EXPECT_EQ(dlg.model().text(ctl_di_inf), want);
    EXPECT_EQ(folders.back(), u"C:\\drv\\*.inf");
    EXPECT_EQ(listed, (std::vector<std::u16string>{u"sub\\", u"a.inf", u"b.inf"}));
  }
  EXPECT_EQ(types, (std::vector<std::u16string>{u"Driver setup files (*.inf)", u"All files (*.*)"}));
  // The second file type lists every file; the dialog leaves its folder as
  // the current directory, which the button gives back.
  dlg.model().set_text(ctl_di_inf, u"C:\\drv");
  lines = {"select 1136 1", "select 1120 3", "press 1"};
  EXPECT_EQ(ui::plain_command(dlg, "press 20148").substr(0, 2), "ok");
  EXPECT_EQ(listed_after, (std::vector<std::u16string>{u"sub\\", u"a.inf", u"b.inf", u"readme.txt"}));
  EXPECT_EQ(dlg.model().text(ctl_di_inf), u"C:\\drv\\readme.txt");
  EXPECT_EQ(cwd_in, std::filesystem::path(host("drv")));
  EXPECT_EQ(std::filesystem::current_path(ec), cwd);
  // The folder picker starts on the folder field and gives its folder back.
  dlg.on_command(ctl_di_search);
  dlg.model().set_text(ctl_di_folder, u"C:\\drv\\sub");
  lines = {"press 20132"};
  EXPECT_EQ(ui::plain_command(dlg, "press 20156").substr(0, 2), "ok");
  EXPECT_EQ(CollapseBackslashes(dlg.model().text(ctl_di_folder) + u"\\"), u"C:\\drv\\sub\\");

  dlg.on_command(ctl_di_inf_mode);
  dlg.model().set_text(ctl_di_inf, u"C:\\drv");
  lines = {"select 1120 2", "press 1"};
  EXPECT_EQ(ui::plain_command(dlg, "press 20148").substr(0, 2), "ok");
  ASSERT_EQ(dlg.model().text(ctl_di_inf), u"C:\\drv\\b.inf");
  dlg.on_command(ctl_di_start);
  wait_idle(q, dlg);
  EXPECT_EQ(dlg.result(), ui::IDOK);
  EXPECT_NE(devices().find("InfPath = C:\\drv\\b.inf"), std::string::npos) << devices();
}

}  // namespace
