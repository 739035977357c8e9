// The restore page's injection server with the engine's real client in
// another process: the requests handed to the window thread, the offline
// injection over the fixture restored system (its hives read back with
// hivexget), the driver input dialog and the injection after it, and the
// page's end while a request is outstanding.
#include "recoverywizard/page_tdx_rest.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>

#include "devinject/device_info.h"
#include "platform/process.h"
#include "recoverywizard/context.h"
#include "recoverywizard/inject_dialog.h"
#include "recoverywizard/routines.h"
#include "recoverywizard/tdx_handler.h"
#include "test_process.h"
#include "tmux_session.h"
#include "wait_for.h"
#include "wizard_fixture.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/terminal.h"

#include "device_tree_fixture.h"
#include "disk_image_fixture.h"
#include "sleep_recorder.h"
#include "target_sys_fixture.h"

// The driver search's OpenMP workers stay in the process after a search.
HA_TEST_OWN_PROCESS(RestorePage);

namespace {

using strings = std::vector<std::u16string>;

// The wizard's frame as the page sees it: its buttons and the Next command.
class frame_c final : public ui::presenter_i {
 public:
  frame_c() {
    for (int id : {wizard::ctl_frame_back, wizard::ctl_frame_next, wizard::ctl_frame_cancel})
      _model.add(id, ui::control_kind_e::button);
  }
  ui::control_model_c& model() override { return _model; }
  void on_command(int id) override {
    if (id == wizard::ctl_frame_next) std::ofstream(plat::host_root() + "/next.done") << "next";
  }
  bool ended() const override { return false; }

