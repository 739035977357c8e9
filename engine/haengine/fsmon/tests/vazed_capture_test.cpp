#include <fcntl.h>
#include <grp.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <thread>
#include <utility>

#include "run_program.h"
#include "utl/file_mode.h"
#include "vazed_fixture.h"
#include "wait_for.h"

namespace {

std::string types(const std::vector<vazed_fixture::record_s>& rs) {
  std::string s;
  for (const auto& r : rs) s += std::to_string(r.type) + ":" + r.name + (r.second.empty() ? "" : ">" + r.second) + " ";
  return s;
}

// A child that makes change beneath the directory's descriptor (its fd 3,
// nothing else open), so that what it names is looked up from there; it
// exits 0 when the change succeeded. -1 when the directory cannot be opened.
pid_t change_beneath(const std::string& dir_path, const std::function<int(int)>& change) {
  const int dir = ::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::dup2(dir, 3) != 3) _exit(2);
    ::syscall(SYS_close_range, 4, ~0U, 0);
    _exit(change(3) == 0 ? 0 : 1);
  }
  ::close(dir);
  return child;
}

}  // namespace

class vazed_capture_test : public vazed_fixture {
 protected:
  // With scenario 4's capture frozen through freezer, a child making change
  // beneath data/d, once it waits on the daemon (the freeze holds it there).
  void start_held_change(fs_drv_connection& freezer, const std::function<int(int)>& change, pid_t* child) {
    ASSERT_TRUE(freezer.connect());
    ASSERT_TRUE(kernel_change_scen_state(&freezer, 4, 9, vaze_state_freeze, true));
    *child = change_beneath(file("data/d"), change);
    ASSERT_GT(*child, 0);
    ASSERT_TRUE(ha_test::wait_for([&] { return waits_on_daemon(*child); })) << log_text();
  }
};

TEST_F(vazed_capture_test, load_attaches_once_and_unload_detaches) {
  EXPECT_EQ(plat::FilterLoad(plat::capture::filter_name16), 0);
  uint32_t instances = 0;
  EXPECT_EQ(plat::FilterGetInstanceCount(plat::capture::filter_name16, &instances), 0);
  EXPECT_GE(instances, 1u);
  EXPECT_TRUE(mounted());
  EXPECT_EQ(plat::FilterLoad(plat::capture::filter_name16), static_cast<int32_t>(0x80070420));
  EXPECT_TRUE(conn.connect());
  EXPECT_EQ(plat::FilterUnload(plat::capture::filter_name16), 0);
  EXPECT_FALSE(mounted());
  EXPECT_EQ(plat::FilterGetInstanceCount(plat::capture::filter_name16, &instances), 0);
  EXPECT_EQ(instances, 0u);
  // The port went with the filter.
  fs_drv_connection late(vaze_port_name);
  EXPECT_FALSE(late.connect());
  EXPECT_LT(plat::FilterLoad(u"other"), 0);

  stop_daemon(SIGTERM);
  EXPECT_LT(plat::FilterLoad(plat::capture::filter_name16), 0);
  EXPECT_NE(plat::filter_failure_text().find("no filter manager daemon serves"), std::string::npos)
      << plat::filter_failure_text();
}

TEST_F(vazed_capture_test, a_change_below_a_root_reaches_the_journal) {
  load();
  watch(4, 9, "data", 10);
  plat::named_event_c general;
  ASSERT_TRUE(general.open(plat::capture::general_event_name));

  write_file("data/f", "hello", 3);
  write_file("other/g", "outside");
  rotate(4);
  ASSERT_EQ(general.wait(wait_ms), plat::WAIT_OBJECT_0);
  const general_s ev = fetch();
  EXPECT_EQ(ev.kind, 0);
  EXPECT_EQ(ev.group, 4);
  ASSERT_EQ(ev.texts.size(), 1u);
  EXPECT_EQ(fetch().kind, 0xFF);  // drained
  EXPECT_FALSE(general.is_set());

  const journal_s j = read_journal(ev.texts[0]);
  EXPECT_EQ(j.flags, 0x30u);
  ASSERT_EQ(j.records.size(), 3u) << types(j.records);
  EXPECT_EQ(j.records[0].type, 0u);
  EXPECT_EQ(j.records[1].type, 2u);
  EXPECT_EQ(j.records[1].offset, 3u);
  EXPECT_EQ(j.records[1].data, "hello");
  EXPECT_EQ(j.records[2].type, 4u);
  for (const auto& r : j.records) {
    EXPECT_EQ(r.name, "/data/f");
    EXPECT_EQ(r.root, 1);  // the volume id of C:
  }
  // The file itself is where it always was.
  EXPECT_EQ(content("data/f"), std::string(3, '\0') + "hello");
}

TEST_F(vazed_capture_test, every_kind_of_change_has_its_record) {
  load();
  watch(4, 9, "data", 10);
  write_file("data/a", "0123456789");
  write_file("data/b", "x");
  write_file("other/o", "x");
  ::mkdir(file("data/d").c_str(), 0755);
  rotate_and_read(4);

  struct case_s {
    const char* what;
    std::function<int()> change;
    unsigned type;
    std::string name, second;
  };
  const std::vector<case_s> cases = {
      {"truncate", [&] { return ::truncate(file("data/a").c_str(), 4); }, 3, "/data/a", ""},
      {"attributes", [&] { return ::chmod(file("data/a").c_str(), 0600); }, 7, "/data/a", ""},
      {"owner", [&] { return ::chown(file("data/a").c_str(), 1, 1); }, 7, "/data/a", ""},
      {"time", [&] { return ::utimes(file("data/a").c_str(), nullptr); }, 7, "/data/a", ""},
      {"symbolic link", [&] { return ::symlink("a", file("data/s").c_str()); }, 24, "/data/s", ""},
      {"punch hole",
       [&] {
         const int fd = ::open(file("data/b").c_str(), O_WRONLY);
         const int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1);
         ::close(fd);
         return rc;
       },
       22, "/data/b", ""},
      // A Windows journal's hard link names the existing file first.
      {"hard link", [&] { return ::link(file("data/a").c_str(), file("data/l").c_str()); }, 26, "/data/a", "/data/l"},
      {"rename", [&] { return ::rename(file("data/l").c_str(), file("data/r").c_str()); }, 6, "/data/l", "/data/r"},
      {"rename in", [&] { return ::rename(file("other/o").c_str(), file("data/in").c_str()); }, 6, "/other/o",
       "/data/in"},
      {"remove", [&] { return ::unlink(file("data/r").c_str()); }, 5, "/data/r", ""},
      {"mkdir", [&] { return ::mkdir(file("data/e").c_str(), 0755); }, 0, "/data/e", ""},
      {"rmdir", [&] { return ::rmdir(file("data/d").c_str()); }, 5, "/data/d", ""},
      // Recorded in the engine's form: never a stream's name nor a separator.
      {"a colon and a backslash in a name", [&] { return ::mkdir(file("data/f:s\\t").c_str(), 0755); }, 0,
       "/data/f\xEF\x80\xBAs\xEF\x81\x9Ct", ""},
      {"rename to a name with a colon", [&] { return ::rename(file("data/e").c_str(), file("data/e:1").c_str()); }, 6,
       "/data/e", "/data/e\xEF\x80\xBA" "1"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.change(), 0) << c.what << ": " << std::strerror(errno);
    const auto rs = rotate_and_read(4);
    // A change through an open handle is followed by that handle's Close.
    ASSERT_GE(rs.size(), 1u) << c.what;
    for (size_t i = 1; i < rs.size(); ++i) EXPECT_EQ(rs[i].type, 4u) << c.what << ": " << types(rs);
    EXPECT_EQ(rs[0].type, c.type) << c.what;
    EXPECT_EQ(rs[0].name, c.name) << c.what;
    if (!c.second.empty()) {
      EXPECT_EQ(rs[0].second, c.second) << c.what;
    }
  }
  // Nothing outside a root.
  ASSERT_EQ(::truncate(file("other/x").c_str(), 0), -1);
  write_file("other/y", "z");
  ::unlink(file("other/y").c_str());
  EXPECT_TRUE(rotate_and_read(4).empty());
}

