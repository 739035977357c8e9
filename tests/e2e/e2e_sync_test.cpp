// Two engine processes: the user runs the master and asks for a file-level
// synchronisation ("Synchronize" "Type" 0); the replica's empty root ends
// equal to the master's tree, and a resynchronisation after changes on both
// sides makes it equal again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <tuple>
#include <string>
#include <vector>

#include "counting_proxy.h"
#include "platform/named_streams.h"
#include "authentication/security_descriptor.h"
#include "authentication/sid.h"
#include "platform/shares.h"
#include "report_text.h"
#include "e2e_engines.h"
#include "utl/file_mode.h"
#include "utl/stream.h"
#include "wait_for.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_sync);
HA_TEST_OWN_PROCESS(e2e_sync_kill);

using namespace engine_test;
using ha_test::wait_for;
namespace fs = std::filesystem;

namespace {

// What a tree entry must keep across the copy.
struct entry_s {
  char kind = 'f';  // 'f' file, 'd' directory
  std::string content;
  mode_t mode = 0;
  time_t mtime = 0;
  bool operator==(const entry_s&) const = default;
};

std::string describe(const std::map<std::string, entry_s>& tree) {
  std::string s;
  for (const auto& [path, e] : tree)
    s += path + " " + e.kind + " size=" + std::to_string(e.content.size()) + " mode=" + std::to_string(e.mode) +
         " mtime=" + std::to_string(e.mtime) + "\n";
  return s;
}

std::map<std::string, entry_s> tree_of(const std::string& root) {
  std::map<std::string, entry_s> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    entry_s e;
    e.kind = S_ISDIR(st.st_mode) ? 'd' : 'f';
    e.mode = st.st_mode & 07777;
    if (!S_ISDIR(st.st_mode)) {
      e.content = read_text(it->path().string());
      e.mtime = st.st_mtime;  // a directory's time moves with its entries
    }
    out[fs::relative(it->path(), root).string()] = e;
  }
  return out;
}

ino_t inode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file of size bytes whose only data is a block at its end, marked sparse:
// it travels as its data ranges and holes.
void write_sparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  const std::string tail(4096, 's');
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - 4096), static_cast<ssize_t>(tail.size()));
  const uint32_t sparse = zk_attr_sparse_file;
  ASSERT_EQ(::fsetxattr(fd, "user.zk.attributes", &sparse, sizeof sparse, 0), 0);
  ::close(fd);
}

bool has_hole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st{};
  ::fstat(fd, &st);
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  ::close(fd);
  return hole >= 0 && hole < st.st_size;
}

// Where the file's first data lies (-1: unreadable).
off_t first_data(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const off_t at = ::lseek(fd, 0, SEEK_DATA);
  ::close(fd);
  return at;
}

// The synchronisation states an engine went through, in order, as its trace
// keeps them; repeats of one state count once.
std::vector<int> states_in(const std::string& trace_text, int host) {
  std::vector<int> out;
  const std::regex line("Synchronization state of scenario 12 on host " + std::to_string(host) + ": -?\\d+ -> (-?\\d+)");
  for (auto it = std::sregex_iterator(trace_text.begin(), trace_text.end(), line); it != std::sregex_iterator(); ++it) {
    const int state = std::stoi((*it)[1]);
    if (state < 2 || state > 5) continue;  // start, none and stopped frame a run
    if (out.empty() || out.back() != state) out.push_back(state);
  }
  return out;
}

// A synchronisation or verification report the master kept, as the trace names it.
struct report_s {
  std::string path;
  int kind = 0;
  int host = 0;
  std::string host_name;
  std::multimap<std::string, std::string> items;  // file name (last component) -> event
  std::map<std::string, std::string> summary;
  int64_t item_bytes = 0;
};

