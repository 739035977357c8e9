// The initialisation step on the host's stand-ins: wpeinit and net as the
// kit's tools in the system folder, volumes of the host's table, the folders
// under system32, and what the step leaves in the context.
#include "recoverywizard/init_step.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_tree_fixture.h"
#include "disk_image_fixture.h"
#include "log_capture.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/volumes.h"
#include "platform/utf.h"
#include "recoverywizard/context.h"
#include "sleep_recorder.h"
#include "winpe/kit.h"
#include "wizard_fixture.h"

namespace {

const std::string system32 = "drives/C/Windows/system32";

struct InitStep : ::testing::Test {
  wizard::CDRContextImp ctx{nullptr, nullptr};
  wizard::context_scope_c scope{ctx};
  std::vector<ui_test::logged_s> lines;
  // The disk service's pause after it lets go of COM, skipped.
  std::vector<uint32_t> pauses;
  sleep_recorder_c record{[this](uint32_t ms) { pauses.push_back(ms); }};

  void tools(bool with_wpeinit = true) {
    plat::make_dirs(wizard_test::root() + "/" + system32);
    for (const char* name : {"wpeinit.exe", "net.exe"}) {
      if (!with_wpeinit && std::string(name) == "wpeinit.exe") continue;
      ASSERT_EQ(::symlink((plat::program_file_dir() + "/winpe_tool").c_str(),
                          (wizard_test::root() + "/" + system32 + "/" + name).c_str()),
                0);
    }
  }
  void run() {
    auto* step = new wizard::CDRStepInit(new ui_test::capture_output_c(&lines));
    EXPECT_EQ(step->SetContext(nullptr), 1);
    EXPECT_EQ(step->Run(), 0);
    step->Release();
  }
  size_t count(int level, std::u16string_view part) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.level == level && l.text.find(part) != std::u16string::npos;
    return n;
  }
};

TEST_F(InitStep, StagesInOrderWithAFailingWpeinit) {
  tools();
  wizard_test::write("winpe/tools.cfg", "wpeinit.exe exit = 1\n");
  plat::make_dirs(wizard_test::root() + "/services");
  wizard_test::write("services/backend", "standin\n");
  for (const auto& [name, shown] : {std::pair{"Dhcp", "DHCP Client"}, std::pair{"Dnscache", "DNS Client"}}) {
    plat::scm::delete_service(name);
    ASSERT_TRUE(plat::scm::create_service({name, shown, "\"C:\\Windows\\system32\\svchost.exe\""}));
  }
  run();
  for (const char* name : {"Dhcp", "Dnscache"}) {
    plat::scm::service_status_s st;
    ASSERT_TRUE(plat::scm::query_service_status(name, &st));
    // Started: pending until a service program would report itself running.
    EXPECT_EQ(st.current_state, plat::scm::SERVICE_START_PENDING) << name;
  }
  // Every stage ran after wpeinit's failure.
  for (const char* f : {"/DR", "/DR/DRIF", "/DR/LOG", "/DR/temp"}) {
    struct stat st {};
    EXPECT_EQ(::stat((wizard_test::root() + "/" + system32 + f).c_str(), &st), 0) << f;
  }
  EXPECT_EQ(count(2, u"Create directory: "), 4u);
  EXPECT_EQ(ctx.dr_folder, u"C:\\Windows\\system32\\DR");
  EXPECT_EQ(ctx.drif_folder, u"C:\\Windows\\system32\\DR\\DRIF");
  EXPECT_EQ(ctx.dr_log_folder, u"C:\\Windows\\system32\\DR\\LOG");
  EXPECT_EQ(ctx.temp_folder, u"C:\\Windows\\system32\\DR\\temp");
  EXPECT_EQ(ctx.collect_config_path, u"C:\\Windows\\system32\\DR\\DRIF\\ZrvConfigure.xml");
  const std::vector<winpe::tool_call_t> calls = winpe::read_argv_log();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (winpe::tool_call_t{"wpeinit.exe"}));
  EXPECT_EQ(calls[1], (winpe::tool_call_t{"net.exe", "start", "dhcp client"}));
  EXPECT_EQ(calls[2], (winpe::tool_call_t{"net.exe", "start", "dns client"}));
  EXPECT_EQ(count(2, u"Initializing services..."), 1u);
  EXPECT_EQ(count(0, u"ExeCmd["), 0u);

  // A second run finds the folders made.
  lines.clear();
  run();
  EXPECT_EQ(count(2, u"Create directory: "), 0u);
}

TEST_F(InitStep, WpeinitThatCannotStart) {
  tools(false);
  run();
  EXPECT_EQ(count(0, u"CDRStepInit::_init_winpe: ExeCmd[C:\\Windows\\system32\\wpeinit.exe] failed"), 1u);
  EXPECT_EQ(winpe::read_argv_log().size(), 2u);  // the services still start
}