// Records that set an entry's mode or time carry what the change left: the
// mode, owner, group and the modification time to the nanosecond; a new
// entry belongs to the program that made it. An open that truncates, and a
// truncation by name, are recorded with the file's time after them.
TEST_F(vazed_capture_test, records_of_an_entrys_state_carry_its_mode_owner_and_time) {
  load();
  watch(4, 9, "data", 10);
  auto kinds = [](const std::vector<record_s>& rs) {
    std::string s;
    for (const auto& r : rs) s += (s.empty() ? "" : " ") + std::to_string(r.type);
    return s;
  };
  auto stat_of = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(file(rel).c_str(), &st), 0) << rel;
    return st;
  };
  // Owner and group; with timed, the time too (later changes move a new entry's).
  auto expect_state = [&](const record_s& r, const struct stat& st, const char* what, bool timed = true) {
    ASSERT_TRUE(r.facts.present) << what;
    if (timed) {
      EXPECT_EQ(r.time, uint64_t(st.st_mtim.tv_sec)) << what;
      EXPECT_EQ(r.facts.nanoseconds, uint32_t(st.st_mtim.tv_nsec)) << what;
    }
    EXPECT_EQ(r.facts.uid, st.st_uid) << what;
    EXPECT_EQ(r.facts.gid, st.st_gid) << what;
  };
  // The creator's permission bits, whatever the daemon's umask.
  const mode_t umask_before = ::umask(0);
  const int fd = ::open(file("data/f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ::umask(umask_before);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ASSERT_EQ(::close(fd), 0);
  struct stat st = stat_of("data/f");
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  auto rs = rotate_and_read(4);
  ASSERT_EQ(kinds(rs), "0 2 4");
  EXPECT_EQ(rs[0].mode, file_mode_c::of_posix(0100666));
  ASSERT_NO_FATAL_FAILURE(expect_state(rs[0], st, "create", false));
  ASSERT_NO_FATAL_FAILURE(expect_state(rs[2], st, "close"));

  const timespec old[2] = {{0, UTIME_OMIT}, {946684800, 123456789}};
  ASSERT_EQ(::chmod(file("data/f").c_str(), 04710), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, file("data/f").c_str(), old, 0), 0);
  st = stat_of("data/f");
  rs = rotate_and_read(4);
  ASSERT_EQ(kinds(rs), "7 7");
  EXPECT_EQ(rs[0].mode, file_mode_c::of_posix(0104710));
  EXPECT_EQ(rs[1].time, 946684800u);
  ASSERT_NO_FATAL_FAILURE(expect_state(rs[1], st, "utimensat"));

  ASSERT_EQ(::mkdir(file("data/d").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("../f", file("data/d/l").c_str()), 0);
  rs = rotate_and_read(4);
  ASSERT_EQ(kinds(rs), "0 24");
  EXPECT_EQ(rs[0].mode & file_mode_c::s_dir, file_mode_c::s_dir);
  ASSERT_NO_FATAL_FAILURE(expect_state(rs[0], stat_of("data/d"), "mkdir", false));
  EXPECT_EQ(rs[1].target, "../f");
  ASSERT_NO_FATAL_FAILURE(expect_state(rs[1], stat_of("data/d/l"), "symlink"));

  // What another user makes is theirs, as below the mount.
  ASSERT_EQ(::chmod(file("data/d").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(_root.c_str(), 0711), 0);  // the way there
  const bool made = ha_test::run_program(
      {"/usr/bin/setpriv", "--reuid=4321", "--regid=4322", "--clear-groups", "/usr/bin/touch", file("data/d/theirs")});
  ASSERT_EQ(::chmod(_root.c_str(), 0700), 0);
  ASSERT_TRUE(made);
  st = stat_of("data/d/theirs");
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  rs = rotate_and_read(4);
  const auto created = std::find_if(rs.begin(), rs.end(), [](const record_s& r) { return r.type == 0; });
  ASSERT_NE(created, rs.end()) << kinds(rs);
  EXPECT_EQ(created->facts.uid, 4321u);
  EXPECT_EQ(created->facts.gid, 4322u);

  // A rewrite through O_TRUNC, and a cut by name, each with the file's new time.
  const int again = ::open(file("data/f").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(again, 0);
  ASSERT_EQ(::close(again), 0);
  ASSERT_EQ(::truncate(file("data/f").c_str(), 10), 0);
  st = stat_of("data/f");
  rs = rotate_and_read(4);
  ASSERT_EQ(kinds(rs), "3 4 3 4");
  ASSERT_NO_FATAL_FAILURE(expect_state(rs[3], st, "truncate"));
}

// A file renamed while open (or moved with its directory) is closed under
// the name it has then: the Close record sets that entry's state, not
// whatever now stands at its old name.
TEST_F(vazed_capture_test, a_close_names_the_file_where_it_is_at_its_close) {
  load();
  watch(4, 9, "data", 10);
  struct case_s {
    const char* what;
    const char* opened;
    const char* from;
    const char* to;
    const char* closed;
  };
  const case_s cases[] = {
      {"the file renamed", "data/a", "data/a", "data/b", "/data/b"},
      {"its directory renamed", "data/d/f", "data/d", "data/e", "/data/e/f"},
  };
  ASSERT_EQ(::mkdir(file("data/d").c_str(), 0755), 0);
  rotate_and_read(4);
  for (const auto& c : cases) {
    const int fd = ::open(file(c.opened).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_EQ(::write(fd, "x", 1), 1) << c.what;
    ASSERT_EQ(::rename(file(c.from).c_str(), file(c.to).c_str()), 0) << c.what;
    // A new file at the old name is not the one closed.
    ::mkdir(file("data/d").c_str(), 0755);
    write_file(c.opened, "new");
    ASSERT_EQ(::close(fd), 0) << c.what;
    const auto rs = rotate_and_read(4);
    ASSERT_FALSE(rs.empty()) << c.what;
    EXPECT_EQ(rs.back().type, 4u) << c.what << ": " << types(rs);
    EXPECT_EQ(rs.back().name, c.closed) << c.what << ": " << types(rs);
  }
}

// A file removed while open has no name: changes through its handle still
// reach it, none is recorded under some name, and none stops the daemon. One
// that lives on under another link is a change the journal misses: a driver
// error says so, once for the handle.
TEST_F(vazed_capture_test, changes_through_a_handle_to_a_removed_file_reach_it_without_records) {
  load();
  watch(4, 9, "data", 10);
  struct case_s {
    const char* what;
    int flags;  // O_WRONLY goes past the page cache
    std::function<int(int)> change;
  };
  const std::vector<case_s> cases = {
      {"cached write", O_RDWR, [](int fd) { return ::write(fd, "abc", 3) == 3 ? 0 : -1; }},
      {"direct write", O_WRONLY, [](int fd) { return ::write(fd, "abc", 3) == 3 ? 0 : -1; }},
      {"truncate", O_RDWR, [](int fd) { return ::ftruncate(fd, 100); }},
      {"allocation", O_RDWR, [](int fd) { return ::fallocate(fd, 0, 0, 8192); }},
      {"zeroed range", O_RDWR, [](int fd) { return ::fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 16384); }},
  };
  for (const bool linked : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (linked ? ", linked" : ""));
      write_file("data/gone", "");
      if (linked) {
        ASSERT_EQ(::link(file("data/gone").c_str(), file("data/kept").c_str()), 0);
      }
      const int fd = ::open(file("data/gone").c_str(), c.flags);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::unlink(file("data/gone").c_str()), 0);
      rotate_and_read(4);
      EXPECT_EQ(c.change(fd), 0) << std::strerror(errno);
      EXPECT_EQ(c.change(fd), 0) << std::strerror(errno);
      EXPECT_EQ(::close(fd), 0);
      ASSERT_TRUE(mounted()) << log_text();
      rotate(4);
      std::vector<std::string> lines, lost;
      for (const auto& name : drain(&lines, &lost))
        for (const auto& r : read_journal(name).records) ADD_FAILURE() << r.type << " " << r.name;
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(lost.size(), linked ? 1u : 0u);
      if (linked) {
        EXPECT_NE(lost.front().find("/data/gone"), std::string::npos) << lost.front();
        EXPECT_NE(content("data/kept"), "");
        ASSERT_EQ(::unlink(file("data/kept").c_str()), 0);
        rotate_and_read(4);
      }
    }
}

TEST_F(vazed_capture_test, rotation_stamp_separates_journals) {
  load();
  watch(4, 9, "data", 10);
  char reply[8];
  uint32_t got;
  std::vector<uint64_t> stamps;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {  // well inside one second
    write_file("data/f", "x");
    ASSERT_TRUE(kernel_write_user_event(&conn, 4, "vss", 9, 1, reply, sizeof(reply), &got));
    stamps.push_back(rotate(4));
    const auto n = drain();
    ASSERT_EQ(n.size(), 1u);
    names.push_back(n[0]);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const journal_s j = read_journal(names[i]);
    EXPECT_LE(j.stamp, stamps[i]);
    for (const auto& r : j.records)
      if (r.type == 9) {
        EXPECT_LE(r.time, stamps[i]);
      }
    if (i + 1 < names.size()) {
      EXPECT_LT(stamps[i], read_journal(names[i + 1]).stamp);
    }
  }
  EXPECT_LT(names[0], names[1]);
  // Nothing new: nothing announced; the stamp never goes back.
  const uint64_t t = rotate(4);
  EXPECT_TRUE(drain().empty());
  EXPECT_GE(t, stamps.back());
}

TEST_F(vazed_capture_test, suspend_and_skip_are_marked_between_writes) {
  load();
  watch(4, 9, "data", 10);
  write_file("data/f", "1");
  ASSERT_TRUE(kernel_change_scen_state(&conn, 4, 9, vaze_state_suspend, true));
  write_file("data/f", "2");
  ASSERT_TRUE(kernel_change_scen_state(&conn, 4, 9, vaze_state_suspend, false));
  write_file("data/f", "3");
  ASSERT_TRUE(kernel_change_scen_state(&conn, 4, 9, vaze_state_skip_write_data, true));
  write_file("data/f", "4");
  auto rs = rotate_and_read(4);
  std::vector<std::string> seen;
  for (const auto& r : rs)
    if (r.type == 2)
      seen.push_back("W" + r.data + "/" + std::to_string(r.size));
    else if (r.type == 11)
      seen.push_back("S" + std::to_string(r.scenario) + "," + std::to_string(r.state) + "," + std::to_string(r.on));
  EXPECT_EQ(seen, (std::vector<std::string>{"W1/1", "S9,2,1", "W2/1", "S9,2,0", "W3/1", "S9,3,1", "W/1"}));

  // Another scenario holding the same file keeps the bytes.
  add_root(4, 11, "data", 12);
  write_file("data/f", "5");
  rs = rotate_and_read(4);
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs[0].data, "5");
}

