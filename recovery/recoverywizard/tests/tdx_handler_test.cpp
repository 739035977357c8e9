// The engine handler over connectors in a program folder of the test's own:
// the test-built connector (scripted answers, "sleep" as the engine) and one
// without its version function, with the project's real companions.
#include "recoverywizard/tdx_handler.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "log_capture.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "recoverylink/recoverylink.h"
#include "test_process.h"

namespace {

namespace dx = DREXTERNAL;
namespace fs = std::filesystem;

// The wizard reads the connector's records through its own declaration.
static_assert(offsetof(dx::ScenarioStats, ScenarioName) == offsetof(bmr_scenario_stats_s, scenario_name));
static_assert(offsetof(dx::ScenarioStats, State) == offsetof(bmr_scenario_stats_s, status));
static_assert(offsetof(dx::ScenarioStats, MasterHostName) == offsetof(bmr_scenario_stats_s, master_host_name));
static_assert(offsetof(dx::ScenarioStats, RootDirCount) == offsetof(bmr_scenario_stats_s, root_dir_count));
static_assert(offsetof(dx::ScenarioStats, RootDirs) == offsetof(bmr_scenario_stats_s, root_dirs));
static_assert(sizeof(dx::RootDirStats) == sizeof(bmr_root_dir_stats_s));

// A program folder whose TDX folder holds the companions and a connector.
struct program_folder_s {
  std::string dir;
  explicit program_folder_s(const char* connector) {
    dir = plat::host_root() + "/program";
    fs::create_directories(dir + "/TDX");
    const std::pair<const char*, const char*> files[] = {
        {MTK_SO, "libmtk.so"},
        {TLOG_SO, "libtlog.so"},
        {TXNSHIM_SO, "libtxnshim.so"},
        {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "libcrypto.so.3"},
        {"/usr/lib/x86_64-linux-gnu/libssl.so.3", "libssl.so.3"},
        {connector, "librecoverylink.so"}};
    for (auto [from, name] : files) fs::create_symlink(from, dir + "/TDX/" + name);
    dx::TDXHandler::set_program_folder(dir);
  }
  ~program_folder_s() {
    dx::TDXHandler::set_program_folder({});
    dx::TDXHandler::set_engine_path(dx::engine_program_path);
    dx::TDXRestoreStatus() = {};
  }
};

// The test connector's own functions, reached through a second reference.
struct script_s {
  void* lib = ::dlopen(TEST_CONNECTOR_SO, RTLD_NOW | RTLD_NOLOAD);
  void push(uint32_t state, const char16_t* name, const char16_t* master, std::vector<int64_t> totals = {},
            std::vector<int64_t> dones = {}) {
    auto f = reinterpret_cast<void (*)(uint32_t, const char16_t*, const char16_t*, uint32_t, const int64_t*,
                                       const int64_t*)>(::dlsym(lib, "test_connector_push"));
    f(state, name, master, uint32_t(totals.size()), totals.data(), dones.data());
  }
  int initialised() { return reinterpret_cast<int (*)()>(::dlsym(lib, "test_connector_initialised"))(); }
  int launches() { return reinterpret_cast<int (*)()>(::dlsym(lib, "test_connector_launches"))(); }
  ~script_s() {
    if (lib) ::dlclose(lib);
  }
};

// Our children running "sleep 3600": the test connector's engines.
std::vector<pid_t> engine_pids() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((e.path().string() + "/stat").c_str(), "r");
    if (!f) continue;
    int pid = 0, ppid = 0;
    char comm[64] = {}, state = 0;
    const bool read = std::fscanf(f, "%d %63s %c %d", &pid, comm, &state, &ppid) == 4;
    std::fclose(f);
    if (read && ppid == ::getpid() && std::string(comm) == "(sleep)" && state != 'Z') out.push_back(pid);
  }
  return out;
}
int engines() { return int(engine_pids().size()); }

TEST(TDXHandler, CountedAcquireAndTheLastReleaseUnloads) {
  program_folder_s folder(TEST_CONNECTOR_SO);
  ui_test::captured_log_s log;
  dx::TDXHandler* a = dx::TDXHandler::Acquire(&log.log);
  ASSERT_NE(a, nullptr);
  script_s s;
  EXPECT_EQ(s.initialised(), 1);
  EXPECT_EQ(dx::TDXHandler::Acquire(nullptr), a);
  EXPECT_EQ(a->ref_count(), 2);
  EXPECT_EQ(dx::TDXHandler::preload_count(), 5u);
  a->Release();
  EXPECT_EQ(dx::TDXHandler::current(), a);
  EXPECT_EQ(s.initialised(), 1);
  a->Release();
  EXPECT_EQ(dx::TDXHandler::current(), nullptr);
  EXPECT_EQ(dx::TDXHandler::preload_count(), 0u);
  EXPECT_EQ(s.initialised(), 0);  // told before it was unloaded
}

