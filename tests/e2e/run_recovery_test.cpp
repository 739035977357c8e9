// ./run.sh recovery with the programs of this build: the recovery medium made by the
// boot-media builder's line mode and listed by xorriso and wiminfo, the blank machine's
// restore and its comparison with the protected machine, the verdict, and every road out
// (the once mode's end, Ctrl+C at a step, a second run on the folder) leaving no process,
// mount or loop device behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "host_root_fixture.h"
#include "platform/process.h"
#include "test_process.h"

// Each run takes loop devices, mounts and a port: a process of its own, whatever a run leaves.
HA_TEST_OWN_PROCESS(run_script_recovery);

namespace recovery_demo {

using namespace engine_test;

const std::string bin_dir = std::filesystem::path(HAENGINE_PATH).parent_path().string();

// A tool's standard output (argv, no shell).
std::string tool_output(const std::vector<std::string>& argv) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  std::string out, err;
  if (!p.start(argv, o) || !p.wait(60'000)) return "";
  p.take_output(&out, &err);
  return out;
}

// Processes with a host root below root, mounts below it, loop devices whose backing
// files are below it.
std::vector<pid_t> processes_below(const std::string& root) {
  std::vector<pid_t> pids;
  const std::string mark = "HA_HOST_ROOT=" + root + "/";
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
      const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (env.find(std::string(1, '\0') + mark) != std::string::npos || env.rfind(mark, 0) == 0) pids.push_back(pid);
    }
    ::closedir(proc);
  }
  return pids;
}
std::vector<std::string> mounts_below(const std::string& root) {
  std::vector<std::string> points;
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest))
    if (point.rfind(root, 0) == 0) points.push_back(point);
  return points;
}
std::vector<std::string> loops_below(const std::string& root) {
  std::vector<std::string> devices;
  std::istringstream loops(tool_output({"/usr/sbin/losetup", "-n", "-l", "-O", "NAME,BACK-FILE"}));
  for (std::string name, file; loops >> name >> file;)
    if (file.rfind(root, 0) == 0) devices.push_back(name);
  return devices;
}
std::string left_below(const std::string& root) {
  std::string left;
  for (pid_t p : processes_below(root)) left += "process " + std::to_string(p) + "\n";
  for (const std::string& m : mounts_below(root)) left += "mount " + m + "\n";
  for (const std::string& l : loops_below(root)) left += "loop device " + l + "\n";
  return left;
}

class run_script_recovery : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    demo = _root + "/demo";
    // The replica host's port and the next two, the blank machine's and srv1's.
    uint16_t port = free_port();
    while (port >= 65534 || !port_is_free(uint16_t(port + 1)) || !port_is_free(uint16_t(port + 2))) port = free_port();
    env = {"HA_BIN=" + bin_dir, "HA_DEMO_ROOT=" + demo, "HA_DEMO_WAIT_S=100", "HA_DEMO_REPLICA_PORT=" + std::to_string(port)};
  }
  // Whatever a failed test's run left, by the same marks.
  void TearDown() override {
    for (pid_t p : processes_below(_root)) ::kill(p, SIGKILL);
    for (const std::string& m : mounts_below(_root)) ::umount2(m.c_str(), MNT_DETACH);
    for (const std::string& l : loops_below(_root)) tool_output({"/usr/sbin/losetup", "-d", l});
    host_root_fixture::TearDown();
  }
  child_s start(const std::vector<std::string>& args, const std::vector<std::string>& more = {}) {
    const std::string out = _root + "/out" + std::to_string(++runs);
    std::filesystem::create_directories(out);
    std::vector<std::string> e;
    // A setting given again replaces the fixture's.
    for (const std::string& v : env) {
      bool replaced = false;
      for (const std::string& m : more) replaced = replaced || m.substr(0, m.find('=')) == v.substr(0, v.find('='));
      if (!replaced) e.push_back(v);
    }
    e.insert(e.end(), more.begin(), more.end());
    std::vector<std::string> a = {RUN_SH_PATH, "recovery"};
    a.insert(a.end(), args.begin(), args.end());
    return spawn("/bin/bash", a, out, e);
  }
  // The verdict's rows: each step's name and "passed" or "failed".
  static std::vector<std::pair<std::string, std::string>> verdict_rows(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> rows;
    const size_t at = out.find("== Verdict ==");
    if (at == std::string::npos) return rows;
    std::istringstream lines(out.substr(at));
    for (std::string line; std::getline(lines, line);) {
      for (const char* result : {"passed", "failed"}) {
        const std::string lead = std::string("  ") + result;
        if (line.rfind(lead, 0) == 0) rows.emplace_back(line.substr(line.find_first_not_of(' ', lead.size())), result);
      }
    }
    return rows;
  }
  std::string demo;
  std::vector<std::string> env;
  int runs = 0;
};

