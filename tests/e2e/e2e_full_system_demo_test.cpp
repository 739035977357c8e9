// ./run.sh full-system with the programs of this build: the short run checks each
// step and says each verdict, a second run on the same folder is refused at once
// with the first one's pid (a lock an ended run left is not), and Ctrl+C at each step
// leaves no process, mount, loop device or daemon behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_engines.h"
#include "host_root_fixture.h"
#include "test_process.h"

// Engine processes, the capture daemon's mounts and loop devices: a process of its own.
HA_TEST_OWN_PROCESS(run_script_full_system);

using namespace engine_test;

namespace {

const std::string demo_bin_dir = std::filesystem::path(HAENGINE_PATH).parent_path().string();

// What a file holds, as much as could be read: a process that ends while its /proc files
// are read makes the read fail (ESRCH), which is no error here.
std::string demo_text_of(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  return text;
}

// What the demonstration on that folder left: processes with a host root below it in
// their environment or a path below it in their arguments (ntfs-3g, the storage
// daemons), mounts below it, loop devices over files below it.
std::string demo_left_below(const std::string& root) {
  std::string left;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0 || pid == ::getpid()) continue;
      const std::string dir = std::string("/proc/") + e->d_name;
      const std::string env = demo_text_of(dir + "/environ"), args = demo_text_of(dir + "/cmdline");
      const std::string mark = "HA_HOST_ROOT=" + root + "/";
      if (env.find(std::string(1, '\0') + mark) != std::string::npos || env.rfind(mark, 0) == 0 ||
          args.find(std::string(1, '\0') + root + "/") != std::string::npos)
        left += "process " + std::string(e->d_name) + " " + args.substr(0, args.find('\0')) + "\n";
    }
    ::closedir(proc);
  }
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest))
    if (point.rfind(root + "/", 0) == 0) left += "mount " + point + "\n";
  // A loop device names its file through the mount it was opened on, which may be gone (the
  // folder's own mount): it is also found by its file's device and inode.
  std::set<std::pair<uint64_t, uint64_t>> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.insert({st.st_dev, st.st_ino});
  }
  if (DIR* block = ::opendir("/sys/block")) {
    while (dirent* e = ::readdir(block)) {
      const std::string name = e->d_name;
      if (name.rfind("loop", 0) != 0) continue;
      std::string file = demo_text_of("/sys/block/" + name + "/loop/backing_file");
      if (!file.empty() && file.back() == '\n') file.pop_back();
      if (file.empty()) continue;
      bool ours = file.rfind(root + "/", 0) == 0;
      if (const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        loop_info64 info{};
        if (::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) ours = ours || files.count({info.lo_device, info.lo_inode});
        ::close(fd);
      }
      if (ours) left += "loop device " + name + " over " + file + "\n";
    }
    ::closedir(block);
  }
  return left;
}

