// The engine-process fixture: readiness over the notify socket, a start that never
// becomes ready, stop and restart on the same root, and the tree comparison.
#include "engine_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fltlib/fltlib.h"
#include "platform/capture_protocol.h"
#include "platform/host_root.h"
#include "remove_tree.h"
#include "scenario_file.h"
#include "wait_for.h"

namespace {

// Gives each test a new directory that serves as the root of the programs it starts. The directory
// belongs to the fixture and not to a process object, so what one run leaves on disk is there for
// the next run, which the restart tests rely on.
class engine_process_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/engine_process_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  // Runs after the test body, when the process objects local to it are already gone. A tree that
  // cannot be removed fails the test.
  void TearDown() override { ASSERT_TRUE(ha_test::remove_tree(root)); }
  // Returned by value, so a test can change single fields before the start. The 30 seconds are
  // only an upper bound for a slow machine; a start that succeeds ends the wait earlier.
  ha_test::launch_s launch(const std::string& mode) {
    ha_test::launch_s s;
    s.program = FAKE_ENGINE_PATH;
    s.args = {mode};
    s.root = root;
    s.ready_timeout = std::chrono::seconds(30);
    return s;
  }
  // Text of the file that holds one pid line per start, oldest first. It is empty when no such
  // file exists.
  std::string starts() const {
    std::ifstream in(root + "/starts");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string root;
};

TEST_F(engine_process_test, ReadyWhenTheProgramSaysSoThenStopsBySigterm) {
  ha_test::process_c p = ha_test::start_engine(launch("ready"));
  ASSERT_TRUE(p.ready()) << p.failure();
  // Each element is one notification as it was sent: the second holds two lines and is not split.
  // The comparison therefore covers order and grouping as well as text.
  EXPECT_EQ(p.notifications(), (std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Listening"}));
  EXPECT_EQ(p.stop(), 0);
  EXPECT_FALSE(p.running());
  EXPECT_NE(p.output().find("fake_engine: stopped"), std::string::npos) << p.output();
}

TEST_F(engine_process_test, AStartThatNeverBecomesReadyFailsWithinTheTimeoutWithTheChildsStderr) {
  ha_test::launch_s s = launch("silent");
  s.ready_timeout = std::chrono::milliseconds(300);
  ha_test::process_c p = ha_test::start_engine(s);
  EXPECT_FALSE(p.ready());
  EXPECT_NE(p.failure().find("was not ready within 300 ms"), std::string::npos) << p.failure();
  EXPECT_NE(p.failure().find("fake_engine: cannot listen"), std::string::npos) << p.failure();
  // Running out of time does not end the child; it runs until kill() below.
  EXPECT_TRUE(p.running());
  p.kill();
  EXPECT_FALSE(p.running());
}

TEST_F(engine_process_test, AProgramThatEndsBeforeItIsReadyFailsAtOnceWithItsStderr) {
  ha_test::launch_s s = launch("fail");
  s.ready_timeout = std::chrono::hours(1);  // the end of the child is the signal, not the clock
  ha_test::process_c p = ha_test::start_engine(s);
  EXPECT_FALSE(p.ready());
  EXPECT_NE(p.failure().find("ended before it was ready"), std::string::npos) << p.failure();
  EXPECT_NE(p.failure().find("fake_engine: the configuration is broken"), std::string::npos) << p.failure();
  // wait() gives the raw wait status, in which exit code 3 is stored as 768, hence WEXITSTATUS.
  // The status can still be fetched after the failed start has already noticed the end.
  EXPECT_EQ(WEXITSTATUS(p.wait()), 3);
}

TEST_F(engine_process_test, RestartRunsTheSameProgramOnTheSameRoot) {
  ha_test::process_c p = ha_test::start_engine(launch("ready"));
  ASSERT_TRUE(p.ready()) << p.failure();
  // Taken before the restart, since pid() names the new process afterwards.
  const pid_t first = p.pid();
  ASSERT_TRUE(p.restart()) << p.failure();
  EXPECT_NE(p.pid(), first);
  EXPECT_EQ(starts(), std::to_string(first) + "\n" + std::to_string(p.pid()) + "\n");
  // A hard kill, then a start on what it left.
  p.kill();
  ASSERT_TRUE(p.restart()) << p.failure();
  const std::string all = starts();
  // One line each for the first start, the restart of a running program and the restart after the
  // kill.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);
  EXPECT_EQ(p.output(), "fake_engine: stopped\n");  // the first run's; the killed one said nothing
}

TEST_F(engine_process_test, VerbsRunWithoutReadiness) {
  // spawn does not wait for readiness, so a program that does its work and exits is no failed
  // start; its exit status is the result.
  ha_test::process_c p = ha_test::spawn(launch("fail"));
  EXPECT_EQ(WEXITSTATUS(p.wait()), 3);
  ha_test::launch_s missing = launch("ready");
  // A program that cannot be started gives an object that is not ready and carries a failure text,
  // so callers need only the one check.
  missing.program = root + "/no_such_program";
  ha_test::process_c q = ha_test::start_engine(missing);
  EXPECT_FALSE(q.ready());
  EXPECT_FALSE(q.failure().empty());
}

// The capture daemon (root and /dev/fuse) says READY=1 once its port is up.
TEST_F(engine_process_test, StartsTheCaptureDaemonOnItsOwnRootAndRestartsIt) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  ASSERT_EQ(::mkdir((root + "/drives").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/drives/C").c_str(), 0755), 0);
  // The path in the file is relative to the root, so drives/C is the directory made just above.
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the daemon starts.
  std::ofstream(root + "/volumes.cfg") << "C: = drives/C\n";
  ha_test::launch_s s = launch("");
  s.program = VAZED_PATH;
  s.args = {"--test-ops"};
  ha_test::process_c p = ha_test::start_engine(s);
  ASSERT_TRUE(p.ready()) << p.failure();
  ASSERT_TRUE(p.restart()) << p.failure();
  EXPECT_EQ(p.stop(), 0) << p.output();
}

// A capture daemon killed with -9 leaves its mount dead below its host root;
// the daemon's process object takes it away when it goes, as at a test's end.
TEST_F(engine_process_test, TheMountOfAKilledCaptureDaemonGoesWithItsProcessObject) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  ASSERT_EQ(::mkdir((root + "/drives").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/drives/C").c_str(), 0755), 0);
  std::ofstream(root + "/volumes.cfg") << "C: = drives/C\nVolume{01234567-89ab-cdef-0123-456789abcdef} = drives/C\n";
  // Reads the mount table anew at each call. The spaces around the path make it match a whole
  // field, so a mount on drives/C2 would not count; the type follows the " - " separator.
  auto mounted = [&] {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
      if (line.find(" " + root + "/drives/C ") != std::string::npos && line.find(" - fuse.vazed ") != std::string::npos)
        return true;
    return false;
  };
  {
    ha_test::launch_s s = launch("");
    s.program = VAZED_PATH;
    s.args = {};
    // Lives only to the end of this block: its destructor has to run before the last check, and
    // before TearDown removes the tree.
    ha_test::process_c p = ha_test::start_engine(s);
    ASSERT_TRUE(p.ready()) << p.failure();
    // The override holds for the whole process, so it is set for this one call only. It is reset
    // before the result is asserted, because a failing ASSERT returns at once and would leave it
    // to later tests.
    plat::set_host_root(root);
    const plat::HRESULT loaded = plat::FilterLoad(plat::capture::filter_name16);
    plat::set_host_root("");
    ASSERT_EQ(loaded, 0) << p.output();
    EXPECT_TRUE(mounted()) << p.output();
    p.kill();
    EXPECT_TRUE(mounted());  // dead, as a crash leaves it
  }
  EXPECT_FALSE(mounted());
}

// Builds two equal trees, a (left) and b (right), each with a subdirectory, two files and a
// symbolic link. A test then changes one side and compares the exact list of differences.
class tree_compare_test : public engine_process_test {
 protected:
  void SetUp() override {
    engine_process_test::SetUp();
    for (const char* side : {"/a", "/b"}) {
      const std::string d = root + side;
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0700), 0);
      put(d + "/sub/f", "content");
      put(d + "/g", "other");
      ASSERT_EQ(::symlink("sub/f", (d + "/l").c_str()), 0);
      // Times are set after the contents, since writing a file renews its time. Without this the
      // sides would differ by the moment they were made.
      set_time(d + "/sub/f", 1000);
      set_time(d + "/g", 1000);
      set_time(d + "/l", 1000);
    }
  }
  // Replaces the contents of an existing file. The stream is closed on return, so a set_time that
  // follows is not undone by a late write.
  static void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // The time is t seconds and 5 nanoseconds. AT_SYMLINK_NOFOLLOW sets the time of a link itself;
  // without it, setting l would change sub/f.
  static void set_time(const std::string& path, time_t t) {
    const timespec ts[2] = {{t, 5}, {t, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::vector<std::string> diff() const { return ha_test::tree_differences(root + "/a", root + "/b"); }
};

TEST_F(tree_compare_test, EqualTreesHaveNoDifference) { EXPECT_EQ(diff(), std::vector<std::string>{}); }

TEST_F(tree_compare_test, FindsEachKindOfDifference) {
  struct case_s {
    const char* name;
    std::function<void(const std::string&)> change;
    std::vector<std::string> expected;
  };
  // Each change gets the path of b and must cause only the listed differences. A size or type
  // difference stands alone: "others" against "other" gives "size g" and no content line. In the
  // owner and group rows -1 keeps the other id, and both are reported as "owner".
  const std::vector<case_s> cases = {
      // Same size, same time: only the digest tells them apart.
      {"content", [](const std::string& b) { put(b + "/sub/f", "CONTENT"); set_time(b + "/sub/f", 1000); },
       {"content sub/f"}},
      {"size", [](const std::string& b) { put(b + "/g", "others"); set_time(b + "/g", 1000); }, {"size g"}},
      {"mode", [](const std::string& b) { ::chmod((b + "/g").c_str(), 0600); }, {"mode g"}},
      {"owner", [](const std::string& b) { ASSERT_EQ(::lchown((b + "/l").c_str(), 4321, -1), 0); }, {"owner l"}},
      {"group", [](const std::string& b) { ASSERT_EQ(::lchown((b + "/sub").c_str(), -1, 4321), 0); }, {"owner sub"}},
      // A second name of g on one side only: g's names differ too.
      {"hard link",
       [](const std::string& b) { ASSERT_EQ(::link((b + "/g").c_str(), (b + "/g2").c_str()), 0); },
       {"links g", "only in right g2"}},
      {"time", [](const std::string& b) { set_time(b + "/g", 1001); }, {"mtime g"}},
      {"link",
       [](const std::string& b) {
         ::unlink((b + "/l").c_str());
         ::symlink("g", (b + "/l").c_str());
         // The new link has a new time; setting it back leaves the target as the only difference.
         set_time(b + "/l", 1000);
       },
       {"link l"}},
      {"type", [](const std::string& b) { ::unlink((b + "/l").c_str()); put(b + "/l", ""); }, {"type l"}},
      {"missing", [](const std::string& b) { ::unlink((b + "/g").c_str()); }, {"only in left g"}},
      {"extra", [](const std::string& b) { put(b + "/sub/new", ""); }, {"only in right sub/new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a new pair of trees. SetUp also gives root a new name, so paths must
    // be built from it afterwards, as the next lines do.
    TearDown();
    SetUp();
    c.change(root + "/b");
    EXPECT_EQ(diff(), c.expected);
  }
  // Times can be left out, and paths below an ignored one.
  set_time(root + "/b/g", 2000);
  // The last row's sub/new is still in b as well; ignoring "sub" hides both it and this change,
  // while g's time is covered by times being off.
  put(root + "/b/sub/f", "changed");
  EXPECT_EQ(ha_test::tree_differences(root + "/a", root + "/b", {.times = false, .ignore = {"sub"}}),
            std::vector<std::string>{});
  // So can owners and hard-link groups.
  TearDown();
  SetUp();
  ASSERT_EQ(::lchown((root + "/b/g").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::link((root + "/a/g").c_str(), (root + "/a/g2").c_str()), 0);
  // On the left g2 is another name of g (5 bytes), on the right of sub/f (7 bytes). With link
  // groups and owners left out, the size of g2 must still be reported.
  ASSERT_EQ(::link((root + "/b/sub/f").c_str(), (root + "/b/g2").c_str()), 0);
  set_time(root + "/b/sub/f", 1000);
  EXPECT_EQ(ha_test::tree_differences(root + "/a", root + "/b", {.owners = false, .links = false}),
            std::vector<std::string>{"size g2"});
}

TEST_F(tree_compare_test, TimesCutToAUnitCompareOnlyWhatItKeeps) {
  // Against 1000 s and 5 ns this differs only below the second. Cut to whole seconds both give
  // 1000; rounding would give 1001 here and a false difference.
  const timespec later[2] = {{1000, 999999999}, {1000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/b/g").c_str(), later, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(diff(), std::vector<std::string>{"mtime g"});
  EXPECT_EQ(ha_test::tree_differences(root + "/a", root + "/b", {.time_unit_ns = 1000000000}),
            std::vector<std::string>{});
  set_time(root + "/b/g", 1001);
  EXPECT_EQ(ha_test::tree_differences(root + "/a", root + "/b", {.time_unit_ns = 1000000000}),
            std::vector<std::string>{"mtime g"});
}

// Directories' times, the roots' too, only when asked for, to the same unit.
TEST_F(tree_compare_test, DirectoryTimesAreComparedWhenAsked) {
  const ha_test::tree_compare_s with_dirs{.dir_times = true};
  // The empty name stands for the tree's own root, reported as ".". SetUp leaves directory times
  // as they fell, so both sides are first made equal.
  for (const char* side : {"/a", "/b"})
    for (const char* d : {"/sub", ""}) set_time(root + side + d, 3000);
  EXPECT_EQ(ha_test::tree_differences(root + "/a", root + "/b", with_dirs), std::vector<std::string>{});
  set_time(root + "/b/sub", 3001);
  set_time(root + "/b", 3002);
  EXPECT_EQ(diff(), std::vector<std::string>{});
  EXPECT_EQ(ha_test::tree_differences(root + "/a", root + "/b", with_dirs),
            (std::vector<std::string>{"mtime .", "mtime sub"}));
  // Turning times off wins over dir_times: the directories still differ here, yet nothing is
  // reported.
  EXPECT_EQ(ha_test::tree_differences(root + "/a", root + "/b", {.times = false, .dir_times = true}),
            std::vector<std::string>{});
  // Within the unit: alike.
  const timespec later[2] = {{3000, 99}, {3000, 99}};
  for (const char* d : {"/b/sub", "/b"}) ASSERT_EQ(::utimensat(AT_FDCWD, (root + d).c_str(), later, 0), 0);
  EXPECT_EQ(ha_test::tree_differences(root + "/a", root + "/b", {.time_unit_ns = 100, .dir_times = true}),
            std::vector<std::string>{});
  EXPECT_EQ(ha_test::tree_differences(root + "/a", root + "/b", with_dirs),
            (std::vector<std::string>{"mtime .", "mtime sub"}));
}

// A listing is the tree as it was listed; the other side is read at each
// comparison, its contents too.
TEST_F(tree_compare_test, AListingIsComparedAsItWasListed) {
  const ha_test::tree_listing_c a(root + "/a");
  EXPECT_EQ(ha_test::tree_differences(a, root + "/b"), std::vector<std::string>{});
  put(root + "/b/sub/f", "CONTENT");
  set_time(root + "/b/sub/f", 1000);
  EXPECT_EQ(ha_test::tree_differences(a, root + "/b"), std::vector<std::string>{"content sub/f"});
  put(root + "/b/sub/f", "content");
  set_time(root + "/b/sub/f", 1000);
  // Made after the listing, so the comparison below must miss this change and the new file. Only a
  // new listing of the left side shows them.
  ASSERT_EQ(::chmod((root + "/a/g").c_str(), 0600), 0);
  put(root + "/a/new", "");
  EXPECT_EQ(ha_test::tree_differences(a, root + "/b"), std::vector<std::string>{});
  EXPECT_EQ(ha_test::tree_differences(ha_test::tree_listing_c(root + "/a"), root + "/b"),
            (std::vector<std::string>{"mode g", "only in left new"}));
}

// An engine's port never lies in the range the kernel hands out to binds to
// port 0 and outgoing connections (one could take it before the engine binds
// it), and no port is handed out twice.
TEST(free_port, PortsAreBelowTheEphemeralRangeAndDistinct) {
  // Both stay 0 if the range cannot be read, and the assertion then fails instead of the port
  // checks running against a meaningless bound.
  unsigned low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  ASSERT_GT(low, 11000u);
  std::vector<uint16_t> ports;
  for (int i = 0; i < 20; ++i) {
    const uint16_t p = ha_test::free_port();
    EXPECT_LT(p, low);
    EXPECT_TRUE(ha_test::port_is_free(p)) << p;
    ports.push_back(p);
  }
  // Sorting puts equal ports side by side, which is all adjacent_find can detect.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
}

TEST(file_sha256, KnownDigest) {
  char tmpl[] = "/tmp/sha_test_XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // The length of 3 leaves out the literal's terminating zero, which would change the digest.
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  EXPECT_EQ(ha_test::file_sha256(tmpl), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ::unlink(tmpl);
}

TEST(wait_for, GivesUpAtTheDeadline) {
  int calls = 0;
  // The condition can never hold, so only the deadline ends this wait. At least two calls show
  // that it is polled and not tested just once.
  EXPECT_FALSE(ha_test::wait_for([&] { return ++calls < 0; }, std::chrono::milliseconds(20)));
  EXPECT_GE(calls, 2);
  // The count goes on from the first wait, so the condition becomes true after a few more calls at
  // most.
  EXPECT_TRUE(ha_test::wait_for([&] { return ++calls > 5; }));
}

TEST(scenario_file, BuildsTheHeaderTheHostsAndLeavesEmptyItemsOut) {
  using namespace ha_test;
  // The empty product and version must yield no item at all, not items with empty values. The
  // extra "<x/>" belongs after the header items and before the tree; host number 1 becomes h1 with
  // 10.0.0.1.
  const std::string text = scenario_file({.id = 12, .name = "S", .product = "", .version = ""}, "<x/>",
                                         repl_node(1, root_dir("C:/data")));
  EXPECT_EQ(text,
            "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
            "<data label=\"Application\" val=\"FileServer\" type=\"Application\"/>"
            "<data label=\"AssuredRecovery\" val=\"False\" type=\"Bool\"/>"
            "<data label=\"ConfigMode\" val=\"Regular\" type=\"ConfigMode\"/>"
            "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/>"
            "<data label=\"ScenarioName\" val=\"S\" type=\"String\"/>"
            "<data label=\"Signature\" val=\"0\" type=\"Number\"/><x/>"
            "<title label=\"ReplicationTree\"><object label=\"ReplNode\" id=\"5000\">"
            "<object label=\"CommonHostProps\" id=\"100\"><data label=\"Host\" val=\"h1\" type=\"String\"/>"
            "<data label=\"IP\" val=\"10.0.0.1\" type=\"IPAddr\"/><data label=\"Index\" val=\"1\" type=\"Number\"/>"
            "<object label=\"RootDir\" id=\"3010\"><data label=\"Path\" val=\"C:/data\" type=\"FullPath\"/>"
            "<data label=\"ID\" val=\"7\" type=\"Number\"/></object></object></object></title></object>");
}

}  // namespace