// The reports an engine filed for notification, in the order filed, read from
// the copies its save policy made (waiting for each: the report worker saves them).
std::vector<report_s> reports_of(const std::string& root) {
  std::vector<ha_test::filed_report_s> filed;
  const std::string trace_path = root + "/log/haengine_doubles.log";
  EXPECT_TRUE(wait_for([&] {
    filed = ha_test::filed_reports(root, read_text(trace_path));
    for (const auto& f : filed)
      if (f.saved.empty()) return false;
    return true;
  })) << ha_test::filed_reports(root, read_text(trace_path)).size() << " filed, not all saved";
  std::vector<report_s> out;
  for (const ha_test::filed_report_s& f : filed) {
    if (f.saved.empty()) continue;
    report_s rep;
    rep.path = f.saved;
    rep.kind = f.kind;
    rep.host = static_cast<int>(f.host_index);
    rep.host_name = f.host_name;
    const std::string text = read_text(rep.path);
    for (const ha_test::report_item_s& i : ha_test::report_items(text)) {
      rep.items.emplace(fs::path(i.path).filename().string(), i.event);
      if (i.bytes > 0) rep.item_bytes += i.bytes;
    }
    rep.summary = ha_test::report_summary(text);
    out.push_back(rep);
  }
  return out;
}

std::string describe(const report_s& rep) {
  std::string s = rep.path + " kind " + std::to_string(rep.kind) + "\n";
  for (const auto& [name, event] : rep.items) s += "  " + event + " " + name + "\n";
  for (const auto& [k, v] : rep.summary) s += "  " + k + "=" + v;
  return s + "\n";
}

// The items of a report that are not about directories (their times move with their entries).
std::multimap<std::string, std::string> file_items(const report_s& rep) {
  std::multimap<std::string, std::string> out;
  for (const auto& [name, event] : rep.items)
    if (name.rfind("d", 0) != 0 || name.find('.') != std::string::npos) out.emplace(name, event);
  return out;
}

void set_mtime(const std::string& path, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class e2e_sync : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    seed(m, master_port);
    seed(r, replica_port);
    write_scenario(m, master_port, replica_port);
  }
  // Runs the scenario and waits until the replica runs.
  void run() { run_pair({"HA_DOUBLES_REAL_SYNC=1"}); }
  // One file-level synchronisation (or verification); waits for the master's n-th "SR00193".
  void synchronize(size_t n, bool md5 = false, bool is_sync = true) {
    const std::string answer =
        send(m, master_port, "Synchronize",
             {"Type=0", is_sync ? "IsSync=True" : "IsSync=False", md5 ? "MD5=True" : "MD5=False"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
    ASSERT_TRUE(wait_for([&] { return count_of(trace(m), "SR00193") >= n; }))
        << trace(m) << "\n----- replica\n" << trace(r);
  }
  // The scenario again, with more of host 1's properties (a report) and the
  // replica's own ("SpecificReplicaProps"); the replica saves the reports filed on it.
  void rewrite_scenario(const std::string& master_props, const std::string& replica_props,
                        const std::string& body = "", const std::string& replica_root = "C:/copy") {
    using ha_test::local_node;
    const std::string replica_node =
        local_node(2, replica_port, replica_root, report_store_props,
                   "<object label=\"SpecificReplicaProps\" id=\"150\">" + replica_props + "</object>");
    engine_tree_c::write_scenario(m, master_port, local_node(1, master_port, "C:/data", master_props, replica_node),
                                  body);
  }
  void expect_equal_trees() {
    const auto want = tree_of(data), got = tree_of(copy);
    EXPECT_EQ(got, want) << "master:\n" << describe(want) << "replica:\n" << describe(got);
  }
};

}  // namespace