TEST(TDXHandler, AConnectorWithoutTheVersionFunctionIsRefused) {
  program_folder_s folder(TEST_CONNECTOR_NOVER_SO);
  ui_test::captured_log_s log;
  plat::set_last_error(0);
  EXPECT_EQ(dx::TDXHandler::Acquire(&log.log), nullptr);
  EXPECT_EQ(plat::last_error(), 127u);
  EXPECT_TRUE(log.has(0, u"DREXTERNAL::TDXHandler::Init: Cannot get tdx engine version")) << log.lines.size();
  EXPECT_EQ(dx::TDXHandler::current(), nullptr);
  EXPECT_EQ(dx::TDXHandler::preload_count(), 5u);
  // It was initialised, so it was told to end before it went.
  void* nover = ::dlopen(TEST_CONNECTOR_NOVER_SO, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nover, nullptr);
  EXPECT_EQ(reinterpret_cast<int (*)()>(::dlsym(nover, "test_connector_initialised"))(), 0);
  ::dlclose(nover);
  // Again: a new handler loads and lists the companions once more.
  EXPECT_EQ(dx::TDXHandler::Acquire(&log.log), nullptr);
  EXPECT_EQ(dx::TDXHandler::preload_count(), 10u);
  EXPECT_TRUE(dx::TDXHandler::FreePreloads());
  EXPECT_EQ(dx::TDXHandler::preload_count(), 0u);
}

TEST(TDXHandler, LibrariesComeFromTheProgramFolderOnly) {
  program_folder_s folder(TEST_CONNECTOR_SO);
  // Present in the current folder and beside the libraries' search path, but
  // not in the program folder's TDX: nothing is loaded.
  fs::remove(folder.dir + "/TDX/libtlog.so");
  const fs::path cwd = fs::current_path();
  fs::create_directories(plat::host_root() + "/cwd/TDX");
  fs::create_symlink(TLOG_SO, plat::host_root() + "/cwd/TDX/libtlog.so");
  fs::current_path(plat::host_root() + "/cwd");
  ui_test::captured_log_s log;
  EXPECT_EQ(dx::TDXHandler::Acquire(&log.log), nullptr);
  fs::current_path(cwd);
  EXPECT_EQ(plat::last_error(), 126u);
  EXPECT_TRUE(log.has(0, u"Init: Fail to load .\\TDX\\recoverylink.dll"));
  EXPECT_EQ(dx::TDXHandler::preload_count(), 2u);  // mtk and libeay32 stay listed
  EXPECT_TRUE(dx::TDXHandler::FreePreloads());
}