 private:
  ui::control_model_c _model;
};

// The program folder's TDX folder with the test connector and its companions.
struct connector_folder_s {
  explicit connector_folder_s() {
    const std::string dir = plat::host_root() + "/program";
    std::filesystem::create_directories(dir + "/TDX");
    const std::pair<const char*, const char*> files[] = {
        {MTK_SO, "libmtk.so"},
        {TLOG_SO, "libtlog.so"},
        {TXNSHIM_SO, "libtxnshim.so"},
        {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "libcrypto.so.3"},
        {"/usr/lib/x86_64-linux-gnu/libssl.so.3", "libssl.so.3"},
        {TEST_CONNECTOR_SO, "librecoverylink.so"}};
    for (auto [from, name] : files) std::filesystem::create_symlink(from, dir + "/TDX/" + name);
    DREXTERNAL::TDXHandler::set_program_folder(dir);
  }
  ~connector_folder_s() {
    DREXTERNAL::TDXHandler::set_program_folder({});
    DREXTERNAL::TDXRestoreStatus() = {};
  }
  // The next status answer of the connector: a running restore.
  void push_running() {
    void* lib = ::dlopen(TEST_CONNECTOR_SO, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto f = reinterpret_cast<void (*)(uint32_t, const char16_t*, const char16_t*, uint32_t, const int64_t*,
                                       const int64_t*)>(::dlsym(lib, "test_connector_push"));
    const int64_t total = 100, done = 10;
    f(1, u"scenario", u"master", 1, &total, &done);
    ::dlclose(lib);
  }
};

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class RestorePage : public target_sys_test::devinject_target_sys {
 protected:
  void SetUp() override {
    devinject_target_sys::SetUp();
    devinject_test::normal_host();
    plat::make_dirs(devinject_test::host_c("Windows/System32/drivers"));
    plat::make_dirs(devinject_test::host_c("Windows/inf"));
    plat::make_dirs(devinject_test::host_c("Windows/temp"));
    const std::string x = devinject_test::root() + "/drives/X/";
    plat::make_dirs(x + "windows/system32/DR/DRIF");
    plat::make_dirs(x + "windows/system32/dr/x86");
    std::ofstream(x + "windows/system32/dr/firstbootfix.exe") << "installer";
    std::ofstream(x + "windows/system32/dr/x86/firstbootfix.exe") << "installer x86";
    // Windows PE's system folder, 19 characters.
    std::ofstream(devinject_test::root() + "/host_facts.cfg") << "system_root = X:\\windows\n";
    // The client's bounded wait for an answer that never comes.
    devinject_test::set_dword(u"SOFTWARE\\QV\\Keldrane TDX", u"InjectChannelTimeout", 1);
    ctx_.SetRecoveryType(3);
  }
  void driver_folder(const std::string& rel, const std::string& id) {
    const std::string dir = devinject_test::root() + "/drives/X/" + rel + "/";
    plat::make_dirs(dir);
    std::ofstream(dir + "stor.inf")
        << "[Version]\nSignature=\"$Windows NT$\"\nClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\n"
           "DriverVer=01/02/2020,1.2.3.4\n[Manufacturer]\n%M%=Models,NTamd64.6.1\n[Models.NTamd64.6.1]\n%D%=Inst,"
        << id
        << "\n[Inst]\nCopyFiles=Files\n[Inst.Services]\nAddService=newstor,0x2,Svc_Inst\n"
           "[Svc_Inst]\nServiceBinary=%12%\\newstor.sys\n[Files]\nstor.dll\n[DestinationDirs]\nDefaultDestDir=12\n"
           "[Strings]\nM=\"Maker\"\nD=\"Device\"\n";
    std::ofstream(dir + "stor.dll") << "driver file";
  }
  void fixture_system() {
    devinject_test::class_file(devinject_test::scsi_class,
                               "[a]\nDeviceDesc = New AHCI\nInstanceId = PCI\\VEN_8086&DEV_2923\\3&9\n"
                               "HardwareIds = PCI\\VEN_8086&DEV_2923\nCompatibleIds = PCI\\CC_010601\n");
    devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_8086&DEV_2923\\3&9", u"Service",
                             u"storahci");
    devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Services\\storahci", u"ImagePath",
                             u"system32\\drivers\\storahci.sys");
    driver_folder("oem", "PCI\\VEN_8086&DEV_2923");
    const std::string cs = "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\";
    restored(cs + "Enum\\PCI\\VEN_8086&DEV_1C02\\3&1]\n\"ClassGUID\"=\"" + devinject_test::scsi_class +
                 "\"\n\"Service\"=\"oldstor\"\n\"HardwareID\"=" + target_sys_test::multi({"PCI\\VEN_8086&DEV_1C02"}) +
                 "\n\n" + cs + "Services\\oldstor]\n\"Start\"=dword:00000000\n\n",
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node]\n\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n\"CurrentVersion\"=\"6.1\"\n"
                 "\"SystemRoot\"=\"C:\\\\Windows\"\n\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n\n");
  }
  std::unique_ptr<wizard::CPageTDXRest> make_page() {
    auto page = std::make_unique<wizard::CPageTDXRest>(&q_, new target_sys_test::lines_s(&page_lines_));
    page->set_inject_library(DEVINJECT_SHARED_PATH);
    EXPECT_TRUE(page->Create(&frame_));
    return page;
  }
  // The page entered; the window thread runs until its start has ended.
  void enter(wizard::CPageTDXRest& page) {
    page.OnEnter();
    q_.run_modal([&] { return !page.starting(); });
    page.join_worker();
  }
  bool start_client(const std::vector<std::string>& steps) {
    std::vector<std::string> argv{WIZARD_ENGINE_CLIENT_PATH, out_};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return client_.start(argv, plat::process_options_s{});
  }
  // The window thread runs until the client has ended.
  void serve() {
    std::thread waiter([&] {
      client_.wait(plat::process_c::infinite);
      client_done_ = true;
      q_.wake();
    });
    q_.run_modal([&] { return client_done_.load(); });
    waiter.join();
  }
  size_t page_logged(const std::u16string& text, size_t* first = nullptr) const {
    size_t n = 0;
    for (size_t i = 0; i < page_lines_.size(); ++i)
      if (page_lines_[i].find(text) != std::u16string::npos) {
        if (!n && first) *first = i;
        ++n;
      }
    return n;
  }

  // The disk service's pause after the machine information has left it, skipped.
  sleep_recorder_c skip_pauses_{[](uint32_t) {}, true};
  wizard_test::english_s english_;
  ui::message_queue_c q_;
  wizard::CDRContextImp ctx_{&q_, nullptr};
  wizard::context_scope_c ctx_scope_{ctx_};
  ui::scripted_message_box_c boxes_;
  ui::message_box_scope_c boxes_scope_{boxes_};
  frame_c frame_;
  strings page_lines_;
  plat::process_c client_;
  std::atomic<bool> client_done_{false};
  std::string out_ = plat::host_root() + "/client.out";
};

