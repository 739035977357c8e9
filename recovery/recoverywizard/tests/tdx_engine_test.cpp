// The engine handler across real processes: the real connector beside its
// real companions, a real haengine that the connector starts at the wizard's
// engine path in a network namespace of its own (its default port is then its
// alone), its version read, the restore status polled into the status panel,
// and the engine stopped. The engine does not answer the restore status (120)
// yet: a loopback peer the test starts in the same namespace answers a
// scripted "Stats" sequence, reached by pointing the connector's port file at it.
#include <gtest/gtest.h>

#include "netns.h"
#include "platform/engine_version.h"
#include "platform/host_facts.h"
#include "recoverylink_fixture.h"
#include "recoverywizard/restore_panel.h"
#include "recoverywizard/tdx_handler.h"
#include "test_process.h"
#include "log_capture.h"
#include "wizard_fixture.h"

namespace {

namespace dx = DREXTERNAL;
namespace fs = std::filesystem;

// The connector sets the process's SIGPIPE handling and keeps its statics.
HA_TEST_OWN_PROCESS(TDXEngine);

std::vector<pid_t> running_as(const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ha_test::read_text(e.path().string() + "/cmdline").c_str() == program) out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

class TDXEngine : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    _cwd = fs::current_path().string();
    if (const char* was = ::getenv(plat::host_root_env)) _env_root = was;
    // The engine the connector starts inherits the environment, the host root with it.
    ::setenv(plat::host_root_env, plat::host_root().c_str(), 1);
    ha_test::write_text(plat::host_root() + "/volumes.cfg", "C: = drives/C\nX: = drives/X\n");
    ha_test::write_at(plat::host_path(plat::host_facts_file_name), "winpe_version = 4.0\n");
    // The program folder: the connector and its companions in TDX, the
    // connector's port file below the current folder.
    _program = plat::host_root() + "/program";
    fs::create_directories(_program + "/TDX");
    fs::create_directories(_program + "/tdx");
    const std::pair<const char*, const char*> files[] = {
        {MTK_SO, "libmtk.so"},
        {TLOG_SO, "libtlog.so"},
        {TXNSHIM_SO, "libtxnshim.so"},
        {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "libcrypto.so.3"},
        {"/usr/lib/x86_64-linux-gnu/libssl.so.3", "libssl.so.3"},
        {RECOVERYLINK_SO, "librecoverylink.so"}};
    for (auto [from, name] : files) fs::create_symlink(from, _program + "/TDX/" + name);
    dx::TDXHandler::set_program_folder(_program);
    fs::current_path(_program);
    _engine = plat::host_root() + "/drives/X/windows/system32/dr/TDX/haengine.exe";
    plat::make_dirs(fs::path(_engine).parent_path().string());
    fs::create_symlink(HAENGINE_PATH, _engine);
  }
  void TearDown() override {
    dx::TDXHandler::set_program_folder({});
    dx::TDXRestoreStatus() = {};
    fs::current_path(_cwd);
    if (_env_root.empty())
      ::unsetenv(plat::host_root_env);
    else
      ::setenv(plat::host_root_env, _env_root.c_str(), 1);
    host_root_fixture::TearDown();
  }
  void port(uint16_t p) { ha_test::write_text(_program + "/tdx/haengine.cfg", "Port = " + std::to_string(p) + "\n"); }
  std::string _cwd, _env_root, _program, _engine;
};

TEST_F(TDXEngine, TheWizardsHandlerStartsPollsAndStopsARealEngine) {
  wizard_test::english_s en;
  ui_test::captured_log_s log;
  dx::TDXHandler* h = dx::TDXHandler::Acquire(&log.log);
  ASSERT_NE(h, nullptr);
  ha_test::netns_world_c net;
  const auto host = net.add_host("pe", {"10.63.0.1/24"});

  ui::message_queue_c queue;
  ui::control_model_c page = en.res.dialog_model(30042);
  wizard::CClrProgress bar{queue, page, wizard::ctl_status_bar};
  wizard::RestoreStatusPanel panel{&page, &bar};
  panel.Reset();

  uint32_t started = 1, again = 1;
  bool version = false, gone = false;
  int32_t v[4] = {-1, -1, -1, -1};
  char16_t full[128] = {};
  std::vector<uint32_t> codes, results;
  std::vector<int> pendings;
  size_t engines_running = 0, engines_after_second = 0;
  ha_test::netns_world_c::in(host, [&] {
    started = h->StartEngine();
    if (started != 0) return;
    engines_running = running_as(_engine).size();
    again = h->StartEngine();
    engines_after_second = running_as(_engine).size();
    version = h->get_tdx_engine_version(&v[0], &v[1], &v[2], &v[3], full);
    // The status from the scripted peer, as the page's timer polls it.
    recoverylink_test::script_s s;
    recoverylink_test::peer_listener_c peer(s);
    if (!peer.ok()) return;
    port(peer.port());
    const std::function<std::unique_ptr<xml_item_c>()> sequence[] = {
        nullptr,                                                  // no restore: 64
        [] { return recoverylink_test::stats_item(4, true); },   // running: 4
        [] { return recoverylink_test::stats_item(5, true); },   // synchronised: 16
        [] { return recoverylink_test::stats_item(5, false); },  // stopped: 64
    };
    for (const auto& next : sequence) {
      {
        std::lock_guard<std::mutex> l(s.m);
        s.stats = next;
      }
      results.push_back(h->QueryStatus());
      codes.push_back(dx::TDXRestoreStatus().Code);
      panel.ShowStatus(dx::TDXRestoreStatus().Code);
      pendings.push_back(panel.pending());
    }
    peer.stop();
    h->StopEngine();
    gone = ha_test::wait_for([&] { return running_as(_engine).empty(); }, std::chrono::seconds(5));
  });
  EXPECT_EQ(started, 0u);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(engines_running, 1u);
  EXPECT_EQ(engines_after_second, 1u);
  EXPECT_TRUE(version);
  // The engine's own version, as the engine announces it.
  char dotted[64];
  std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  EXPECT_EQ(std::string(dotted), plat::builtin_engine_version);
  EXPECT_NE(full[0], u'\0');
  EXPECT_EQ(results, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(codes, (std::vector<uint32_t>{64, 4, 16, 64}));
  // Reset, then the progress layout with its figures, the second stage, reset again.
  EXPECT_EQ(pendings, (std::vector<int>{30, 28, 0, 30}));
  EXPECT_TRUE(gone);
  EXPECT_FALSE(h->started());
  h->Release();
}

}  // namespace