const std::vector<std::string> steps = {"The replica host holds the protected machine's disks",
                                        "A blank machine: empty disks and devices of its own",
                                        "The boot-media builder makes the recovery ISO (line mode)",
                                        "The recovery wizard restores the blank machine from the replica host",
                                        "The drivers for the blank machine's devices are injected",
                                        "The restored machine against the protected one"};

// The once mode: every step is in the verdict, said passed only with what it showed, and
// the run's exit status is 0 exactly when every step passed. The medium is a real ISO
// whose AMD64 boot.wim wiminfo reads, carrying the launcher, the wizard and the connector's
// folder with its engine; a step that could not run is failed with its reason.
TEST_F(run_script_recovery, TheOnceModeShowsEachStepAndItsVerdict) {
  ASSERT_EQ(::geteuid(), 0u) << "loop devices and mounts need root";
  child_s run = start({}, {"HA_DEMO_ONCE=1"});
  const int status = exit_status(run.wait(std::chrono::seconds(600)));
  const std::string out = run.output();
  const auto rows = verdict_rows(out);
  ASSERT_EQ(rows.size(), steps.size()) << out;
  bool all = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, steps[i]) << out;
    EXPECT_NE(out.find("== " + steps[i] + " =="), std::string::npos) << steps[i];
    all = all && rows[i].second == "passed";
  }
  EXPECT_EQ(status, all ? 0 : 1) << out;
  EXPECT_NE(out.find(all ? "Verdict: the blank machine was restored: its disks equal the protected machine's."
                         : "Verdict: NOT restored: the failed steps above say why."),
            std::string::npos)
      << out;
  // Every step passes: the blank machine is the protected one again.
  EXPECT_TRUE(all) << out;
  EXPECT_EQ(status, 0) << out;
  // A failed step says why, as often as steps failed.
  size_t failures = 0;
  for (size_t at = out.find("  FAILED: "); at != std::string::npos; at = out.find("  FAILED: ", at + 1)) ++failures;
  size_t failed_rows = 0;
  for (const auto& r : rows) failed_rows += r.second == "failed";
  EXPECT_EQ(failures, failed_rows) << out;
  // The builder's pages as read, the ISO listed by xorriso, its boot.wim by wiminfo.
  EXPECT_EQ(rows[2].second, "passed") << out;
  for (const char* line : {"  == Boot Media Builder - Deployment kit ==", "  == Boot Media Builder - Building the medium ==",
                           "The ISO file is ready.", "  The recovery ISO: ", "  '/AMD64/Sources/boot.wim'",
                           "  '/X86/Sources/boot.wim'", "  '/EFI/Microsoft/boot/BCD'", "  Image Count:    1",
                           "  Name:                   Microsoft Windows PE", "  /Windows/System32/DR/pelauncher",
                           "  /Windows/System32/DR/recoverywizard\n", "  /Windows/System32/DR/TDX/librecoverylink.so",
                           "  /Windows/System32/DR/TDX/haengine.exe", "  /Windows/System32/Wpeutil.exe"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The blank machine starts the wizard from the medium: its line mode's pages, its status
  // line with the blank machine's adapter.
  // Its restore page starts the injection server and the blank machine's engine from the medium.
  for (const char* line : {"  recoverywizard\n", "  == Preparing the recovery ==", "  == Recovery Wizard ==",
                           "  20110 button \"Utilities\"", "Red Hat VirtIO Ethernet Adapter IP address",
                           "  wizard log: CVdsService::Initialize : Found total 2 disks",
                           "  wizard log: CPageTDXRest::StartInjectDriverProc: Succeed to start inject driver thread",
                           "  wizard log: DREXTERNAL::TDXHandler::StartEngineProc: Succeed to start TDX Engine",
                           "  the restore page started the blank machine's engine (X:\\Windows\\System32\\DR\\TDX\\haengine.exe)"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // srv1 protected into the replica host by its engine (its account after the medium's), its
  // partition tables as sfdisk dumps them.
  EXPECT_EQ(rows[0].second, "passed") << out;
  for (const char* line : {"\n-- The replica host holds the protected machine's disks --\n",
                           "protected into the replica machine srv1-replica on the replica host's server; srv1 is gone",
                           "  label-id: 0x11111111", "disk0.img1 : start=        2048, size=       40960, type=7, bootable",
                           "  label-id: 0x22222222"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The restore reaches the blank machine's engine: its disks laid out after srv1's (the
  // wizard's one extended entry replaced), every file sent, the bookmark that ends the
  // synchronisation applied there, the wizard's page shown (the scenario and its host while
  // the restore runs, its reset once the scenario has stopped).
  for (const char* line : {"  the blank machine's disks laid out after srv1's (GetHostInformation, GetDiskLayoutMapping, SetDiskLayout)",
                           "  every file of srv1's volumes sent to the blank machine (SR00120",
                           "  the out-of-band synchronisation ended on the blank machine (OOBSyncFinished through the replica host)",
                           "  the replica host restored srv1's volumes to the blank machine (scenario 13: the whole tree finished)",
                           "  the wizard's page after the restore:"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The wizard's restore page while the data stage runs: the scenario and its master, the
  // figures of a restore under way (above 0, below 100 percent, of the whole 3 MB), then the
  // whole size as the wizard's connector reads it once every file is there. A poll before the
  // first counted bytes shows 0: the first figure above 0 is the one checked.
  const std::string figures = "  the wizard's restore page: srv1-13 from h1: Recovery wizard text 9080, [";
  size_t at = out.find(figures);
  ASSERT_NE(at, std::string::npos) << out;
  while (std::atof(out.c_str() + at + figures.size()) <= 0.0 && out.find(figures, at + 1) != std::string::npos)
    at = out.find(figures, at + 1);
  const double percent = std::atof(out.c_str() + at + figures.size());
  EXPECT_GT(percent, 0.0) << out.substr(at, 120);
  EXPECT_LT(percent, 100.0) << out.substr(at, 120);
  EXPECT_NE(out.find("(MB)/3(MB)\n", at), std::string::npos) << out.substr(at, 120);
  EXPECT_NE(out.find("  the restore's figures the wizard reads (BmrGetStatus): 3341070 of 3341070 bytes, 3(MB)/3(MB)\n"),
            std::string::npos)
      << out;
  // The restored system made bootable by the blank machine's engine: srv1's engine's folder of
  // its port removed there; the controller's driver, which the engine found missing, given in
  // the wizard's driver dialog and injected: the restored SYSTEM hive holds its service.
  const std::string sport = std::to_string(std::stoi(env.back().substr(env.back().find('=') + 1)) + 2);
  for (const std::string& line : {std::string("  the blank machine's engine: Successfully make the destination machine to be bootable."),
                                 "Keldrane TDX\\Engine\\config_" + sport + ".",
                                 std::string("  device library log: DRInjectDriver::InjectDriver: Succeed to inject drivers"),
                                 std::string("  the wizard's driver dialog: D:\\Drivers\\vioscsi given for the Red Hat VirtIO SCSI "
                                             "controller, the driver injected"),
                                 std::string("  hivexget SYSTEM \\ControlSet001\\Services\\vioscsi: "
                                             "ImagePath=System32\\drivers\\vioscsi.sys Start=0")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(rows[4].second, "passed") << out;
  // Both partition tables equal but for the disks' new identifiers and the FAT partition's
  // length (its data area and 8 sectors); what the bootability step wrote is said apart.
  for (const char* line : {"  disk 0: the partition tables match (sfdisk --dump)", "  disk 1: the partition tables match (sfdisk --dump)",
                           "  disk 1: its FAT partition 40852 sectors long", "  Only in Windows/system32/drivers: vioscsi.sys"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The restored NTFS system volume inside the blank machine's image, mounted read-only: every
  // file of srv1's, the boot store's default entry the same (hivexget), its Windows loader's
  // device rewritten for the restored system disk's own identifier.
  for (const char* line : {"  the system volume (E:): every file equal by content (both mounted read-only)",
                           "  the blank machine's engine stopped, as Windows PE's restart stops it\n",
                           "  the data volume (F:): every file equal by content, name and time to FAT's 2 seconds (read with mtools)",
                           "  the boot configuration: the boot manager's default entry {11111111-2222-3333-4444-555555555555} in both stores (hivexget)",
                           "the restored system disk's\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("type=5"), std::string::npos) << out;
  EXPECT_EQ(out.find("> partition 1: start=        2048, size=       40960, type=7"), std::string::npos) << out;
  EXPECT_EQ(out.find("< partition 1: start=        2048, size=       40960, type=7"), std::string::npos) << out;
  EXPECT_NE(out.find("Stopped: the engines ended, the disk images unmounted and their loop devices detached."),
            std::string::npos)
      << out;
  EXPECT_EQ(left_below(demo), "");
}

// A tmux server of the test's own, on a socket below its root; the server and its
// sessions go with the object, whatever the test's road.
class tmux_c {
 public:
  explicit tmux_c(const std::string& socket) : _socket(socket) {}
  ~tmux_c() { run({"kill-server"}); }
  bool run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-f", "/dev/null", "-S", _socket};
    argv.insert(argv.end(), args.begin(), args.end());
    plat::process_c p;
    plat::process_options_s o;
    o.capture = true;
    uint32_t code = 1;
    std::string text, err;
    if (!p.start(argv, o) || !p.wait(60'000)) return false;
    p.take_output(&text, &err);
    if (out) *out = text;
    return p.exit_code(&code) && code == 0;
  }
  // Waits for a look at the pane: each look starts a tmux client and has the server capture
  // the pane, which the wait's own pace (every 50 ms) would repeat hundreds of times while
  // the steps before the wizard run. Paced, at most one look every 200 ms and one at the
  // deadline: only for text that stays once shown, as a screen the wizard draws over soon
  // may be missed between two looks.
  bool until(const std::function<bool()>& look, std::chrono::milliseconds limit, bool paced = false) {
    if (!paced) return ha_test::wait_for(look, limit);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    auto next = clock::now();
    return ha_test::wait_for(
        [&] {
          const auto now = clock::now();
          if (now < next && now < deadline) return false;
          next = now + std::chrono::milliseconds(200);
          return look();
        },
        limit);
  }
  // The pane with its history, wrapped lines joined.
  std::string screen() {
    std::string s;
    run({"capture-pane", "-p", "-J", "-S", "-", "-t", "recovery"}, &s);
    return s;
  }

 private:
  std::string _socket;
};

// ./run.sh recovery --tui in a terminal (tmux): the steps before the wizard as in the once
// mode, then the wizard's full-screen front end from the medium on the blank machine, its
// frame and status line (the blank machine's adapter) on the screen; keys reach it; Ctrl+C
// there stops the demonstration and leaves nothing behind.
TEST_F(run_script_recovery, TheTuiRunShowsTheFullScreenWizardAndCtrlCThereEndsIt) {
  ASSERT_EQ(::geteuid(), 0u) << "loop devices and mounts need root";
  tmux_c tmux(_root + "/tmux.sock");
  std::vector<std::string> session = {"new-session", "-d", "-s", "recovery", "-x", "160", "-y", "50"};
  for (const std::string& e : env) session.insert(session.end(), {"-e", e});
  session.insert(session.end(), {"/bin/bash", RUN_SH_PATH, "recovery", "--tui"});
  ASSERT_TRUE(tmux.run(session));
  // The pane stays after the run, with its last lines.
  ASSERT_TRUE(tmux.run({"set-option", "-t", "recovery", "remain-on-exit", "on"}));
  // Every screen looked at is kept: the wizard runs on by itself, and a dialog it opens (the
  // driver dialog once the restore is in) covers part of the frame that was on the screen.
  std::string seen;
  const auto shows = [&](const std::string& text, int seconds, bool paced = false) {
    return tmux.until(
        [&] {
          const std::string now = tmux.screen();
          seen += now;
          return now.find(text) != std::string::npos;
        },
        std::chrono::seconds(seconds), paced);
  };
  // The wizard starts once the user has read how to work it.
  ASSERT_TRUE(shows("the demonstration. Enter starts it.", 600, true)) << tmux.screen();
  seen.clear();
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "recovery", "Enter"}));
  ASSERT_TRUE(shows("Windows PE restarts by itself in", 120)) << tmux.screen();
  for (const char* text : {"Recovery Wizard", "< Utilities >", "< OK >", "< Cancel >", "Red Hat VirtIO Ethernet Adapter"})
    EXPECT_TRUE(seen.find(text) != std::string::npos || shows(text, 30)) << text << "\n" << tmux.screen();
  // The medium, built before, as the once mode lists it.
  EXPECT_NE(tmux.screen().find("'/AMD64/Sources/boot.wim'"), std::string::npos) << tmux.screen();
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "recovery", "Tab", "Tab"}));
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "recovery", "C-c"}));
  EXPECT_TRUE(shows("Stopped: the engines ended, the disk images unmounted and their loop devices detached.", 120, true))
      << tmux.screen();
  EXPECT_EQ(tmux.screen().find("== Verdict =="), std::string::npos) << tmux.screen();
  EXPECT_EQ(left_below(demo), "");
  EXPECT_FALSE(std::filesystem::exists(demo + "/blank"));
}

// ./run.sh recovery --tui to its verdict, the user's keys through the full-screen wizard: its
// restore page with the restore's figures while the replica host restores, the driver dialog
// (the add-folder button, D:\ in the path dialog's places, Drivers, vioscsi, OK, OK), the
// reboot page's reboot button, whose Wpeutil reboot ends the wizard as Windows PE's restart
// does; then the same steps, comparison and verdict as the once mode, and Enter at the end
// leaves nothing behind.
TEST_F(run_script_recovery, TheTuiRunIsDrivenByKeysToTheSameVerdict) {
  ASSERT_EQ(::geteuid(), 0u) << "loop devices and mounts need root";
  tmux_c tmux(_root + "/tmux.sock");
  std::vector<std::string> session = {"new-session", "-d", "-s", "recovery", "-x", "160", "-y", "60"};
  for (const std::string& e : env) session.insert(session.end(), {"-e", e});
  session.insert(session.end(), {"/bin/bash", RUN_SH_PATH, "recovery", "--tui"});
  ASSERT_TRUE(tmux.run(session));
  ASSERT_TRUE(tmux.run({"set-option", "-t", "recovery", "remain-on-exit", "on"}));
  // The visible screen only (the wizard's pages, not the history before it), each line
  // without the blanks after its text.
  const auto visible = [&] {
    std::string s, lines;
    tmux.run({"capture-pane", "-p", "-J", "-t", "recovery"}, &s);
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) lines += line.erase(line.find_last_not_of(' ') + 1) + "\n";
    return lines;
  };
  const auto shows = [&](const std::string& text, int seconds, bool paced = false) {
    return tmux.until([&] { return visible().find(text) != std::string::npos; }, std::chrono::seconds(seconds), paced);
  };
  const auto keys = [&](std::vector<std::string> k) {
    k.insert(k.begin(), {"send-keys", "-t", "recovery"});
    return tmux.run(k);
  };
  ASSERT_TRUE(shows("the demonstration. Enter starts it.", 600, true)) << tmux.screen();
  ASSERT_TRUE(keys({"Enter"}));
  // The restore page while the replica host restores: the restore's figures of its 3 MB.
  ASSERT_TRUE(shows("Restore status", 120)) << visible();
  EXPECT_TRUE(shows("(MB)/3(MB)", 120)) << visible();
  // The driver dialog, once the restored system lacks the controller's driver. Its focus is
  // on Cancel; five Tabs reach the add-folder button (the devices, their properties, the
  // drivers, theirs).
  ASSERT_TRUE(shows("Devices without a driver", 300)) << visible();
  ASSERT_TRUE(keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Enter"}));
  // The path dialog, its focus on OK: two Tabs to the places, D:\ below the first one.
  ASSERT_TRUE(shows("Recovery wizard text 203", 30)) << visible();
  ASSERT_TRUE(keys({"Tab", "Tab", "Down"}));
  ASSERT_TRUE(shows("[D:\\_]", 30)) << visible();
  // The folder's list (past the browse button), its items in the folder's order: Down until
  // Drivers is chosen, Enter opens it, vioscsi chosen there.
  // The stick holds Drivers and logs.
  ASSERT_TRUE(keys({"Tab", "Tab", "Down"}));
  ASSERT_TRUE(tmux.until([&] { const std::string v = visible();
    return v.find("[D:\\Drivers\\_]") != std::string::npos || v.find("[D:\\logs\\_]") != std::string::npos; },
                                std::chrono::seconds(30)))
      << visible();
  if (visible().find("[D:\\logs\\_]") != std::string::npos) ASSERT_TRUE(keys({"Down"}));
  ASSERT_TRUE(shows("[D:\\Drivers\\_]", 30)) << visible();
  ASSERT_TRUE(keys({"Enter"}));
  ASSERT_TRUE(shows("    vioscsi\n", 30)) << visible();
  ASSERT_TRUE(keys({"Down"}));
  ASSERT_TRUE(shows("[D:\\Drivers\\vioscsi\\_]", 30)) << visible();
  // The path dialog's OK; back in the driver dialog the driver found there, and its OK.
  ASSERT_TRUE(keys({"Tab", "Enter"}));
  ASSERT_TRUE(shows("D:\\Drivers\\vioscsi\\vioscsi.inf", 30)) << visible();
  ASSERT_TRUE(keys({"Tab", "Enter"}));
  // The reboot page: its reboot button past the frame's Utilities and the page's OK, Cancel.
  ASSERT_TRUE(shows("The system disk of the restored machine is disk 0.", 120)) << visible();
  // The focused control is drawn in the focus colours (white on black here).
  const auto focused = [&](const std::string& label) {
    return tmux.until([&] {
      std::string s;
      tmux.run({"capture-pane", "-p", "-e", "-t", "recovery"}, &s);
      return s.find("\x1b[37m\x1b[40m" + label) != std::string::npos;
    }, std::chrono::seconds(30));
  };
  ASSERT_TRUE(keys({"Tab", "Tab", "Tab"}));
  ASSERT_TRUE(focused("< Next >")) << visible();
  ASSERT_TRUE(keys({"Enter"}));
  ASSERT_TRUE(shows("The disks stay until Ctrl+C (or Enter)", 300, true)) << tmux.screen();
  const std::string out = tmux.screen();
  const auto rows = verdict_rows(out);
  ASSERT_EQ(rows.size(), steps.size()) << out;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, steps[i]) << out;
    EXPECT_EQ(rows[i].second, "passed") << out;
  }
  for (const char* line : {"Verdict: the blank machine was restored: its disks equal the protected machine's.",
                           "  the restore page started the blank machine's engine (X:\\Windows\\System32\\DR\\TDX\\haengine.exe)",
                           "  the replica host restored srv1's volumes to the blank machine (scenario 13: the whole tree finished)",
                           "  the blank machine's engine: Successfully make the destination machine to be bootable.",
                           "  device library log: DRInjectDriver::InjectDriver: Succeed to inject drivers",
                           "  the reboot page ran Wpeutil reboot: Windows PE restarts, the wizard ends",
                           "  the blank machine's engine stopped, as Windows PE's restart stops it\n",
                           "  hivexget SYSTEM \\ControlSet001\\Services\\vioscsi: ImagePath=System32\\drivers\\vioscsi.sys Start=0",
                           "  the system volume (E:): every file equal by content (both mounted read-only)",
                           "  the data volume (F:): every file equal by content, name and time to FAT's 2 seconds (read with mtools)",
                           "the restored system disk's\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("FAILED: "), std::string::npos) << out;
  ASSERT_TRUE(keys({"Enter"}));
  EXPECT_TRUE(shows("Stopped: the engines ended, the disk images unmounted and their loop devices detached.", 120, true))
      << tmux.screen();
  EXPECT_EQ(left_below(demo), "");
  EXPECT_FALSE(std::filesystem::exists(demo + "/blank"));
}

// Ctrl+C at a step stops there and removes what the demonstration made: while the
// protected machine's disks are being made, while the builder works; SIGTERM and a closed terminal (SIGHUP) the same. A second run on the
// folder meanwhile refuses at once with the holder's pid, and a port held by another
// program is refused before anything starts.
TEST_F(run_script_recovery, CtrlCAtAStepAndASecondRunLeaveNothingBehind) {
  ASSERT_EQ(::geteuid(), 0u) << "loop devices and mounts need root";
  const struct {
    const char* heading;
    int signal, status;
  } cases[] = {
      {"== The replica host holds the protected machine's disks ==", SIGINT, 130},
      {"== The boot-media builder makes the recovery ISO (line mode) ==", SIGINT, 130},
      {"== The boot-media builder makes the recovery ISO (line mode) ==", SIGTERM, 143},
      {"== A blank machine: empty disks and devices of its own ==", SIGHUP, 129},
  };
  bool second_tried = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.heading) + " signal " + std::to_string(c.signal));
    child_s run = start({});
    ASSERT_TRUE(ha_test::wait_for([&] { return run.output().find(c.heading) != std::string::npos; },
                                  std::chrono::seconds(300)))
        << run.output();
    if (!second_tried) {
      second_tried = true;
      child_s second = start({});
      EXPECT_EQ(exit_status(second.wait(std::chrono::seconds(30))), 1) << second.output();
      EXPECT_NE(second.output().find("run.sh: another ./run.sh recovery runs on " + demo + " (pid "), std::string::npos)
          << second.output();
    }
    run.signal(c.signal);
    EXPECT_EQ(exit_status(run.wait(std::chrono::seconds(120))), c.status) << run.output();
    EXPECT_NE(run.output().find("Stopped: the engines ended"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("== Verdict =="), std::string::npos) << run.output();
    EXPECT_EQ(left_below(demo), "");
    EXPECT_FALSE(std::filesystem::exists(demo + "/blank"));
  }
  held_port_s held;
  child_s refused = start({}, {"HA_DEMO_REPLICA_PORT=" + std::to_string(held.port)});
  EXPECT_EQ(exit_status(refused.wait(std::chrono::seconds(60))), 1) << refused.output();
  EXPECT_NE(refused.output().find("run.sh: the replica host's engine cannot start: port " + std::to_string(held.port) +
                                  " is already bound"),
            std::string::npos)
      << refused.output();
  EXPECT_FALSE(std::filesystem::exists(demo + "/replica"));
}

}  // namespace recovery_demo