// The engine's requests 1 to 7 across the channel: the driver input dialog
// after request 4, the injection through the injection dialog, the Next to
// the reboot page, and commands the page does not answer.
TEST_F(RestorePage, TheEnginesRequestsAcrossTheChannelInjectADriver) {
  fixture_system();
  auto page = make_page();
  int dialogs = 0;
  size_t devices_at_dialog = 0;
  // The driver input dialog, the user's choice played in the terminal's line
  // mode: the found driver unchecked, checked again, then OK.
  std::vector<std::string> answers;
  int dialog_result = 0;
  bool chosen = false;
  page->set_input_dialog(wizard::MakeInjectInputDialog(q_, "", [&](ui::presenter_i& p) {
    auto& dlg = dynamic_cast<wizard::DlgInjectDriver&>(p);
    ++dialogs;
    devices_at_dialog = dlg.tree_devices().size();
    for (const char* line : {"select 20184 0", "press 30091", "press 30091", "press 1"})
      answers.push_back(ui::plain_command(p, line));
    dialog_result = dlg.result();
    chosen = dlg.driver_checked(0) && dlg.model().find(ui::IDOK)->enabled;
  }));
  enter(*page);
  size_t machine = 0, server = 0;
  EXPECT_EQ(page_logged(u"Update network adapters status", &machine), 1u);
  EXPECT_EQ(page_logged(u"Succeed to start inject driver thread", &server), 1u);
  EXPECT_LT(machine, server);
  EXPECT_TRUE(page->server_running());
  EXPECT_EQ(page->first_entry(), 0);
  // Without a connector: the entry of 9054, a new start offered.
  EXPECT_EQ(page->start_mode(), 1);
  EXPECT_EQ(page->model().text(wizard::ctl_start_stop), wizard::LoadResString(wizard::text_start));
  // A second entry shows no dialog again and keeps the one server.
  enter(*page);
  EXPECT_EQ(page_logged(u"Update network adapters status"), 1u);
  EXPECT_EQ(page_logged(u"Succeed to start inject driver thread"), 1u);
  // Stop with no engine: no question, Cancel enabled.
  frame_.model().enable(wizard::ctl_frame_cancel, false);
  EXPECT_EQ(page->StopEngineAsked(), 1);
  EXPECT_TRUE(boxes_.shown().empty());
  EXPECT_TRUE(frame_.model().find(wizard::ctl_frame_cancel)->enabled);

  ASSERT_TRUE(start_client({"init:C:\\Windows\\System32", "add:X:\\oem", "raw:3", "raw:6", "raw:4",
                            "wait:" + plat::host_root() + "/next.done", "raw:7", "raw:8", "raw:12"}));
  serve();
  const auto lines = file_lines(out_);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "init:C:\\Windows\\System32 0");
  EXPECT_EQ(lines[1], "add:X:\\oem 0");
  EXPECT_EQ(lines[2], "raw:3 0 77 X:\\windows\\system32\\DR\\DRIF\\Device.xml");
  EXPECT_EQ(lines[3], "raw:6 0 0 ");
  EXPECT_EQ(lines[4], "raw:4 0 0 ");
  EXPECT_EQ(lines[6], "raw:7 0 10 ");
  EXPECT_EQ(lines[7], "raw:8 1460 0 ");  // no answer: the client's bound ends the wait
  EXPECT_EQ(lines[8], "raw:12 1460 0 ");
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(devices_at_dialog, 1u);
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& a : answers) EXPECT_EQ(a.substr(0, 3), "ok\n") << a;
  EXPECT_EQ(dialog_result, ui::IDOK);
  EXPECT_TRUE(chosen);
  EXPECT_TRUE(page->devices().empty());  // the injection took them
  EXPECT_FALSE(page->model().find(wizard::ctl_input_driver)->visible);
  EXPECT_EQ(ctx_.GetRestoreSettings().GetRestoreResult().number, 3);
  EXPECT_TRUE(devinject_test::exists(devinject_test::root() + "/drives/X/windows/system32/DR/DRIF/Device.xml"));
  page.reset();  // the server ends, the hives go back
  EXPECT_EQ(after("\\ControlSet002\\Enum\\PCI\\VEN_8086&DEV_2923\\3&9", "Service"), "newstor");
  EXPECT_EQ(after("\\ControlSet002\\Services\\newstor", "ImagePath"), "system32\\drivers\\newstor.sys");
  EXPECT_TRUE(devinject_test::exists(devinject_test::host_c("Windows/temp/BMR/PostInstallDriver/DevicePostInstall.xml")));
}