TEST_F(vazed_capture_test, freeze_holds_writes_until_thawed_or_its_connection_goes) {
  load();
  watch(4, 9, "data", 10);
  for (bool by_close : {false, true}) {
    fs_drv_connection freezer(vaze_port_name);
    ASSERT_TRUE(freezer.connect());
    ASSERT_TRUE(kernel_change_scen_state(&freezer, 4, 9, vaze_state_freeze, true));
    const pid_t writer = write_in_child("data/f", "x");
    ASSERT_TRUE(ha_test::wait_for([&] { return waits_on_daemon(writer); })) << log_text();
    // The write is held: a user event written meanwhile comes before it.
    char reply[8];
    uint32_t got;
    ASSERT_TRUE(kernel_write_user_event(&conn, 4, "mark", 9, 1, reply, sizeof(reply), &got));
    EXPECT_TRUE(ha_test::wait_for([&] { return waits_on_daemon(writer); }));
    if (by_close)
      freezer.disconnect();
    else
      ASSERT_TRUE(kernel_change_scen_state(&freezer, 4, 9, vaze_state_freeze, false));
    EXPECT_EQ(child_result(writer), 0);
    const auto rs = rotate_and_read(4);
    ASSERT_GE(rs.size(), 2u) << types(rs);
    EXPECT_EQ(rs[0].type, 9u) << types(rs);
    EXPECT_EQ(rs[1].type, by_close ? 2u : 0u) << types(rs);  // created first, then written
  }
}