TEST_F(e2e_sync, AFileLevelSynchronisationCopiesTheTreeAndAResyncMendsIt) {
  // Files, an empty one, nested directories, a hard-link pair, a file with holes,
  // a read-only one, names with line ends and a tab, one that is not UTF-8, and
  // names with a backslash and a colon.
  for (int i = 0; i < 20; ++i) write_at(data + "/f" + std::to_string(i) + ".txt", std::string(100 + i * 997, 'a' + i % 26));
  write_at(data + "/empty", "");
  write_at(data + "/line\nend", "a newline in the name");
  write_at(data + "/latin\xe9", "not UTF-8");
  write_at(data + "/a/cr\r\nlf\tand tab", "a return, a newline and a tab");
  write_at(data + "/a\\b.txt", "a backslash in the name");
  write_at(data + "/12:30.log", "a colon in the name");
  write_at(data + "/x:y/in\\side:too", "both, in a directory with a colon");
  write_at(data + "/a/b/c/deep.txt", "deep");
  write_at(data + "/a/b/side.txt", std::string(70000, 'x'));
  write_at(data + "/links/one", "linked");
  ASSERT_EQ(::link((data + "/links/one").c_str(), (data + "/links/two").c_str()), 0);
  write_sparse(data + "/sparse.bin", 8 << 20);
  ASSERT_TRUE(has_hole(data + "/sparse.bin")) << "the test's file system keeps no holes";
  write_at(data + "/readonly.txt", "read only");
  ASSERT_EQ(::chmod((data + "/readonly.txt").c_str(), 0444), 0);

  run();
  if (HasFatalFailure()) return;
  synchronize(1);
  if (HasFatalFailure()) return;
  expect_equal_trees();
  EXPECT_TRUE(has_hole(copy + "/sparse.bin"));
  EXPECT_EQ(first_data(copy + "/sparse.bin"), first_data(data + "/sparse.bin"));
  EXPECT_NE(inode_of(copy + "/links/one"), 0u);
  EXPECT_EQ(inode_of(copy + "/links/one"), inode_of(copy + "/links/two"));

  // Changes on both sides, then a resynchronisation.
  write_at(data + "/f1.txt", "changed one");
  write_at(data + "/a/b/c/deep.txt", "deeper");
  ASSERT_EQ(::unlink((data + "/f2.txt").c_str()), 0);
  ASSERT_EQ(::unlink((data + "/a/b/side.txt").c_str()), 0);
  write_at(copy + "/replica_only.txt", "not on the master");
  write_at(copy + "/a/extra/more.txt", "nor this");
  write_at(data + "/12:30.log", "the colon's file changed");
  ASSERT_EQ(::unlink((data + "/a\\b.txt").c_str()), 0);
  write_at(copy + "/only:here\\too", "nor this");
  synchronize(2);
  if (HasFatalFailure()) return;
  expect_equal_trees();
  // Directories too: each has its master's time, set after what the run removed from it.
  EXPECT_EQ(ha_test::tree_differences(data, copy, {.time_unit_ns = replica_time_unit_ns, .dir_times = true}),
            std::vector<std::string>{});
  EXPECT_EQ(ha_test::error_notices(trace(m)), std::vector<std::string>{}) << trace(m);

  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// A copied tree of nested directories whose times on the master are old: the
// replica made each directory before its entries, yet every one, the root's
// too, ends with its master's time, as rsync -a leaves them; a resynchronisation
// after only directory times moved, on either side, brings them back.
TEST_F(e2e_sync, ACopiedTreeKeepsTheMastersDirectoryTimes) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) {
      const std::string d = "/d" + std::to_string(i) + "/e" + std::to_string(j);
      // Small files (one job's data), a large one (a file of its own), an empty directory.
      for (int k = 0; k < 3; ++k) write_at(data + d + "/f" + std::to_string(k), std::string(100 + k, 'a' + i));
      if (j == 0) write_at(data + d + "/large.bin", std::string(200000, 'L'));
      plat::make_dirs(data + d + "/empty/inner");
      for (const char* below : {"/empty/inner", "/empty", ""}) dirs.push_back(d + below);
    }
  for (int i = 0; i < 4; ++i) dirs.push_back("/d" + std::to_string(i));
  dirs.push_back("");
  // Deepest first, each after its entries.
  time_t when = 1400000000;
  for (const std::string& d : dirs) {
    const struct timespec t[2] = {{when, 0}, {when, 123456700 + when % 97}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (data + d).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << d;
    when += 3600;
  }
  const ha_test::tree_compare_s synchronised{.time_unit_ns = replica_time_unit_ns, .dir_times = true};
  run();
  if (HasFatalFailure()) return;
  synchronize(1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ha_test::tree_differences(data, copy, synchronised), std::vector<std::string>{})
      << trace(m) << "\n----- replica\n" << trace(r);

  set_mtime(data + "/d1", 1500000000);
  set_mtime(copy + "/d2/e1/empty", 1500000001);
  set_mtime(copy, 1500000002);
  synchronize(2);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ha_test::tree_differences(data, copy, synchronised), std::vector<std::string>{})
      << trace(m) << "\n----- replica\n" << trace(r);
  EXPECT_EQ(ha_test::error_notices(trace(m)), std::vector<std::string>{}) << trace(m);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