TEST(TDXHandler, OneEnginePerStartAndANewStartAfterAFailure) {
  program_folder_s folder(TEST_CONNECTOR_SO);
  ui_test::captured_log_s log;
  dx::TDXHandler* h = dx::TDXHandler::Acquire(&log.log);
  ASSERT_NE(h, nullptr);
  script_s script;
  ASSERT_NE(script.lib, nullptr);
  // The connector stays loaded across tests: count this test's launches only.
  const int before = script.launches();

  dx::TDXHandler::set_engine_path(u"X:\\missing\\haengine.exe");
  EXPECT_EQ(h->StartEngine(), 2u);
  EXPECT_TRUE(log.has(0, u"StartEngineProc: Fail to launch engine"));
  EXPECT_TRUE(log.has(0, u"StartEngineProc: Fail to disablefirewall"));  // and the launch went on
  EXPECT_FALSE(h->started());
  dx::TDXHandler::set_engine_path(u"X:\\a\"b.exe");  // a quote: refused before the connector
  EXPECT_EQ(h->StartEngine(), 87u);
  EXPECT_EQ(script.launches() - before, 1);

  dx::TDXHandler::set_engine_path(dx::engine_program_path);
  EXPECT_EQ(h->StartEngine(), 0u);
  EXPECT_EQ(h->StartEngine(), 0u);
  EXPECT_TRUE(h->started());
  EXPECT_EQ(script.launches() - before, 2);
  EXPECT_EQ(engines(), 1);
  EXPECT_TRUE(log.has(2, u"Succeed to start TDX Engine"));
  h->StopEngine();
  EXPECT_EQ(engines(), 0);
  EXPECT_FALSE(h->started());
  EXPECT_EQ(h->StartEngine(), 0u);  // after a stop: a new engine
  EXPECT_EQ(engines(), 1);
  h->Release();
  EXPECT_EQ(engines(), 1);  // the last release leaves the engine running
  // Ours to end, by its id: the connector is gone, the process is not.
  for (pid_t pid : engine_pids()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(TDXHandler, AnswersIntoTheRestoreStatus) {
  program_folder_s folder(TEST_CONNECTOR_SO);
  ui_test::captured_log_s log;
  dx::TDXHandler* h = dx::TDXHandler::Acquire(&log.log);
  ASSERT_NE(h, nullptr);
  script_s s;
  const std::u16string long_name(300, u'n');
  auto& st = dx::TDXRestoreStatus();
  struct step_s {
    uint32_t state;
    const char16_t *name, *master;
    std::vector<int64_t> totals, dones;
    uint32_t result, code;
    int64_t total, done;
    std::u16string scenario, host;
  } steps[] = {
      {1, nullptr, nullptr, {}, {}, 0, 4, 0, 0, u"", u""},
      {1, u"s1", u"m1", {2, 3}, {1, 1}, 0, 4, 5, 2, u"s1", u"m1"},
      {1, nullptr, nullptr, {2, 3}, {2, 3}, 0, 8, 5, 5, u"s1", u"m1"},
      {1, nullptr, nullptr, {0}, {0}, 0, 4, 0, 0, u"s1", u"m1"},
      {1, u"s2", u"m2", {9}, {4}, 0, 4, 9, 4, u"s2", u"m2"},
      {2, u"other", u"other", {100}, {100}, 0, 16, 9, 4, u"s2", u"m2"},
      {0, nullptr, nullptr, {}, {}, 10, 16, 9, 4, u"s2", u"m2"},  // no answer
      {9, nullptr, nullptr, {}, {}, 0, 16, 9, 4, u"s2", u"m2"},   // unknown state
      {3, nullptr, nullptr, {}, {}, 0, 64, 9, 4, u"s2", u"m2"},
      {1, long_name.c_str(), u"m", {1}, {0}, 0, 4, 1, 0, long_name.substr(0, 259), u"m"},
      // Counts no restore has: none below 0, never more done than to do in an entry,
      // sums that stop at the largest count.
      {1, nullptr, nullptr, {INT64_MAX, 10}, {5, 20}, 0, 4, INT64_MAX, 15, long_name.substr(0, 259), u"m"},
      {1, nullptr, nullptr, {-5, 7}, {3, 9}, 0, 8, 7, 7, long_name.substr(0, 259), u"m"},
      {1, nullptr, nullptr, {4, 6}, {-1, -9}, 0, 4, 10, 0, long_name.substr(0, 259), u"m"},
  };
  int n = 0;
  for (const auto& c : steps) {
    s.push(c.state, c.name, c.master, c.totals, c.dones);
    EXPECT_EQ(h->QueryStatus(), c.result) << n;
    EXPECT_EQ(st.Code, c.code) << n;
    EXPECT_EQ(st.TotalBytes, c.total) << n;
    EXPECT_EQ(st.DoneBytes, c.done) << n;
    EXPECT_EQ(std::u16string(st.ScenarioName), c.scenario) << n;
    EXPECT_EQ(std::u16string(st.MasterHost), c.host) << n;
    ++n;
  }
  EXPECT_TRUE(log.has(0, u"QueryStatus: Fail to pull status from engine"));
  h->Release();
}

}  // namespace

namespace {

// The real connector sets the process's SIGPIPE handling.
HA_TEST_OWN_PROCESS(TDXRealConnector);

// The real connector beside the project's real companions: loaded, its seven
// functions found, unloaded by the last release.
TEST(TDXRealConnector, LoadsWithItsCompanions) {
  program_folder_s folder(RECOVERYLINK_SO);
  ui_test::captured_log_s log;
  dx::TDXHandler* h = dx::TDXHandler::Acquire(&log.log);
  ASSERT_NE(h, nullptr) << (log.lines.empty() ? std::string() : std::string(log.lines[0].text.begin(), log.lines[0].text.end()));
  EXPECT_NE(h->get_tdx_engine_version, nullptr);
  EXPECT_EQ(dx::TDXHandler::preload_count(), 5u);
  h->Release();
  EXPECT_EQ(dx::TDXHandler::preload_count(), 0u);
}

}  // namespace