// The freezer's own changes pass a freeze (its spool may lie below a root,
// and a walk of a frozen tree must not wait for itself); another program's wait.
TEST_F(vazed_capture_test, a_freeze_never_holds_the_freezers_own_changes) {
  load();
  watch(4, 9, "data", 10);
  plat::make_dirs(file("data/sub"));
  ASSERT_TRUE(kernel_change_scen_state(&conn, 4, 9, vaze_state_freeze, true));
  // In a directory of its own: a held create keeps its directory locked in the kernel.
  const pid_t other = write_in_child("data/sub/theirs", "t");
  ASSERT_TRUE(ha_test::wait_for([&] { return waits_on_daemon(other); })) << log_text();
  std::atomic<bool> done{false};
  std::thread own([&] {
    write_file("data/mine", "m");
    done = true;
  });
  const bool passed = ha_test::wait_for([&] { return done.load(); }, std::chrono::milliseconds(wait_ms));
  EXPECT_TRUE(ha_test::wait_for([&] { return waits_on_daemon(other); }));
  ASSERT_TRUE(kernel_change_scen_state(&conn, 4, 9, vaze_state_freeze, false));
  own.join();
  EXPECT_TRUE(passed) << "the freezer's own write waited for its freeze";
  EXPECT_EQ(child_result(other), 0);
  std::vector<std::string> names;
  for (const auto& r : rotate_and_read(4))
    if (r.type == 0) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"/data/sub", "/data/mine", "/data/sub/theirs"}));
}

// The kernel hands the daemon names it resolved, but a directory on the way
// may become a link before the daemon acts (a program below the mount, or
// one racing above it; a freeze holds the change here to show it). The
// daemon, root, then fails the change: it never follows a link out of the
// volume, whether the change names an entry or makes one.
TEST_F(vazed_capture_test, a_change_never_follows_a_link_swapped_in_on_its_way) {
  const std::string outside = _root + "/outside";
  ASSERT_TRUE(plat::make_dirs(outside));
  ASSERT_TRUE(plat::make_dirs(file("data/d")));
  // The volume's directory as it is below the mount to come.
  const int lower = ::open(volume_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lower, 0);
  load();
  watch(4, 9, "data", 10);
  // Each change names its entry beneath the directory's descriptor (fd 3),
  // opened before the change: the kernel then never resolves the directory
  // again, so only the daemon meets the link swapped in (the kernel's own
  // lookup of a path, which the daemon answers unheld, would follow it).
  struct case_s {
    const char* what;
    std::function<int(int)> change;  // given the directory's descriptor
  };
  const std::vector<case_s> cases = {
      {"truncate", [](int d) {
         const int fd = ::openat(d, "f", O_WRONLY | O_TRUNC);
         return fd < 0 ? -1 : ::close(fd);
       }},
      {"chmod", [](int d) { return ::fchmodat(d, "f", 0777, 0); }},
      {"chown", [](int d) { return ::fchownat(d, "f", 4321, 4321, 0); }},
      {"utimes", [](int d) { return ::utimensat(d, "f", nullptr, 0); }},
      {"setxattr", [](int d) {
         return ::setxattr(("/proc/self/fd/" + std::to_string(d) + "/f").c_str(), "user.x", "1", 1, 0);
       }},
      {"unlink", [](int d) { return ::unlinkat(d, "f", 0); }},
      {"rename", [](int d) { return ::renameat(d, "f", d, "g"); }},
      {"link", [](int d) { return ::linkat(d, "f", d, "g", 0); }},
      {"mkdir", [](int d) { return ::mkdirat(d, "g", 0755); }},
      {"symlink", [](int d) { return ::symlinkat("f", d, "g"); }},
      {"create", [](int d) {
         const int fd = ::openat(d, "g", O_WRONLY | O_CREAT | O_EXCL, 0644);
         return fd < 0 ? -1 : ::close(fd);
       }},
  };
  // What lies outside: its names, sizes, modes, owners and times.
  auto outside_state = [&] {
    std::string s;
    for (const auto& e : std::filesystem::directory_iterator(outside)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      s += e.path().filename().string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mode) + " " +
           std::to_string(st.st_uid) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(::lgetxattr(e.path().c_str(), "user.x", nullptr, 0)) +
           "\n";
    }
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(outside + "/f") << "kept";
    ::truncate(file("data/d/f").c_str(), 0);
    write_file("data/d/f", "inside");
    const std::string before = outside_state();
    fs_drv_connection freezer(vaze_port_name);
    pid_t child = -1;
    ASSERT_NO_FATAL_FAILURE(start_held_change(freezer, c.change, &child));
    ASSERT_EQ(::renameat(lower, "data/d", lower, "data/d.real"), 0);
    ASSERT_EQ(::symlinkat(outside.c_str(), lower, "data/d"), 0);
    ASSERT_TRUE(kernel_change_scen_state(&freezer, 4, 9, vaze_state_freeze, false));
    EXPECT_EQ(child_result(child), 1);
    EXPECT_EQ(outside_state(), before);
    ASSERT_EQ(::unlinkat(lower, "data/d", 0), 0);
    ASSERT_EQ(::renameat(lower, "data/d.real", lower, "data/d"), 0);
    std::filesystem::remove_all(file("data/d/g"));
    rotate_and_read(4);
  }
  ::close(lower);
}