TEST_F(InitStep, TheFirstVolumeWithADriverPoolFolder) {
  tools();
  const std::string a = "Volume{11111111-0000-0000-0000-000000000001}",
                    b = "Volume{11111111-0000-0000-0000-000000000002}",
                    c = "Volume{11111111-0000-0000-0000-000000000003}";
  wizard_test::write("volumes.cfg", "C: = drives/C\n" + a + " = vols/a\n" + b + " = vols/b\n" + c + " = vols/c\n");
  // The first one's DriverPool is a link out of the volume: not a folder of it.
  plat::make_dirs(wizard_test::root() + "/elsewhere");
  plat::make_dirs(wizard_test::root() + "/vols/a");
  ASSERT_EQ(::symlink((wizard_test::root() + "/elsewhere").c_str(),
                      (wizard_test::root() + "/vols/a/DriverPool").c_str()),
            0);
  plat::make_dirs(wizard_test::root() + "/vols/b/DriverPool");
  plat::make_dirs(wizard_test::root() + "/vols/c/DriverPool");
  run();
  ASSERT_EQ(ctx.GetDriverStores().size(), 1u);
  EXPECT_EQ(ctx.GetDriverStores()[0], u"\\\\?\\" + plat::utf8_to_utf16(b) + u"\\DriverPool");
  EXPECT_EQ(count(2, u"CDRStepInit::_find_driver_store: Get Driver Store at "), 1u);
  EXPECT_EQ(count(2, u"Install driver from driver store - first time"), 1u);
}

struct InitStepDisks : disk_image_fixture {
  wizard::CDRContextImp ctx{nullptr, nullptr};
  wizard::context_scope_c scope{ctx};
  std::vector<uint32_t> pauses;
  sleep_recorder_c record{[this](uint32_t ms) { pauses.push_back(ms); }};
  void mbr_disk(int n, const std::string& id) {
    make_image(n, 64 * mib);
    sfdisk(n, "label: dos\\nlabel-id: " + id + "\\nstart=2048, type=83\\n");
  }
};

TEST_F(InitStepDisks, OfflineDisksComeOnlineAndTheForeignIsImported) {
  mbr_disk(0, "0x11111111");
  put_cfg(1, "pack = dynamic\n");
  mbr_disk(1, "0x22222222");
  put_cfg(2, "offline = yes\n");
  mbr_disk(2, "0x33333333");
  put_cfg(3, "offline = yes\n");
  mbr_disk(3, "0x44444444");
  put_cfg(4, "pack = foreign\n");
  mbr_disk(4, "0x55555555");
  std::vector<ui_test::logged_s> lines;
  wizard::CDRStepInit* step = new wizard::CDRStepInit(new ui_test::capture_output_c(&lines));
  step->_import_offline_disks();
  step->Release();
  EXPECT_EQ(cfg(2), "offline = no\n");
  EXPECT_EQ(cfg(3), "offline = no\n");
  EXPECT_EQ(cfg(4), "pack = dynamic\n");  // into the running system's pack
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, u"Import all of the offline disks");
}

// The driver store's drivers: a second pass only after the list installation
// reported one installed.
struct InitStepDrivers : host_root_fixture {
  wizard::CDRContextImp ctx{nullptr, nullptr};
  wizard::context_scope_c scope{ctx};
  std::vector<ui_test::logged_s> lines;
  void SetUp() override {
    host_root_fixture::SetUp();
    devinject_test::normal_host();
    std::string drvload;
    ASSERT_TRUE(plat::map_engine_path(plat::system_directory() + "\\drvload.exe", &drvload));
    plat::make_dirs(drvload.substr(0, drvload.rfind('/')));
    ASSERT_EQ(::symlink((plat::program_file_dir() + "/drvload_tool").c_str(), drvload.c_str()), 0);
    devinject_test::class_file(devinject_test::scsi_class,
                               "[raid]\nDeviceDesc = RAID\nInstanceId = PCI\\VEN_9005&DEV_0285\\1\n"
                               "HardwareIds = PCI\\VEN_9005&DEV_0285\n");
    plat::make_dirs(host("DriverPool"));
    put("DriverPool/raid.inf",
        "[Version]\nSignature=\"$Windows NT$\"\n[Manufacturer]\nV = Mfg\n[Mfg]\nd = inst, PCI\\VEN_9005&DEV_0285\n");
    ctx.AddDriverStore(u"C:\\DriverPool");
  }
  size_t count(std::u16string_view part) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.text.find(part) != std::u16string::npos;
    return n;
  }
};

TEST_F(InitStepDrivers, ASecondPassAfterAnInstalledDriver) {
  const struct {
    const char* drvload_cfg;
    size_t second_passes;
  } cases[] = {{"drvload raid.inf = 2\n", 0}, {"", 1}};  // a loaded driver stays loaded
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drvload_cfg);
    lines.clear();
    plat::make_dirs(_root + "/winpe");
    std::ofstream(_root + "/winpe/drvload.cfg", std::ios::trunc) << c.drvload_cfg;
    wizard::CDRStepInit* step = new wizard::CDRStepInit(new ui_test::capture_output_c(&lines));
    step->_load_drivers();
    step->Release();
    EXPECT_EQ(count(u"CDRStepInit::_load_drivers: Install driver from driver store - first time"), 1u);
    EXPECT_EQ(count(u"CDRStepInit::_load_drivers: Install driver from driver store - 2nd time"), c.second_passes);
    EXPECT_EQ(count(u"CDrvInstall::InstallDrvEx: Install driver[C:\\DriverPool\\raid.inf]"), 1u);
  }
}

TEST(InitStepFactory, OnlyStepZero) {
  EXPECT_EQ(wizard::CreateDRStep(1, nullptr), nullptr);
  int any = 0;
  wizard::IDRStep* s = wizard::CreateDRStep(wizard::DR_STEP_INIT, &any);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->SetContext(nullptr), 1);
  EXPECT_EQ(s->Prepare(), 0);
  EXPECT_EQ(s->Cancel(), 0);
  EXPECT_EQ(s->Progress(), 0);
  s->Release();
  EXPECT_EQ(wizard::collapse_backslashes(u"\\\\?\\X:\\\\Windows\\\\\\a"), u"\\\\?\\X:\\Windows\\a");
}

}  // namespace