TEST_F(e2e_sync, StatesFollowEachSideAndAResyncSendsOnlyWhatChanged) {
  rewrite_scenario(report_props, "");
  // A hundred files in four directories: one touched file is 1 %.
  auto name = [&](int i) { return "/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt"; };
  int64_t total = 0;
  for (int i = 0; i < 100; ++i) {
    write_at(data + name(i), std::string(2000 + i * 10, 'a' + i % 26));
    total += 2000 + i * 10;
  }
  run();
  if (HasFatalFailure()) return;
  synchronize(1);
  if (HasFatalFailure()) return;
  expect_equal_trees();
  // The replica goes with its parent, has finished with it, then all are done;
  // the master goes with its kids, then all are done.
  EXPECT_TRUE(wait_for([&] { return states_in(trace(r), 2) == std::vector<int>{2, 3, 5}; }))
      << ::testing::PrintToString(states_in(trace(r), 2));
  EXPECT_EQ(states_in(trace(m), 1), (std::vector<int>{4, 5}));
  // The replica writes the synchronisation reports.
  auto reports = reports_of(r);
  ASSERT_EQ(reports.size(), 1u) << trace(r);
  EXPECT_EQ(reports[0].kind, 2);
  EXPECT_EQ(reports[0].summary["bytes_changed"], std::to_string(total)) << describe(reports[0]);

  // 1 % of the times touched, a few contents changed, some files gone on the
  // master and some added on the replica: only those travel.
  const time_t old_time = 1500000000;
  set_mtime(data + name(7), old_time);
  write_at(data + name(10), "changed ten");
  write_at(data + name(21), std::string(5000, 'z'));
  ASSERT_EQ(::unlink((data + name(30)).c_str()), 0);
  ASSERT_EQ(::unlink((data + name(31)).c_str()), 0);
  write_at(copy + "/d0/extra1.txt", "only here");
  write_at(copy + "/d3/extra2.txt", "only here too");
  synchronize(2);
  if (HasFatalFailure()) return;
  expect_equal_trees();
  reports = reports_of(r);
  ASSERT_EQ(reports.size(), 2u) << trace(r);
  const std::multimap<std::string, std::string> want = {
      {"f7.txt", "File modified"},    {"f10.txt", "File modified"},   {"f21.txt", "File modified"},
      {"f30.txt", "File removed"},    {"f31.txt", "File removed"},    {"extra1.txt", "File removed"},
      {"extra2.txt", "File removed"}};
  EXPECT_EQ(file_items(reports[1]), want) << describe(reports[1]);
  EXPECT_EQ(reports[1].summary["bytes_changed"], std::to_string((2000 + 7 * 10) + 11 + 5000)) << describe(reports[1]);

  // With content digests a touched file travels as its attributes only.
  set_mtime(data + name(8), old_time);
  synchronize(3, true);
  if (HasFatalFailure()) return;
  expect_equal_trees();
  reports = reports_of(r);
  ASSERT_EQ(reports.size(), 3u) << trace(r);
  EXPECT_EQ(file_items(reports[2]), (std::multimap<std::string, std::string>{{"f8.txt", "Attributes changed"}}))
      << describe(reports[2]);
  EXPECT_EQ(reports[2].summary["bytes_changed"], "0") << describe(reports[2]);
  EXPECT_EQ(states_in(trace(m), 1), (std::vector<int>{4, 5, 4, 5, 4, 5}));
  EXPECT_EQ(ha_test::error_notices(trace(m)), std::vector<std::string>{}) << trace(m);

  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

TEST_F(e2e_sync, ReplicaOnlyFilesStayWhenTheReplicaKeepsFilesDuringSynchronisation) {
  rewrite_scenario("", "<data label=\"KeepFilesDuringSynchron\" val=\"True\" type=\"Bool\"/>");
  write_at(data + "/a.txt", "a");
  write_at(data + "/sub/b.txt", "b");
  write_at(copy + "/only_here.txt", "replica");
  write_at(copy + "/sub/only_here_too.txt", "replica too");
  run();
  if (HasFatalFailure()) return;
  synchronize(1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(read_text(copy + "/a.txt"), "a");
  EXPECT_EQ(read_text(copy + "/sub/b.txt"), "b");
  EXPECT_EQ(read_text(copy + "/only_here.txt"), "replica");
  EXPECT_EQ(read_text(copy + "/sub/only_here_too.txt"), "replica too");
  // A file the master deletes stays too.
  ASSERT_EQ(::unlink((data + "/a.txt").c_str()), 0);
  synchronize(2);
  if (HasFatalFailure()) return;
  EXPECT_EQ(read_text(copy + "/a.txt"), "a");
  EXPECT_EQ(read_text(copy + "/only_here.txt"), "replica");
  EXPECT_EQ(ha_test::error_notices(trace(m)), std::vector<std::string>{}) << trace(m);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

TEST_F(e2e_sync, AVerificationChangesNothingAndReportsEveryDifferenceWithTheHost) {
  rewrite_scenario(report_props, "");
  for (int i = 0; i < 6; ++i) write_at(data + "/f" + std::to_string(i) + ".txt", std::string(100 + i, 'v'));
  write_at(data + "/sub/inner.txt", "inner");
  run();
  if (HasFatalFailure()) return;
  synchronize(1);
  if (HasFatalFailure()) return;
  expect_equal_trees();

  write_at(data + "/f1.txt", "another content");
  ASSERT_EQ(::unlink((data + "/f2.txt").c_str()), 0);
  write_at(data + "/sub/new.txt", "new on the master");
  write_at(copy + "/replica_only.txt", "only on the replica");
  ASSERT_EQ(::chmod((data + "/f3.txt").c_str(), 0444), 0);  // read-only
  const auto before = tree_of(copy);
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=False", "MD5=True"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
  std::vector<report_s> reports;
  ASSERT_TRUE(wait_for(
      [&] {
        reports = reports_of(m);
        return !reports.empty();
      }))
      << trace(m) << "\n----- replica\n" << trace(r);
  ASSERT_EQ(reports.size(), 1u);
  report_s& rep = reports[0];
  EXPECT_EQ(rep.kind, 3);
  EXPECT_EQ(rep.host, 2);
  EXPECT_EQ(rep.host_name, "h2");
  const std::multimap<std::string, std::string> want = {{"f1.txt", "File modified"},
                                                        {"f2.txt", "File removed"},
                                                        {"new.txt", "File created"},
                                                        {"replica_only.txt", "File removed"},
                                                        {"f3.txt", "Attributes changed"}};
  EXPECT_EQ(file_items(rep), want) << describe(rep);
  EXPECT_EQ(rep.summary["was_changed"], "true") << describe(rep);
  // Nothing moved on the replica.
  const auto after = tree_of(copy);
  EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

namespace {

// Files the replica's engine may leave behind after a kill: none may stay.
std::vector<std::string> temporary_files(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().find(".zktmp") != std::string::npos) out.push_back(it->path().string());
  return out;
}

}  // namespace

// A tree that takes a while to send, and a folder beside the replica's root
// that no synchronisation may touch.
class e2e_sync_kill : public e2e_sync {
 protected:
  void SetUp() override {
    e2e_sync::SetUp();
    if (HasFatalFailure()) return;
    // The master reaches the replica through a relay that can hold the data:
    // the kill then falls inside the run whatever the build's speed.
    proxy = std::make_unique<ha_test::counting_proxy_c>(replica_port);
    ASSERT_TRUE(proxy->start());
    write_scenario(m, master_port, proxy->port());
    write_tree();
    outside = r + "/drives/C/other";
    write_at(outside + "/keep.txt", "beside the root");
    write_at(r + "/drives/C/copy.txt", "a sibling of the root with its name as a prefix");
    outside_before = tree_of(r + "/drives/C/other");
  }
  // Whole files, each sent on its own.
  virtual void write_tree() {
    for (int i = 0; i < files; ++i)
      write_at(data + "/d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".bin",
               std::string(128 * 1024 + i, static_cast<char>('A' + i % 50)));
  }
  size_t files_in(const std::string& root) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) ++n;
    return n;
  }
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    if (proxy) proxy->stop();
    e2e_sync::TearDown();
  }
  // Starts a synchronisation whose data the relay holds after 4 MiB, and
  // waits until they went.
  void start_held_sync() {
    const uint64_t hold = proxy->to_target() + (4u << 20);
    proxy->hold_after(hold);
    const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
    ASSERT_TRUE(wait_for([&] { return proxy->to_target() >= hold; }))
        << trace(m) << "\n----- replica\n" << trace(r);
  }
  // Equal by digests (times and modes too), nothing temporary left, nothing outside touched.
  void expect_mended() {
    std::vector<std::string> differences;
    const bool equal = wait_for(
        [&] {
          differences = ha_test::tree_differences(data, copy, {.time_unit_ns = replica_time_unit_ns});
          return differences.empty();
        });
    EXPECT_TRUE(equal) << ::testing::PrintToString(differences) << "\n" << trace(m) << "\n----- replica\n" << trace(r);
    EXPECT_EQ(temporary_files(r), std::vector<std::string>{});
    EXPECT_EQ(tree_of(outside), outside_before);
    EXPECT_EQ(read_text(r + "/drives/C/copy.txt"), "a sibling of the root with its name as a prefix");
  }

  int files = 400;
  std::string outside;
  std::map<std::string, entry_s> outside_before;
  std::unique_ptr<ha_test::counting_proxy_c> proxy;
};