// The parent of a process; 0 once it has ended.
pid_t demo_parent_of(pid_t pid) {
  const std::string stat = demo_text_of("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(") ");
  if (name_end == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  return std::sscanf(stat.c_str() + name_end + 2, "%c %d", &state, &parent) == 2 ? parent : 0;
}

// What a running demonstration keeps below its folder: demo_left_below without its
// passing looks (each second it greps its scenario lists and machines below the folder),
// which are the processes that descend from the run and that it did not record among
// its programs ("<folder>/programs": name|pid|start).
std::string demo_kept_below(const std::string& root, pid_t run) {
  std::set<std::string> recorded;
  {
    std::istringstream programs(demo_text_of(root + "/programs"));
    for (std::string line; std::getline(programs, line);)
      if (const size_t bar = line.find('|'); bar != std::string::npos)
        recorded.insert(line.substr(bar + 1, line.find('|', bar + 1) - bar - 1));
  }
  std::istringstream left(demo_left_below(root));
  std::string kept;
  for (std::string line; std::getline(left, line);) {
    if (line.rfind("process ", 0) == 0) {
      const std::string pid = line.substr(8, line.find(' ', 8) - 8);
      bool passing = !recorded.count(pid);
      if (passing) {
        pid_t p = std::atoi(pid.c_str());
        while (p > 1 && p != run) p = demo_parent_of(p);
        passing = p == run || p == 0;  // ended meanwhile: not kept either
      }
      if (passing) continue;
    }
    kept += line + "\n";
  }
  return kept;
}

// A command line as a user types it: its output, exit status and seconds taken.
struct demo_client_s {
  std::string out;
  int status = -1;
  double seconds = 0;
};
demo_client_s run_demo_client(const std::string& out_dir, const std::string& command_line) {
  std::filesystem::create_directories(out_dir);
  const auto start = std::chrono::steady_clock::now();
  child_s c = spawn("/bin/sh", {"-c", command_line}, out_dir);
  demo_client_s r;
  r.status = exit_status(c.wait(std::chrono::seconds(300)));
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.out = c.output();
  return r;
}

// Whatever a failed case left, by force, so that the next case starts clean.
void demo_clear_below(const std::string& root) {
  const demo_client_s r = run_demo_client(
      root + "-clear",
      "for p in /proc/[0-9]*; do tr '\\0' '\\n' <$p/cmdline 2>/dev/null | grep -q '^" + root + "/' && kill -9 ${p#/proc/}; "
      "tr '\\0' '\\n' <$p/environ 2>/dev/null | grep -q '^HA_HOST_ROOT=" + root + "/' && kill -9 ${p#/proc/}; done; "
      "awk -v d='" + root + "' '$2 == d || index($2, d \"/\") == 1 {print $2}' /proc/self/mounts | sort -r | xargs -r -n1 umount -l; "
      "losetup -nl -O NAME,BACK-FILE | awk -v d='" + root + "/' 'index($2, d) == 1 {print $1}' | xargs -r -n1 losetup -d; true");
  (void)r;
}

class run_script_full_system : public host_root_fixture {
 protected:
  std::vector<std::string> env(const std::string& demo, const std::vector<std::string>& more = {}) {
    std::vector<std::string> e = {"HA_BIN=" + demo_bin_dir, "HA_DEMO_ROOT=" + demo,
                                  "HA_DEMO_MASTER_PORT=" + std::to_string(ha_test::free_port()),
                                  "HA_DEMO_REPLICA_PORT=" + std::to_string(ha_test::free_port())};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  void TearDown() override {
    for (const std::string& d : demos) demo_clear_below(d);
    host_root_fixture::TearDown();
  }
  std::vector<std::string> demos;
};

}  // namespace

// The whole road once: the source's GPT image with its EFI and Windows volumes, the
// first synchronisation into the replica machine's disk, a file written through the
// capture mount read back from that disk's image with ntfs-3g; the assured-recovery
// test of the replica machine and the switch-over to it; then the restore onto a blank
// machine, whose image is read back. Each step's verdict is said, the exit status is
// 0 exactly when every step held (a step that does not hold is never said to), and
// nothing is left behind.
TEST_F(run_script_full_system, TheShortRunChecksEachStepAndLeavesNothing) {
  ASSERT_EQ(::geteuid(), 0u) << "loop devices, ntfs-3g and the capture daemon need root";
  const std::string demo = _root + "/once";
  demos.push_back(demo);
  std::filesystem::create_directories(_root + "/out");
  child_s run = spawn("/bin/bash", {RUN_SH_PATH, "full-system"}, _root + "/out",
                      env(demo, {"HA_DEMO_ONCE=1", "HA_DEMO_WAIT_S=90"}));
  const int status = exit_status(run.wait(std::chrono::seconds(600)));
  const std::string out = run.output();
  for (const std::string& line :
       {std::string("label: gpt"), std::string("name=\"EFI system partition\""), std::string("name=\"Basic data partition\""),
        std::string("SR00193 h1: The whole replica tree has finished its synchronization"),
        std::string("Done: the replica machine's Windows volume holds the source's tree"),
        std::string("Done: it reads back the same from the replica machine's disk image (ntfs-3g, read-only)"),
        std::string("PASSED: step w"),
        // The test machine snapshotted, started, found answering and reverted; then the
        // switch-over starts the replica machine on the server.
        std::string("a: the server's journal has power_on"), std::string("a: the test passed (SR00389)"),
        std::string("PASSED: step a"), std::string("Done: the replica machine runs on the server"),
        std::string("PASSED: step s"),
        // The blank machine's image holds both restored volumes: the Windows one read with
        // ntfs-3g, the EFI one (FAT) with mtools, each equal to the source's but for what the
        // restore writes there.
        std::string("b: the blank machine's engine made the restored system bootable"),
        std::string("/look/fat/EFI/Microsoft/Boot/BCD differ"), std::string("b: the restored image's volumes equal to the source's: SE"),
        // A UEFI machine: the firmware's boot entries imported from the restored EFI system
        // partition's store; both restored partitions' types as the source's.
        std::string("b: the firmware's boot entries imported from the restored EFI system partition: bcdedit /import \\\\?\\GLOBALROOT\\Device\\HarddiskVolume"),
        std::string("\\EFI\\Microsoft\\Boot\\BCD /clean"),
        std::string("(NTFS; the source's 200 MiB): type EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, as the source's"),
        std::string("(FAT; the source's 32 MiB): type C12A7328-F81F-11D2-BA4B-00A0C93EC93B, as the source's"),
        std::string("PASSED: step b"), std::string("Every step held."), std::string("Stopped: both engines and vazed;")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // Every step has its verdict; the status follows them.
  bool all = true;
  for (const char* step : {"w", "a", "s", "b"}) {
    const bool passed = out.find(std::string("PASSED: step ") + step) != std::string::npos;
    const bool failed = out.find(std::string("FAILED: step ") + step + ":") != std::string::npos;
    EXPECT_NE(passed, failed) << step << "\n" << out;
    all = all && passed;
  }
  EXPECT_EQ(status, all ? 0 : 1) << out;
  if (!all) EXPECT_NE(out.find("run.sh: FAILED: steps that did not hold:"), std::string::npos) << out;
  EXPECT_EQ(demo_left_below(demo), "") << out;
}

// One demonstration a folder: a second on it ends at once, naming the first one's pid,
// and touches nothing of it; Ctrl+C then stops the first with nothing left.
TEST_F(run_script_full_system, ASecondRunIsRefusedAtOnceWithTheFirstOnesPid) {
  ASSERT_EQ(::geteuid(), 0u);
  const std::string demo = _root + "/watched";
  demos.push_back(demo);
  std::filesystem::create_directories(_root + "/first");
  child_s first = spawn("/bin/bash", {RUN_SH_PATH, "full-system"}, _root + "/first", env(demo));
  ASSERT_TRUE(ha_test::wait_for([&] { return first.output().find("Keys: w writes a file") != std::string::npos; },
                                std::chrono::seconds(240)))
      << first.output();
  const std::string before = demo_kept_below(demo, first.pid());
  const demo_client_s second =
      run_demo_client(_root + "/second", "HA_BIN='" + demo_bin_dir + "' HA_DEMO_ROOT='" + demo + "' /bin/bash '" + RUN_SH_PATH +
                                        "' full-system");
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_LT(second.seconds, 5.0) << second.out;
  EXPECT_NE(second.out.find("run.sh: another ./run.sh full-system runs on " + demo + " (pid " +
                            std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(demo_kept_below(demo, first.pid()), before);
  first.signal(SIGINT);
  EXPECT_EQ(exit_status(first.wait(std::chrono::seconds(120))), 130) << first.output();
  EXPECT_EQ(demo_left_below(demo), "") << first.output();
}

// A run killed outright leaves its lock held by a process that kept it open, and its pid
// file naming a pid another process has since: the next run on the folder (of either
// demonstration) is not refused. It ends that leftover, leaves the other process alone and
// goes on (here to the programs HA_BIN lacks, which end it at once).
TEST_F(run_script_full_system, ALockLeftByAnEndedRunDoesNotRefuseTheNext) {
  ASSERT_EQ(::geteuid(), 0u);
  const std::string no_programs = _root + "/no-programs";
  std::filesystem::create_directories(no_programs);
  const struct {
    const char* demo;
    const char* lacks;
  } cases[] = {{"full-system", " lacks haengine_doubles"}, {"recovery", " lacks haengine haengine_doubles"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.demo);
    const std::string demo = _root + "/stale-" + c.demo, lock = demo + "/run.lock";
    std::filesystem::create_directories(demo);
    std::filesystem::create_directories(demo + "-other");
    std::filesystem::create_directories(demo + "-holder");
    child_s other = spawn("/bin/sleep", {"60"}, demo + "-other");
    std::ofstream(demo + "/run.pid") << other.pid() << " 1\n";
    child_s holder = spawn("/usr/bin/flock", {lock, "/bin/sleep", "60"}, demo + "-holder");
    ASSERT_TRUE(ha_test::wait_for(
        [&] {
          const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
          const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
          if (fd >= 0) ::close(fd);
          return held;
        },
        std::chrono::seconds(10)));
    const demo_client_s r = run_demo_client(
        demo + "-client", "HA_BIN='" + no_programs + "' HA_DEMO_ROOT='" + demo + "' HA_DEMO_REPLICA_PORT=" +
                              std::to_string(ha_test::free_port()) + " /bin/bash '" + RUN_SH_PATH + "' " + c.demo);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_LT(r.seconds, 5.0) << r.out;
    EXPECT_EQ(r.out.find("runs on"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("run.sh: the run that held " + demo + " (pid " + std::to_string(other.pid()) +
                         ") has ended; what it left holding the folder is ended: " + std::to_string(holder.pid()) +
                         " (flock)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("run.sh: HA_BIN=" + no_programs + c.lacks), std::string::npos) << r.out;
    EXPECT_TRUE(WIFSIGNALED(holder.wait(std::chrono::seconds(10)))) << r.out;
    EXPECT_EQ(::kill(other.pid(), 0), 0) << "the process the pid file named was signalled\n" << r.out;
    // Cleared by force only when something was left (the clearing looks at every process).
    const std::string left = demo_left_below(demo);
    EXPECT_EQ(left, "") << r.out;
    if (!left.empty()) demo_clear_below(demo);
  }
}

// A run that has taken the folder's lock and not yet written its pid (the pid file still
// names an ended run) is never taken for that run's leftover: the next run waits for it to
// write its pid, then is refused, naming it, and leaves it alone.
TEST_F(run_script_full_system, ARunStillTakingTheFolderIsRefusedNotEnded) {
  ASSERT_EQ(::geteuid(), 0u);
  const std::string demo = _root + "/taking", gate = demo + "/run.gate", go = _root + "/go";
  const std::string no_programs = _root + "/no-programs";
  std::filesystem::create_directories(demo);
  std::filesystem::create_directories(no_programs);
  std::filesystem::create_directories(_root + "/taker");
  std::filesystem::create_directories(_root + "/next");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  child_s ended = spawn("/bin/sleep", {"60"}, _root + "/taker");
  std::ofstream(demo + "/run.pid") << ended.pid() << " 1\n";
  // What a run does between its lock and its pid file, held there until told to go on.
  const std::string lib = std::filesystem::path(RUN_SH_PATH).parent_path().string() + "/scripts/lib/proc_gone.sh";
  child_s taker = spawn("/bin/bash",
                        {"-c", ". \"$0\"; exec 9>>\"$1/run.gate\"; flock 9; exec 8>>\"$1/run.lock\"; flock 8; "
                               ": >\"$1.took\"; read -r _ <\"$2\"; printf '%s %s\\n' $$ \"$(start_of $$)\" >\"$1/run.pid\"; "
                               "exec 9>&-; exec sleep 60",
                         lib, demo, go},
                        _root + "/taker");
  ASSERT_TRUE(ha_test::wait_for([&] { return exists(demo + ".took"); }, std::chrono::seconds(10))) << taker.output();
  child_s next = spawn("/bin/bash", {RUN_SH_PATH, "full-system"}, _root + "/next",
                       {"HA_BIN=" + no_programs, "HA_DEMO_ROOT=" + demo});
  // The next run is at the gate: it has the gate's file open.
  const auto at_gate = [&] {
    const std::string fds = "/proc/" + std::to_string(next.pid()) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code lec;
      if (std::filesystem::read_symlink(e.path(), lec).string() == gate) return true;
    }
    return false;
  };
  ASSERT_TRUE(ha_test::wait_for(at_gate, std::chrono::seconds(10))) << next.output();
  std::ofstream(go) << "go\n";
  EXPECT_EQ(exit_status(next.wait(std::chrono::seconds(60))), 1) << next.output();
  EXPECT_NE(next.output().find("run.sh: another ./run.sh full-system runs on " + demo + " (pid " +
                               std::to_string(taker.pid()) + ")"),
            std::string::npos)
      << next.output();
  EXPECT_EQ(::kill(taker.pid(), 0), 0) << "the run taking the folder was ended\n" << next.output();
  EXPECT_EQ(::kill(ended.pid(), 0), 0) << next.output();
}

// Ctrl+C while the source's disk is being made and mounted, during the first
// synchronisation and within each step of the short run (w reading the image back, a's
// test machine on the server, s's switch-over, b): each run stops everything it started
// and removes its mounts and loop devices. The runs go side by side, each on its own
// folder and ports, each interrupted when its line shows.
TEST_F(run_script_full_system, CtrlCAtEachStepLeavesNothingBehind) {
  ASSERT_EQ(::geteuid(), 0u);
  const struct {
    const char* step;
    const char* shown;  // the line that says the step runs
  } cases[] = {
      {"the source's disk", "The source's disk: "},
      {"the first synchronisation", "SR00139 h1: File synchronization"},
      {"w", "w: wrote "},
      {"a", "a: assured-recovery test asked"},
      {"s", "s: switch-over asked"},
      {"b", "---- step b:"},
  };
  struct row_s {
    std::string demo;
    child_s run;
    bool interrupted = false;
  };
  std::vector<row_s> rows;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i + 1), demo = _root + "/demo" + n, out_dir = _root + "/out" + n;
    demos.push_back(demo);
    std::filesystem::create_directories(out_dir);
    rows.push_back({demo, spawn("/bin/bash", {RUN_SH_PATH, "full-system"}, out_dir,
                                env(demo, {"HA_DEMO_ONCE=1", "HA_DEMO_WAIT_S=60"}))});
  }
  const bool all_shown = ha_test::wait_for(
      [&] {
        bool all = true;
        for (size_t i = 0; i < rows.size(); ++i) {
          if (!rows[i].interrupted && rows[i].run.output().find(cases[i].shown) != std::string::npos) {
            rows[i].run.signal(SIGINT);
            rows[i].interrupted = true;
          }
          all = all && rows[i].interrupted;
        }
        return all;
      },
      std::chrono::seconds(400));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].step);
    row_s& row = rows[i];
    if (!row.interrupted) row.run.signal(SIGINT);
    const int status = exit_status(row.run.wait(std::chrono::seconds(120)));
    EXPECT_TRUE(row.interrupted) << all_shown << "\n" << row.run.output();
    // A step that ends at once (b) may have ended the short run before the signal came.
    if (row.run.output().find("run.sh: FAILED: steps that did not hold") == std::string::npos)
      EXPECT_EQ(status, 130) << row.run.output();
    EXPECT_NE(row.run.output().find("Stopped: both engines and vazed;"), std::string::npos) << row.run.output();
    EXPECT_EQ(demo_left_below(row.demo), "") << row.run.output();
  }
}

// The platform choice before anything is made: a name the demonstration does not know, and
// a platform whose stand-in does not take its full-system replica here, each end at once
// with the reason in one line, and leave no folder.
TEST_F(run_script_full_system, APlatformItCannotTakeIsRefusedAtOnceWithItsReason) {
  const struct {
    const char* platform;
    const char* reason;
  } cases[] = {
      {"vmware", "HA_DEMO_PLATFORM=vmware is none of sim, hyperv, esx, vcenter, xen, ec2"},
      {"ESX", "HA_DEMO_PLATFORM=ESX is none of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    const std::string demo = _root + "/refused-" + c.platform;
    const demo_client_s r = run_demo_client(
        _root + "/client-" + c.platform, "HA_BIN='" + demo_bin_dir + "' HA_DEMO_ROOT='" + demo + "' HA_DEMO_PLATFORM='" +
                                             c.platform + "' /bin/bash '" + RUN_SH_PATH + "' full-system");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_LT(r.seconds, 5.0) << r.out;
    EXPECT_NE(r.out.find(std::string("run.sh: ") + c.reason), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_FALSE(std::filesystem::exists(demo));
  }
}