// Three processes: the wizard's page with its terminal front end in line
// mode, in a terminal where the test types the user's choice; the engine's
// client; and the test. The driver goes into the restored system.
TEST_F(RestorePage, TheUsersChoiceTypedIntoTheWizardsTerminalInjectsADriver) {
  fixture_system();
  const std::string root = plat::host_root();
  auto exists = [](const std::string& p) { return std::filesystem::exists(p); };
  ha_test::tmux_c tmux("restore");
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "restore", "-x", "160", "-y", "50", "-e",
                        std::string(plat::host_root_env) + "=" + root, "-e", "SHELL=/bin/true",
                        WIZARD_RESTORE_PROGRAM_PATH, DEVINJECT_SHARED_PATH}));
  ASSERT_TRUE(ha_test::wait_for([&] { return exists(root + "/restore.ready"); }, std::chrono::seconds(60)))
      << tmux.screen();
  ASSERT_TRUE(start_client({"init:C:\\Windows\\System32", "add:X:\\oem", "raw:3", "raw:6", "raw:4",
                            "wait:" + root + "/next.done", "raw:7"}));
  // The driver input dialog's controls listed on the wizard's terminal (its
  // history too: the listing may be longer than the screen).
  auto terminal = [&] {
    std::string all;
    tmux.run({"capture-pane", "-p", "-S", "-", "-t", "restore"}, &all);
    return all;
  };
  ASSERT_TRUE(ha_test::wait_for([&] { return terminal().find("30091") != std::string::npos; },
                                std::chrono::seconds(60)))
      << terminal();
  // Each typed line answered by the dialog in line mode. Like a user, the
  // test reads the answer before typing on: a line typed ahead is echoed
  // into the middle of the answer before it.
  auto answered = [&] {
    const std::string shown = terminal();
    size_t n = 0;
    for (size_t at = shown.find("\nok\n"); at != std::string::npos; at = shown.find("\nok\n", at + 1)) ++n;
    return n;
  };
  size_t typed = 0;
  for (const char* line : {"select 20184 0", "press 30091", "press 30091", "press 1"}) {
    ASSERT_TRUE(tmux.run({"send-keys", "-t", "restore", "-l", line}));
    ASSERT_TRUE(tmux.run({"send-keys", "-t", "restore", "Enter"}));
    ++typed;
    EXPECT_TRUE(ha_test::wait_for([&] { return answered() >= typed; }, std::chrono::seconds(60))) << terminal();
  }
  ASSERT_TRUE(client_.wait(plat::process_c::infinite));
  const auto lines = file_lines(out_);
  ASSERT_EQ(lines.size(), 7u) << terminal();
  EXPECT_EQ(answered(), 4u) << terminal();
  EXPECT_EQ(lines[2], "raw:3 0 77 X:\\windows\\system32\\DR\\DRIF\\Device.xml");
  EXPECT_EQ(lines[4], "raw:4 0 0 ");
  EXPECT_EQ(lines[5], "wait:" + root + "/next.done 0");
  EXPECT_EQ(lines[6], "raw:7 0 10 ");
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "restore", "-l", "quit"}));
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "restore", "Enter"}));
  ASSERT_TRUE(ha_test::wait_for([&] { return exists(root + "/restore.done"); }, std::chrono::seconds(60)))
      << tmux.screen();
  EXPECT_EQ(after("\\ControlSet002\\Enum\\PCI\\VEN_8086&DEV_2923\\3&9", "Service"), "newstor");
  EXPECT_EQ(after("\\ControlSet002\\Services\\newstor", "ImagePath"), "system32\\drivers\\newstor.sys");
}