// Small files only: they travel in aggregate jobs, whose data the replica
// holds in memory until it applies them.
class e2e_sync_kill_small : public e2e_sync_kill {
 protected:
  void write_tree() override {
    files = 6000;
    for (int i = 0; i < files; ++i)
      write_at(data + "/s" + std::to_string(i % 12) + "/f" + std::to_string(i) + ".txt",
               std::string(700 + i % 1000, static_cast<char>('a' + i % 26)));
  }
};

TEST_F(e2e_sync_kill, AReplicaKilledWhileFilesAreSentEndsEqualAfterARestart) {
  run();
  if (HasFatalFailure()) return;
  start_held_sync();
  if (HasFatalFailure()) return;
  replica.kill();
  proxy->hold_after(~uint64_t(0));
  ASSERT_LT(files_in(copy), 400u) << "the synchronisation ended before the kill";
  ASSERT_TRUE(replica.restart()) << replica.failure();
  expect_mended();
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// Killed with acknowledged jobs whose data only its memory held, the replica
// never reported the root synchronised: the run after the restart mends it.
TEST_F(e2e_sync_kill_small, AReplicaKilledWithJobDataInMemoryEndsEqualAfterARestart) {
  run();
  if (HasFatalFailure()) return;
  start_held_sync();
  if (HasFatalFailure()) return;
  replica.kill();
  proxy->hold_after(~uint64_t(0));
  ASSERT_LT(files_in(copy), size_t(files)) << "the synchronisation ended before the kill";
  EXPECT_EQ(trace(r).find("IR00119"), std::string::npos) << "the killed replica reported its root synchronised";
  ASSERT_TRUE(replica.restart()) << replica.failure();
  expect_mended();
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

TEST_F(e2e_sync_kill, AMasterKilledMidRunRunsAgainByItselfAndEndsEqual) {
  run();
  if (HasFatalFailure()) return;
  start_held_sync();
  if (HasFatalFailure()) return;
  master.kill();
  proxy->hold_after(~uint64_t(0));
  ASSERT_LT(files_in(copy), 400u) << "the synchronisation ended before the kill";
  // The master's list keeps the scenario running with AutoRun: the restart runs it again.
  ASSERT_NE(read_text(config_dir(m, master_port) + "/cfg_list.xml").find("AutoRun=\"True\""), std::string::npos)
      << read_text(config_dir(m, master_port) + "/cfg_list.xml");
  ASSERT_TRUE(master.restart()) << master.failure();
  expect_mended();
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

namespace {

// Runs f with the host root of another engine (its streams and shares stand-ins).
template <typename F>
auto as_host(const std::string& root, const std::string& back, F f) {
  plat::set_host_root(root);
  auto result = f();
  plat::set_host_root(back);
  return result;
}

uint32_t zk_attributes_of(const std::string& path) {
  uint32_t value = 0;
  return ::lgetxattr(path.c_str(), "user.zk.attributes", &value, sizeof value) == sizeof value ? value : 0;
}

}  // namespace

TEST_F(e2e_sync, LinksStreamsAttributesAndSharesReachAReplicaRootedAtADrive) {
  rewrite_scenario("", "", ha_test::xml_data("BuildShares", "True", "Bool"), "E:/");
  copy = r + "/drives/E";
  plat::make_dirs(copy);
  write_text(r + "/volumes.cfg", "C: = drives/C\nE: = drives/E\n");
  write_at(data + "/f0.txt", "target");
  write_at(data + "/docs/readme.txt", "shared");
  ASSERT_EQ(::symlink("../f0.txt", (data + "/docs/inside").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/outside/target", (data + "/outside").c_str()), 0);
  write_at(data + "/readonly.txt", "read only");
  ASSERT_EQ(::chmod((data + "/readonly.txt").c_str(), 0444), 0);
  write_at(data + "/hidden.txt", "hidden");
  const uint32_t hidden = zk_attr_hidden;
  ASSERT_EQ(::setxattr((data + "/hidden.txt").c_str(), "user.zk.attributes", &hidden, sizeof hidden, 0), 0);
  // Named streams of a file and of a directory.
  write_at(data + "/streamed.txt", "main data");
  write_at(data + "/12:30.txt", "a colon in the owner's name");
  plat::make_dirs(data + "/sdir");
  // Streams below the aggregation size travel in a job's data, the large one as a file of its own.
  const std::string large(200000, 'L');
  for (const auto& [file, stream, text] : {std::tuple{data + "/streamed.txt", "s1", std::string("file stream")},
                                          std::tuple{data + "/sdir", "ds", std::string("directory stream")},
                                          std::tuple{data + "/streamed.txt", "big", large},
                                          std::tuple{data + "/sdir", "bigdir", large},
                                          std::tuple{data + "/12:30.txt", "s2", std::string("its stream")}}) {
    std::string path;
    // clang 14 cannot capture a structured binding: named references instead.
    ASSERT_TRUE(as_host(m, _root, [&, &file = file, &stream = stream] {
      return plat::named_stream_path(file, stream, true, &path);
    }));
    write_text(path, text);
  }
  // Shares: one at the root, one below it, one outside every root on each side,
  // and one on the replica whose name differs from the master's in case only.
  auto add_share = [&](const std::string& host, const std::string& name, const std::string& path) {
    return as_host(host, _root, [&] { return plat::share_add({.name = name, .path = path}); });
  };
  ASSERT_EQ(add_share(m, "top", "C:/data"), 0u);
  // The share of a folder below the root with its remark, limit and DACL.
  sid_c everyone;
  everyone.set_values_by_Everyone();
  security_descriptor_c dacl;
  ASSERT_TRUE(dacl.add_sid_to_dacl(&everyone, 0x1301BF));
  utl_stream_c dacl_text;
  dacl.save_to_ascii(dacl_text);
  const plat::share_s docs{.name = "docs", .path = "C:/data/docs", .remark = "Team docs", .max_users = 7,
                           .descriptor = dacl_text.c_str(), .flags = 0x800};
  ASSERT_EQ(as_host(m, _root, [&] { return plat::share_add(docs); }), 0u);
  ASSERT_EQ(add_share(m, "elsewhere", "C:/other"), 0u);
  ASSERT_EQ(add_share(r, "DOCS", "E:/old"), 0u);
  ASSERT_EQ(add_share(r, "spare", "C:/spare"), 0u);

  run();
  if (HasFatalFailure()) return;
  synchronize(1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ha_test::tree_differences(data, copy, {.time_unit_ns = replica_time_unit_ns}), std::vector<std::string>{})
      << trace(m) << "\n----- replica\n" << trace(r);
  char target[256] = {};
  EXPECT_GT(::readlink((copy + "/outside").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/nonexistent/outside/target");
  EXPECT_EQ(zk_attributes_of(copy + "/hidden.txt") & zk_attr_hidden, zk_attr_hidden);
  for (const auto& [file, stream, text] : {std::tuple{copy + "/streamed.txt", "s1", std::string("file stream")},
                                          std::tuple{copy + "/sdir", "ds", std::string("directory stream")},
                                          std::tuple{copy + "/streamed.txt", "big", large},
                                          std::tuple{copy + "/sdir", "bigdir", large},
                                          std::tuple{copy + "/12:30.txt", "s2", std::string("its stream")}}) {
    std::string path;
    EXPECT_TRUE(as_host(r, _root, [&, &file = file, &stream = stream] {
      return plat::named_stream_path(file, stream, false, &path);
    })) << file;
    EXPECT_EQ(read_text(path), text) << file;
  }
  std::vector<std::string> names;
  ASSERT_EQ(as_host(r, _root, [&] { return plat::share_enum(&names); }), 0u);
  std::map<std::string, std::string> shares;
  for (const std::string& name : names) {
    plat::share_s s;
    ASSERT_EQ(as_host(r, _root, [&] { return plat::share_get(name, &s); }), 0u);
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    shares[key] = s.path;
  }
  const std::map<std::string, std::string> want = {{"top", "E:/"}, {"docs", "E:/docs"}, {"spare", "C:/spare"}};
  EXPECT_EQ(shares, want);
  plat::share_s got;
  ASSERT_EQ(as_host(r, _root, [&] { return plat::share_get("docs", &got); }), 0u);
  EXPECT_EQ(got.remark, docs.remark);
  EXPECT_EQ(got.max_users, docs.max_users);
  EXPECT_EQ(got.flags, docs.flags);
  EXPECT_EQ(got.descriptor, docs.descriptor);
  EXPECT_EQ(ha_test::error_notices(trace(m)), std::vector<std::string>{}) << trace(m);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// What the system owns under a root (the page and hibernation files, "System
// Volume Information") never reaches the replica; a file of the same name
// deeper in the tree does.
TEST_F(e2e_sync, TheSystemsOwnFilesUnderTheRootStayOnTheMaster) {
  write_at(data + "/pagefile.sys", std::string(5000, 'p'));
  write_at(data + "/hiberfil.sys", "hibernated");
  write_at(data + "/System Volume Information/tracking.log", "tracked");
  write_at(data + "/keep/pagefile.sys", "an ordinary file of that name");
  write_at(data + "/keep/System Volume Information", "and another");
  write_at(data + "/plain.txt", "plain");
  run();
  if (HasFatalFailure()) return;
  synchronize(1);
  if (HasFatalFailure()) return;
  auto want = tree_of(data);
  for (const char* special : {"pagefile.sys", "hiberfil.sys", "System Volume Information",
                              "System Volume Information/tracking.log"})
    ASSERT_EQ(want.erase(special), 1u) << special << "\n" << describe(want);
  const auto got = tree_of(copy);
  EXPECT_EQ(got, want) << "master:\n" << describe(tree_of(data)) << "replica:\n" << describe(got);
  EXPECT_EQ(ha_test::error_notices(trace(m)), std::vector<std::string>{}) << trace(m);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