// The file a change opens may become a FIFO before the daemon opens it (the
// freeze holds the change here to show it): the change then fails at once.
// An open of the FIFO would hold the daemon's worker until someone read it.
TEST_F(vazed_capture_test, a_change_never_opens_a_fifo_swapped_in_for_its_file) {
  ASSERT_TRUE(plat::make_dirs(file("data/d")));
  const int lower = ::open(volume_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lower, 0);
  load();
  watch(4, 9, "data", 10);
  struct case_s {
    const char* what;
    const char* name;               // what becomes the FIFO
    std::function<int(int)> change;  // given the directory's descriptor
  };
  const std::vector<case_s> cases = {
      {"truncating open", "f", [](int d) {
         const int fd = ::openat(d, "f", O_WRONLY | O_TRUNC);
         return fd < 0 ? -1 : ::close(fd);
       }},
      {"truncate", "f", [](int d) { return ::truncate(("/proc/self/fd/" + std::to_string(d) + "/f").c_str(), 0); }},
      {"create", "g", [](int d) {
         const int fd = ::openat(d, "g", O_WRONLY | O_CREAT, 0644);
         return fd < 0 ? -1 : ::close(fd);
       }},
  };
  const auto in_own_fifo_open = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    return std::getline(in, where) && where == "wait_for_partner";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The kernel looks the name up before it sends the change, and the child
    // shows the same wait in both: a FIFO that came before the look-up is
    // opened by the child itself, the daemon never sees the open. Such a try
    // proves nothing; it is let go and made again.
    for (int attempt = 1;; ++attempt) {
      write_file("data/d/f", "inside");
      fs_drv_connection freezer(vaze_port_name);
      pid_t child = -1;
      ASSERT_NO_FATAL_FAILURE(start_held_change(freezer, c.change, &child));
      const std::string fifo = std::string("data/d/") + c.name;
      ::unlinkat(lower, fifo.c_str(), 0);
      ASSERT_EQ(::mkfifoat(lower, fifo.c_str(), 0666), 0);
      ASSERT_TRUE(kernel_change_scen_state(&freezer, 4, 9, vaze_state_freeze, false));
      // A child held by a daemon's open of the FIFO cannot even be killed: it is
      // looked at unreaped, and the daemon let go before the child is reaped.
      bool raced = false;
      EXPECT_TRUE(ha_test::wait_for(
          [&] {
            siginfo_t info{};
            raced = in_own_fifo_open(child);
            return raced || (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                             info.si_pid == child);
          },
          std::chrono::seconds(20)));
      const int reader = ::openat(lower, fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (reader >= 0) ::close(reader);
      if (raced) {
        const int mounted = ::open(file(fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        child_result(child);
        if (mounted >= 0) ::close(mounted);
      } else {
        EXPECT_EQ(child_result(child), 1);
      }
      ASSERT_EQ(::unlinkat(lower, fifo.c_str(), 0), 0);
      rotate_and_read(4);
      if (!raced) break;
      ASSERT_LT(attempt, 5) << "every try's look-up came after the FIFO";
    }
  }
  ::close(lower);
}

// A look at an entry is no change, yet the daemon answers it too. Beneath a
// directory's descriptor the kernel asks by the names it knew, so once a
// directory above became a link the daemon meets that link on the way: the
// entry is then unseen, never the one the link leads to.
TEST_F(vazed_capture_test, a_look_never_follows_a_link_swapped_in_on_its_way) {
  const std::string outside = _root + "/outside";
  ASSERT_TRUE(plat::make_dirs(outside + "/d"));
  ASSERT_TRUE(plat::make_dirs(file("data/d")));
  std::ofstream(outside + "/d/f") << "outside";
  write_file("data/d/f", "inside");
  const int lower = ::open(volume_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lower, 0);
  load();
  watch(4, 9, "data", 10);
  struct case_s {
    const char* what;
    std::function<int(int)> look;  // given the directory's descriptor
  };
  const std::vector<case_s> cases = {
      {"stat", [](int d) {
         struct stat st {};
         return ::fstatat(d, "f", &st, AT_SYMLINK_NOFOLLOW);
       }},
      {"access", [](int d) { return ::faccessat(d, "f", F_OK, 0); }},
      {"getxattr", [](int d) {
         const std::string p = "/proc/self/fd/" + std::to_string(d) + "/f";
         return ::lgetxattr(p.c_str(), "user.x", nullptr, 0) < 0 && errno != ENODATA ? -1 : 0;
       }},
      {"open", [](int d) {
         const int fd = ::openat(d, "f", O_RDONLY | O_CLOEXEC);
         return fd < 0 ? -1 : ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int dir = ::open(file("data/d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(c.look(dir), 0);
    ASSERT_EQ(::renameat(lower, "data", lower, "data.real"), 0);
    ASSERT_EQ(::symlinkat(outside.c_str(), lower, "data"), 0);
    EXPECT_NE(c.look(dir), 0);
    ::close(dir);
    ASSERT_EQ(::unlinkat(lower, "data", 0), 0);
    ASSERT_EQ(::renameat(lower, "data.real", lower, "data"), 0);
  }
  ::close(lower);
}

// An exec opens its program with flags of the kernel's own: it still runs.
TEST_F(vazed_capture_test, a_program_on_the_volume_runs) {
  load();
  watch(4, 9, "data", 10);
  ASSERT_TRUE(plat::make_dirs(file("data")));
  std::filesystem::copy_file("/bin/true", file("data/true"));
  ASSERT_EQ(::chmod(file("data/true").c_str(), 0755), 0);
  const std::string program = file("data/true");
  const pid_t child = ::fork();
  if (child == 0) {
    ::syscall(SYS_close_range, 3, ~0U, 0);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_EQ(child_result(child), 0) << log_text();
}

TEST_F(vazed_capture_test, a_stopped_scenario_records_nothing_more) {
  load();
  watch(4, 9, "data", 10);
  ASSERT_TRUE(kernel_stop_scenario(&conn, 4, 9));
  write_file("data/f", "x");
  EXPECT_TRUE(rotate_and_read(4).empty());
}

TEST_F(vazed_capture_test, a_rename_waits_for_approval_in_notification_mode) {
  load();
  watch(4, 9, "data", 10);
  write_file("data/a", "x");
  rotate_and_read(4);
  ASSERT_TRUE(kernel_change_scen_state(&conn, 4, 9, vaze_state_notification, true));
  plat::named_event_c notify;
  ASSERT_TRUE(notify.open(plat::capture::notify_event_name));
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    EXPECT_EQ(::rename(file("data/a").c_str(), file("data/b").c_str()), 0);
    done = true;
  });
  ASSERT_EQ(notify.wait(wait_ms), plat::WAIT_OBJECT_0);
  std::vector<unsigned char> ev(vaze_event_buffer_size);
  uint32_t got = 0;
  ASSERT_TRUE(kernel_get_notification_event(&conn, ev.data(), &got));
  ASSERT_GE(got, 8212u);
  uint64_t id;
  uint16_t group, volume;
  uint32_t scenario;
  std::memcpy(&id, ev.data(), 8);
  std::memcpy(&group, ev.data() + 12, 2);
  std::memcpy(&volume, ev.data() + 14, 2);
  std::memcpy(&scenario, ev.data() + 8208, 4);
  EXPECT_EQ(ev[8], 6);
  EXPECT_EQ(ev[9], 0);
  EXPECT_EQ(group, 4);
  EXPECT_EQ(volume, 1);
  EXPECT_STREQ(reinterpret_cast<char*>(ev.data() + 16), "/data/a");
  EXPECT_STREQ(reinterpret_cast<char*>(ev.data() + 16 + 4096), "/data/b");
  EXPECT_EQ(scenario, 9u);
  EXPECT_FALSE(done);
  EXPECT_FALSE(kernel_approve_event(&conn, id + 100));
  ASSERT_TRUE(kernel_approve_event(&conn, id));
  renamer.join();
  const auto rs = rotate_and_read(4);
  ASSERT_EQ(rs.size(), 1u) << types(rs);
  EXPECT_EQ(rs[0].type, 6u);

  // Unapproved, the rename goes on after the daemon's time-out, with a driver error line.
  ASSERT_EQ(::rename(file("data/b").c_str(), file("data/c").c_str()), 0);
  rotate(4);
  std::vector<std::string> lines;
  const auto journals = drain(&lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not approved"), std::string::npos) << lines[0];
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_EQ(read_journal(journals[0]).records.at(0).second, "/data/c");
}

TEST_F(vazed_capture_test, file_handle_reads_the_file) {
  load();
  watch(4, 9, "data", 10);
  write_file("data/f", "content");
  uint64_t handle = 0;
  ASSERT_TRUE(kernel_get_file_handle(&conn, 4, 1, "/data/f", &handle));
  char buf[16] = {};
  ASSERT_EQ(::pread(static_cast<int>(handle), buf, sizeof(buf), 0), 7);
  EXPECT_STREQ(buf, "content");
  EXPECT_TRUE(kernel_delete_file_handle(&conn, handle, 0));
  EXPECT_EQ(::fcntl(static_cast<int>(handle), F_GETFD), -1);  // given back
  EXPECT_FALSE(kernel_get_file_handle(&conn, 4, 1, "/../../etc/passwd", &handle));
  EXPECT_FALSE(kernel_get_file_handle(&conn, 4, 1, "/data/missing", &handle));
}

// A write drops the same privileges whether its handle only writes (past the
// mount's page cache) or also reads: the set-id bits for a writer without
// CAP_FSETID (the set-group-id bit only of a group-executable file), the
// file's capabilities for anyone; each with its record before the write's.
TEST_F(vazed_capture_test, a_write_drops_the_privileges_the_kernel_would) {
  load();
  watch(4, 9, "data", 10);
  write_file("data/f", "0123");
  rotate_and_read(4);
  // A capability set of revision 2 granting CAP_NET_BIND_SERVICE, effective.
  const unsigned char capability[20] = {0x01, 0, 0, 0x02, 0x00, 0x04};
  struct case_s {
    const char* what;
    mode_t mode;
    bool capable;
    bool as_user;
    mode_t after;
    const char* kinds;
  };
  const std::vector<case_s> cases = {
      {"set-id bits, another user", 06757, false, true, 0757, "7 2 4"},
      {"set-group-id without group execution", 02747, false, true, 02747, "2 4"},
      {"set-id bits, root", 06757, false, false, 06757, "2 4"},
      {"capabilities, root", 0757, true, false, 0757, "8 2 4"},
  };
  auto kinds = [](const std::vector<record_s>& rs) {
    std::string s;
    for (const auto& r : rs) s += (s.empty() ? "" : " ") + std::to_string(r.type);
    return s;
  };
  ASSERT_EQ(::chmod(_root.c_str(), 0711), 0);  // the way there for another user
  // "x" written by a process of its own, the other user's (ids and no groups, as setpriv
  // sets them) or root's, opening the file as the shell's redirection would: ">>" for
  // writing only, "1<>" for reading and writing.
  const auto write_x = [](const std::string& path, bool as_user, int flags) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(4322) != 0 || ::setuid(4321) != 0)) ::_exit(2);
      const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0666);
      ::_exit(fd >= 0 && ::write(fd, "x", 1) == 1 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  for (const auto& [redirect, flags] : {std::pair{">>", O_WRONLY | O_APPEND}, std::pair{"1<>", O_RDWR}})
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + ", " + redirect;
      ASSERT_EQ(::chmod(file("data/f").c_str(), c.mode), 0) << what;
      if (c.capable) {
        ASSERT_EQ(::setxattr(file("data/f").c_str(), "security.capability", capability, sizeof(capability), 0), 0)
            << what << ": " << std::strerror(errno);
      }
      rotate_and_read(4);
      ASSERT_TRUE(write_x(file("data/f"), c.as_user, flags)) << what;
      struct stat st {};
      ASSERT_EQ(::stat(file("data/f").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.after) << what;
      EXPECT_LT(::getxattr(file("data/f").c_str(), "security.capability", nullptr, 0), 0) << what;
      const auto rs = rotate_and_read(4);
      EXPECT_EQ(kinds(rs), c.kinds) << what;
      if (!rs.empty() && rs[0].type == 7) {
        EXPECT_EQ(rs[0].mode, file_mode_c::of_posix(S_IFREG | c.after)) << what;
      }
    }
  ASSERT_EQ(::chmod(_root.c_str(), 0700), 0);
}

// A write-only handle that found nothing to drop at one write looks again
// at the next once privileges came back through the mount in between.
TEST_F(vazed_capture_test, a_handle_drops_the_privileges_given_back_after_its_last_write) {
  load();
  watch(4, 9, "data", 10);
  write_file("data/g", "");
  const unsigned char capability[20] = {0x01, 0, 0, 0x02, 0x00, 0x04};
  struct case_s {
    const char* what;
    bool as_user;
    std::function<int()> give_back;
    mode_t after;
    const char* kinds;
  };
  const std::vector<case_s> cases = {
      {"set-id bits by mode, another user", true, [&] { return ::chmod(file("data/g").c_str(), 06757); }, 0757,
       "7 2 4"},
      {"capabilities by name, root", false,
       [&] { return ::setxattr(file("data/g").c_str(), "security.capability", capability, sizeof(capability), 0); },
       0757, "8 2 4"},
  };
  auto kinds = [](const std::vector<record_s>& rs) {
    std::string s;
    for (const auto& r : rs) s += (s.empty() ? "" : " ") + std::to_string(r.type);
    return s;
  };
  ASSERT_EQ(::chmod(_root.c_str(), 0711), 0);  // the way there for another user
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(file("data/g").c_str(), c.as_user ? 0666 : 0757), 0) << c.what;
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const std::string path = file("data/g");
    const pid_t child = ::fork();
    if (child == 0) {
      // One handle, two writes, the second once the parent says so.
      if (c.as_user && (::setresgid(4322, 4322, 4322) != 0 || ::setresuid(4321, 4321, 4321) != 0)) ::_exit(2);
      const int fd = ::open(path.c_str(), O_WRONLY);
      char go = 0;
      if (fd < 0 || ::pwrite(fd, "a", 1, 0) != 1 || ::write(up[1], "1", 1) != 1 || ::read(down[0], &go, 1) != 1 ||
          ::pwrite(fd, "b", 1, 1) != 1)
        ::_exit(3);
      ::close(fd);
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(up[1]);
    ::close(down[0]);
    char first = 0;
    const bool wrote = ::read(up[0], &first, 1) == 1;
    if (wrote) {
      EXPECT_EQ(c.give_back(), 0) << c.what << ": " << std::strerror(errno);
      rotate_and_read(4);
      EXPECT_EQ(::write(down[1], "2", 1), 1);
    }
    ::close(up[0]);
    ::close(down[1]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
    struct stat st {};
    ASSERT_EQ(::stat(file("data/g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.what;
    EXPECT_LT(::getxattr(file("data/g").c_str(), "security.capability", nullptr, 0), 0) << c.what;
    EXPECT_EQ(kinds(rotate_and_read(4)), c.kinds) << c.what;
  }
  ASSERT_EQ(::chmod(_root.c_str(), 0700), 0);
}

// When less of a large write reaches the file than was asked (the file
// system's size limit: short, or nothing), its records leave a replica with
// what the file holds: applied in order, they give its length and its bytes.
// Each through a handle that only writes and one that also reads.
TEST_F(vazed_capture_test, the_records_of_a_large_write_give_what_reached_its_file) {
  load();
  watch(4, 9, "data", 10);
  // The file system's largest length, found beside the mount on the same one.
  const std::string probe = _root + "/limit_probe";
  const int pfd = ::open(probe.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(pfd, 0);
  uint64_t lo = 1 << 20, hi = uint64_t(1) << 62;
  while (lo + 1 < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (::ftruncate(pfd, static_cast<off_t>(mid)) == 0 ? lo : hi) = mid;
  }
  ::close(pfd);
  ::unlink(probe.c_str());
  const uint64_t limit = lo;
  constexpr size_t size = 1 << 20, head = 8192;
  struct case_s {
    const char* what;
    uint64_t at;
    ssize_t reaches;  // what the writer is told; -1: the write fails
  };
  const std::vector<case_s> cases = {
      {"whole", 4096, static_cast<ssize_t>(size)},
      {"short", limit - size / 2, static_cast<ssize_t>(size / 2)},
      {"nothing", limit, -1},
  };
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 23);
  for (const int mode : {O_WRONLY, O_RDWR})
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + (mode == O_WRONLY ? ", write-only" : ", read-write");
      ::unlink(file("data/big").c_str());
      write_file("data/big", std::string(head, 'z'));
      rotate_and_read(4);
      const int fd = ::open(file("data/big").c_str(), mode);
      ASSERT_GE(fd, 0) << what;
      EXPECT_EQ(::pwrite(fd, bytes.data(), size, static_cast<off_t>(c.at)), c.reaches) << what;
      ASSERT_EQ(::close(fd), 0);
      // The replica as the records leave it: its length, its head and the written range.
      uint64_t length = head;
      std::string low(head, 'z'), range(size, '\0');
      for (const auto& r : rotate_and_read(4)) {
        if (r.type == 2) {
          ASSERT_EQ(r.data.size(), r.size) << what;
          length = std::max(length, r.offset + r.size);
          for (uint64_t k = 0; k < r.size; ++k) {
            const uint64_t at = r.offset + k;
            if (at < head) low[at] = r.data[k];
            if (at >= c.at && at < c.at + size) range[at - c.at] = r.data[k];
          }
        } else if (r.type == 3) {
          length = r.offset;
        }
      }
      struct stat st {};
      ASSERT_EQ(::stat(file("data/big").c_str(), &st), 0);
      EXPECT_EQ(length, static_cast<uint64_t>(st.st_size)) << what;
      const int rd = ::open(file("data/big").c_str(), O_RDONLY);
      ASSERT_GE(rd, 0);
      std::string held_low(head, '\0'), held(size, '\0');
      const uint64_t kept = std::min<uint64_t>(size, length > c.at ? length - c.at : 0);
      const ssize_t got_low = ::pread(rd, held_low.data(), head, 0);
      const ssize_t got = ::pread(rd, held.data(), kept, static_cast<off_t>(c.at));
      ::close(rd);
      ASSERT_EQ(got_low, static_cast<ssize_t>(head)) << what;
      ASSERT_EQ(got, static_cast<ssize_t>(kept)) << what;
      EXPECT_TRUE(low.substr(0, std::min<uint64_t>(head, length)) == held_low.substr(0, std::min<uint64_t>(head, length)))
          << what;
      EXPECT_TRUE(range.substr(0, kept) == held.substr(0, kept)) << what;
    }
  ::unlink(file("data/big").c_str());
}

// A writer that syncs has its next writes start their way to the disk from
// the daemon's own descriptors: its handle writes on, and each write is
// recorded as it reached the file, in order.
TEST_F(vazed_capture_test, a_writer_that_syncs_between_large_writes_has_each_recorded_as_it_reached_its_file) {
  load();
  watch(4, 9, "data", 10);
  write_file("data/s", "");
  rotate_and_read(4);
  constexpr size_t mib = 1 << 20, writes = 6;
  std::string bytes(writes * mib, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i * 7 % 23);
  for (const bool data_only : {true, false}) {
    const int fd = ::open(file("data/s").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (size_t k = 0; k < writes; ++k) {
      ASSERT_EQ(::pwrite(fd, bytes.data() + k * mib, mib, static_cast<off_t>(k * mib)), static_cast<ssize_t>(mib));
      ASSERT_EQ(data_only ? ::fdatasync(fd) : ::fsync(fd), 0);
    }
    ASSERT_EQ(::close(fd), 0);
    std::string replica;
    uint64_t last = 0;
    for (const auto& r : rotate_and_read(4)) {
      if (r.type == 3) replica.resize(r.offset);
      if (r.type != 2) continue;
      ASSERT_EQ(r.data.size(), r.size);
      EXPECT_GE(r.offset, last) << "in the order written";
      last = r.offset;
      if (replica.size() < r.offset + r.size) replica.resize(r.offset + r.size);
      replica.replace(r.offset, r.size, r.data);
    }
    EXPECT_TRUE(replica == bytes) << (data_only ? "fdatasync" : "fsync");
    EXPECT_TRUE(content("data/s") == bytes);
  }
}

// A read-only open reads what a writer wrote through the mount a moment
// before, whatever the kernel kept of the file from an earlier read (reads
// are spliced from the file below); a handle that reads and writes is
// captured as any other, each write with its bytes.
TEST_F(vazed_capture_test, a_read_only_open_reads_what_was_just_written_and_a_read_write_handle_is_captured) {
  load();
  watch(4, 9, "data", 10);
  constexpr size_t size = 1 << 20, piece = 4096;
  write_file("data/r", std::string(size, 'a'));
  std::string want(size, 'a');
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string mark(piece, static_cast<char>('b' + i));
    const off_t at = static_cast<off_t>(i * 7 % 256 * piece);
    write_file("data/r", mark, at);
    want.replace(static_cast<size_t>(at), piece, mark);
    const int fd = ::open(file("data/r").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got(size, '\0');
    EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    ::close(fd);
    EXPECT_TRUE(got == want) << "stale bytes read";
  }
  rotate_and_read(4);
  const int rw = ::open(file("data/r").c_str(), O_RDWR);
  ASSERT_GE(rw, 0);
  ASSERT_EQ(::pwrite(rw, "zz", 2, 5), 2);
  char back[2] = {};
  ASSERT_EQ(::pread(rw, back, 2, 5), 2);
  EXPECT_EQ(std::string(back, 2), "zz");
  ASSERT_EQ(::close(rw), 0);
  const auto records = rotate_and_read(4);
  std::vector<record_s> writes;
  for (const auto& r : records)
    if (r.type == 2) writes.push_back(r);
  ASSERT_EQ(writes.size(), 1u) << types(records);
  EXPECT_EQ(writes[0].offset, 5u);
  EXPECT_EQ(writes[0].data, "zz");
}

// A reader of the file, through its read or its map, sees what a handle that
// only writes (past the mount's page cache) wrote after it had read.
TEST_F(vazed_capture_test, a_reader_sees_what_a_write_only_handle_wrote) {
  load();
  watch(4, 9, "data", 10);
  write_file("data/f", std::string(8192, 'a'));
  const int reader = ::open(file("data/f").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  char buf[4] = {};
  ASSERT_EQ(::pread(reader, buf, 4, 4096), 4);
  void* map = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, reader, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(static_cast<const char*>(map)[4096], 'a');
  write_file("data/f", "bbbb", 4096);
  ASSERT_EQ(::pread(reader, buf, 4, 4096), 4);
  EXPECT_EQ(std::string(buf, 4), "bbbb");
  EXPECT_EQ(std::string(static_cast<const char*>(map) + 4096, 4), "bbbb");
  ::munmap(map, 8192);
  ::close(reader);
}

// With reads past the daemon, a read-only open reads what a write-only and a
// read-write handle wrote through the mount a moment before (the kernel reads
// the file below); while such a reader is open, an open of the file for
// writing is refused at once rather than failed by the kernel, and opens
// after its close write and are captured; a reader that comes while a writer
// holds the file is served by the daemon and sees the writer's bytes.
TEST_F(vazed_capture_test, reads_past_the_daemon_see_every_captured_write_and_keep_writers_out) {
  stop_daemon(SIGTERM);
  start_daemon({"--passthrough-reads"});
  load();
  watch(4, 9, "data", 10);
  constexpr size_t size = 256 << 10, piece = 4096;
  write_file("data/p", std::string(size, 'a'));
  std::string want(size, 'a');
  const auto read_all = [&](int fd) {
    std::string got(size, '\0');
    EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    return got;
  };
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const std::string mark(piece, static_cast<char>('b' + i));
    const off_t at = static_cast<off_t>(i * 5 % 64 * piece);
    if (i % 2) {
      write_file("data/p", mark, at);
    } else {
      const int rw = ::open(file("data/p").c_str(), O_RDWR);
      ASSERT_GE(rw, 0) << std::strerror(errno);
      ASSERT_EQ(::pwrite(rw, mark.data(), mark.size(), at), static_cast<ssize_t>(mark.size()));
      ASSERT_EQ(::close(rw), 0);
    }
    want.replace(static_cast<size_t>(at), piece, mark);
    const int fd = ::open(file("data/p").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(read_all(fd) == want) << "stale bytes read";
    ::close(fd);
  }
  rotate_and_read(4);
  {
    const int reader = ::open(file("data/p").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, reader, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_EQ(std::string(static_cast<const char*>(map), piece), want.substr(0, piece));
    for (const int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC}) {
      SCOPED_TRACE(flags);
      errno = 0;
      EXPECT_EQ(::open(file("data/p").c_str(), flags), -1);
      EXPECT_EQ(errno, ETXTBSY);
    }
    // A second reader passes through beside the first.
    const int second = ::open(file("data/p").c_str(), O_RDONLY);
    ASSERT_GE(second, 0) << std::strerror(errno);
    EXPECT_TRUE(read_all(second) == want);
    ::close(second);
    ::munmap(map, size);
    ::close(reader);
  }
  write_file("data/p", "zz", 5);
  const int writer = ::open(file("data/p").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  const int reader = ::open(file("data/p").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(writer, "yy", 2, 9), 2);
  char back[6] = {};
  ASSERT_EQ(::pread(reader, back, 6, 5), 6);
  EXPECT_EQ(std::string(back, 6), "zz" + want.substr(7, 2) + "yy");
  ::close(reader);
  ASSERT_EQ(::close(writer), 0);
  const auto records = rotate_and_read(4);
  std::vector<std::string> writes;
  for (const auto& r : records)
    if (r.type == 2) writes.push_back(std::to_string(r.offset) + ":" + r.data);
  EXPECT_EQ(writes, (std::vector<std::string>{"5:zz", "9:yy"})) << types(records);
}