// With an engine: launched after the server started, the version shown, the
// status timer's query reaching the panel; Stop answered Cancel leaves
// engine, timer and server running, OK stops all three.
TEST_F(RestorePage, TheEngineStartsAfterTheServerAndStopsWhenConfirmed) {
  connector_folder_s connector;
  auto page = make_page();
  enter(*page);
  size_t server = 0, engine = 0;
  ASSERT_EQ(page_logged(u"Succeed to start inject driver thread", &server), 1u);
  ASSERT_EQ(page_logged(u"Succeed to start TDX Engine", &engine), 1u);
  EXPECT_LT(server, engine);
  EXPECT_EQ(page->start_mode(), 0);
  EXPECT_EQ(page->model().text(wizard::ctl_start_stop), wizard::LoadResString(wizard::text_stop));
  EXPECT_TRUE(page->model().find(wizard::ctl_engine_version)->visible);
  EXPECT_EQ(page->model().text(wizard::ctl_engine_version), u"1.2.3.4");
  connector.push_running();
  // A tick while a query runs (busy flag 0) queries nothing and leaves the flag.
  const uint32_t before = DREXTERNAL::TDXRestoreStatus().Code;
  ASSERT_NE(before, DREXTERNAL::TDX_STATUS_RUNNING);
  page->set_status_free(0);
  page->OnStatusTimer();
  EXPECT_EQ(DREXTERNAL::TDXRestoreStatus().Code, before);
  EXPECT_EQ(page->model().text(wizard::ctl_scenario), u"");
  EXPECT_EQ(page->status_free(), 0);
  page->set_status_free(1);
  page->OnStatusTimer();
  EXPECT_EQ(DREXTERNAL::TDXRestoreStatus().Code, DREXTERNAL::TDX_STATUS_RUNNING);
  EXPECT_EQ(page->model().text(wizard::ctl_scenario), u"scenario");
  EXPECT_EQ(page->status_free(), 1);

  boxes_.answer(ui::IDCANCEL);
  page->on_command(wizard::ctl_start_stop);
  ASSERT_EQ(boxes_.shown().size(), 1u);
  EXPECT_EQ(boxes_.shown()[0].text, wizard::LoadResString(wizard::text_stop_question));
  EXPECT_TRUE(DREXTERNAL::TDXHandler::current()->started());
  EXPECT_TRUE(page->server_running());
  EXPECT_EQ(page->start_mode(), 0);
  // The status timer still set (taken off and set again as it was).
  EXPECT_TRUE(q_.kill_timer(page->window(), wizard::status_timer));
  q_.set_timer(page->window(), wizard::status_timer, wizard::status_period_ms);

  boxes_.answer(ui::IDOK);
  page->on_command(wizard::ctl_start_stop);
  EXPECT_FALSE(DREXTERNAL::TDXHandler::current()->started());
  EXPECT_FALSE(page->server_running());
  EXPECT_FALSE(q_.kill_timer(page->window(), wizard::status_timer));
  EXPECT_EQ(page->start_mode(), 1);
  EXPECT_EQ(page->model().text(wizard::ctl_start_stop), wizard::LoadResString(wizard::text_start));
  EXPECT_FALSE(page->model().find(wizard::ctl_engine_version)->visible);
  EXPECT_TRUE(frame_.model().find(wizard::ctl_frame_cancel)->enabled);
}

// The page destroyed while the server waits on it with a request: the
// server ends without touching the freed page, and the client's wait ends.
TEST_F(RestorePage, DestroyedWithARequestOutstanding) {
  fixture_system();
  auto page = make_page();
  enter(*page);
  ASSERT_TRUE(page->server_running());
  ASSERT_TRUE(start_client({"init:C:\\Windows\\System32"}));
  // The window thread does not run: the request stays with the server thread.
  ASSERT_TRUE(ha_test::wait_for([&] { return page->requests_read() == 1; }, std::chrono::seconds(30)));
  page.reset();
  EXPECT_TRUE(client_.wait(plat::process_c::infinite));
  const auto lines = file_lines(out_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0], "init:C:\\Windows\\System32 0");  // no answer of the page's
  EXPECT_EQ(page_logged(u"CPageTDXRest::ThreadInjectDriverProc: Exit"), 1u);
}

// The machine information's disks: a USB disk, an offline disk and a CD-ROM
// are left out, and the count above the list is of the disks listed.
class RestorePageDisks : public disk_image_fixture {
 protected:
  wizard_test::english_s english_;
};

TEST_F(RestorePageDisks, OnlyOnlineDisksOffUsbAreListedAndCounted) {
  struct disk_s {
    int number;
    const char* cfg;
  } const disks[] = {{0, ""}, {1, "bus_type = 7\n"}, {2, "offline = yes\n"}, {3, "device_type = 2\n"},
                     {4, "bus_type = 11\n"}};
  for (const auto& d : disks) {
    make_image(d.number, 8 * mib * uint64_t(d.number + 1));
    if (*d.cfg) put_cfg(d.number, d.cfg);
  }
  wizard::CPageTDXRest page;
  std::vector<wizard::TextSection> sections;
  {
    sleep_recorder_c skip([](uint32_t) {});  // the service's pause after it is left
    page.UpdateDiskStatus(sections);
  }
  std::vector<std::u16string> texts;
  for (const auto& s : sections)
    if (!s.Text.empty() && s.Text != u"\n" && s.Text != u"\r\n") texts.push_back(s.Text);
  const std::vector<std::u16string> want{wizard::FormatResString(9048, 2),
                                         std::u16string(36, u'-'),
                                         wizard::FormatResString(9049, 0),
                                         wizard::FormatResString(9050, uint64_t(8)),
                                         wizard::FormatResString(9051, wizard::GetBusTypeName(0)),
                                         wizard::FormatResString(9049, 4),
                                         wizard::FormatResString(9050, uint64_t(40)),
                                         wizard::FormatResString(9051, wizard::GetBusTypeName(11))};
  EXPECT_EQ(texts, want);
  EXPECT_TRUE(sections.front().Bold);
}

}  // namespace
