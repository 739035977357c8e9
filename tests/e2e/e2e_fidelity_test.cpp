// Every kind of change a program makes under the master's root (the program's
// engine with the capture daemon over its host) reaches the replica exactly:
// content and size, type, link targets, hard-link groups, mode, owner and the
// modification time to 100 ns. One engine pair takes a table of single changes,
// each followed by a walk of both trees; another takes programs no one here
// wrote (SQLite, Python's compileall, tar, git) as workloads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_fidelity);

using namespace engine_test;

namespace {

// The file calls of the changes; each must succeed.
void write_text_to(const std::string& path, const std::string& text, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  // Mode 0644 counts only when the call creates the file, and the umask may still narrow it.
  // Callers that append pass O_WRONLY | O_APPEND without O_CREAT, so a missing file fails here
  // instead of being made anew.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  // A short write counts as a failure. An empty text passes, since 0 bytes written equals its
  // size; that is how the "an empty file" change makes its file.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
  ASSERT_EQ(::close(fd), 0) << path;
}

// Neither O_CREAT nor O_TRUNC is given, so the file must exist and the bytes outside the written
// range stay as they were. An offset past the end extends the file and leaves a gap that reads as
// zeros.
void write_text_at(const std::string& path, off_t offset, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size())) << path;
  ASSERT_EQ(::close(fd), 0) << path;
}

// Runs f on the file opened for writing, then closes it.
void on_open_file(const std::string& path, const std::function<int(int)>& f) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  // EXPECT, not ASSERT, so that the descriptor is still closed when f fails. f must return 0 on
  // success and leave errno set on failure, as ftruncate and fallocate do.
  EXPECT_EQ(f(fd), 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::close(fd), 0) << path;
}

// A fatal assertion returns only from the function it stands in, so after a failed call the
// caller's next line still runs. The ASSERT_NO_FATAL_FAILURE around a whole change or workload is
// what ends the test.
void succeeds(int rc, const std::string& what) { ASSERT_EQ(rc, 0) << what << ": " << std::strerror(errno); }

// Runs a program (its full path first) to its end; it must succeed. Its
// output goes to <dir>/child_out.txt.
void run_program(const std::string& dir, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env = {}) {
  // The output file needs this directory at launch. An existing one is left alone, so several
  // programs can be run in turn with the same dir.
  std::filesystem::create_directories(dir);
  ha_test::launch_s l;
  l.program = argv.front();
  // argv must hold at least the program's path. What follows it becomes the arguments, so a path
  // alone gives an empty list.
  l.args.assign(argv.begin() + 1, argv.end());
  l.root = dir;
  l.env = env;
  ha_test::process_c p = ha_test::spawn(l);
  const int status = p.wait(std::chrono::seconds(120));
  ASSERT_EQ(ha_test::exit_code(status), 0) << ::testing::PrintToString(argv) << "\n" << p.output();
}

// One SQL statement (or several) on an open database; it must succeed.
void sql(sqlite3* db, const std::string& text) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
  // SQLite allocates the message and leaves the pointer null when there is none. It is copied
  // before being freed, as the assertion below still prints it; sqlite3_free accepts null.
  const std::string why = error ? error : "";
  sqlite3_free(error);
  ASSERT_EQ(rc, SQLITE_OK) << text << ": " << why;
}

// A database driven as a program would: transactions of inserts, updates,
// deletes, then VACUUM; in the given journal mode.
void drive_database(const std::string& path, const std::string& journal_mode) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  // Closes the database on every later return, also when a statement's assertion leaves early. In
  // WAL mode, closing the last connection moves the log's content into the database file, which
  // check_and_rows() depends on, as it reads that file alone.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> hold(db, sqlite3_close);
  // Comes before any BEGIN, because SQLite cannot enter or leave WAL mode inside a transaction.
  ASSERT_NO_FATAL_FAILURE(sql(db, "PRAGMA journal_mode=" + journal_mode));
  ASSERT_NO_FATAL_FAILURE(sql(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n INTEGER)"));
  ASSERT_NO_FATAL_FAILURE(sql(db, "CREATE INDEX t_n ON t(n)"));
  // Column n is round * 1000 + i, so no two inserted rows share a value: round 0 gives 0 to 149,
  // round 1 gives 1000 to 1149. The six rounds insert 900 rows.
  for (int round = 0; round < 6; ++round) {
    ASSERT_NO_FATAL_FAILURE(sql(db, "BEGIN"));
    // i stays below 150, so the blobs run from 20 to 169 random bytes and their hex text from 40
    // to 338 characters. As the content differs from run to run, the replica's rows can be checked
    // only against the master's, not against a fixed text.
    for (int i = 0; i < 150; ++i)
      ASSERT_NO_FATAL_FAILURE(sql(db, "INSERT INTO t(v, n) VALUES (hex(randomblob(" + std::to_string(20 + i % 200) +
                                          ")), " + std::to_string(round * 1000 + i) + ")"));
    // Reaches back into the rows of earlier rounds as well, so pages already written change again,
    // and each row hit grows by one character.
    ASSERT_NO_FATAL_FAILURE(sql(db, "UPDATE t SET v = v || 'x' WHERE n % 7 = " + std::to_string(round % 7)));
    ASSERT_NO_FATAL_FAILURE(sql(db, "COMMIT"));
    // True for rounds 2 and 5. The delete runs after COMMIT, thus as a transaction of its own, and
    // leaves free space in the file for VACUUM to give back.
    if (round % 3 == 2) {
      ASSERT_NO_FATAL_FAILURE(sql(db, "DELETE FROM t WHERE n % 3 = 0"));
    }
  }
  // Rewrites the whole database. SQLite refuses VACUUM inside a transaction, so it has to follow
  // the last COMMIT.
  ASSERT_NO_FATAL_FAILURE(sql(db, "VACUUM"));
}

// The database's integrity check and its rows, read without writing beside it.
std::string check_and_rows(const std::string& path) {
  sqlite3* db = nullptr;
  // With immutable=1 SQLite takes no locks and looks for no journal or WAL, so it makes no file
  // beside the database that would set the two trees apart. The writer must therefore have closed
  // the database first. The path goes into the URI unescaped and must hold no '?', '#' or '%'.
  const std::string uri = "file:" + path + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    // A failed open usually still hands back a handle that has to be closed; a null one is
    // accepted too. The text returned next does not begin with "ok|", so the caller's check fails
    // on it.
    sqlite3_close(db);
    return "cannot open " + path;
  }
  std::string out;
  // Appends one line for each row, with '|' after each value: a sound database's integrity check
  // gives "ok|\n", the four characters the test looks for. SQL nulls arrive as null pointers and
  // are written as NULL.
  auto collect = [](void* to, int n, char** values, char**) {
    for (int i = 0; i < n; ++i) *static_cast<std::string*>(to) += std::string(values[i] ? values[i] : "NULL") + "|";
    *static_cast<std::string*>(to) += "\n";
    // Any other value would make sqlite3_exec abort the query.
    return 0;
  };
  sqlite3_exec(db, "PRAGMA integrity_check", collect, &out, nullptr);
  // Folds the table into one row, "count|sum|text|"; an empty table gives "0|NULL|NULL|". SQL
  // promises no order for group_concat here, but two identical files are scanned alike, so equal
  // databases give equal text.
  sqlite3_exec(db, "SELECT count(*), sum(n), group_concat(v, '') FROM t", collect, &out, nullptr);
  sqlite3_close(db);
  return out;
}

// Sets up a master and a replica host under one test root, with the capture running over the
// master's. A test calls start_pair() once, then changes data() and asks arrives() whether copy()
// has become equal. Entries that should exist before the engines do are made in data() ahead of
// start_pair().
class e2e_fidelity : public capture_engines {
 protected:
  // Order matters: the base class goes first, then both hosts are seeded, as data() and copy() lie
  // on their drives. Both directories exist before the capture starts and before start_pair()
  // names them in the scenario.
  void SetUp() override {
    capture_engines::SetUp();
    master.seed(_root + "/m");
    replica.seed(_root + "/r");
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(copy());
    start_capture(master.root);
  }
  // A test that passes has stopped both engines itself, so the loop finds nothing to do. After a
  // fatal assertion they may still run, and are killed before the base class takes down its own
  // part.
  void TearDown() override {
    for (engine_host_s* h : {&master, &replica})
      if (h->process.running()) h->process.kill();
    capture_engines::TearDown();
  }
  // Only the master's root gets the scenario: node 1 with C:/data and, nested in it, node 2 with
  // C:/copy. These are the directories that data() and copy() name by their host paths, so the two
  // spellings must be changed together.
  void start_pair() {
    engine_tree_c::write_scenario(
        master.root, master.port,
        ha_test::local_node(1, master.port, "C:/data", "", ha_test::local_node(2, replica.port, "C:/copy")));
    // The reference holds a pointer to the host's process, so the hosts must outlive its use; as
    // members of the fixture they do.
    auto ref = [](engine_host_s& h) { return ha_test::engine_ref_s{&h.process, h.root, h.port}; };
    run_engines(ref(master), {ref(replica)}, {}, std::chrono::seconds(60), runs_12);
  }
  std::string data() const { return master.drive() + "/data"; }
  std::string copy() const { return replica.drive() + "/copy"; }
  std::vector<std::string> differences() const {
    return ha_test::tree_differences(data(), copy(), {.time_unit_ns = 100});
  }
  // Until both trees are equal; false past the limit, with what still differs
  // (the first entries with both sides' mode, owner, time and size) and, the
  // first time, both engines' traces.
  bool arrives(std::string* why) {
    // The change has been made: the master's tree, read through the mount, is
    // listed and read once. Contents are read only once the walk without them
    // finds both trees alike.
    const ha_test::tree_listing_c master_side(data());
    // The replica is listed anew on each call while master_side stays fixed. Nothing may still be
    // writing under data() when arrives() is called, or the replica would be held against an
    // outdated listing.
    const auto alike = [&] {
      return ha_test::tree_differences(master_side, copy(), {.time_unit_ns = 100, .contents = false}).empty() &&
             ha_test::tree_differences(master_side, copy(), {.time_unit_ns = 100}).empty();
    };
    if (ha_test::wait_for(alike)) return true;
    // Both trees are walked afresh here. If the replica caught up just after the limit, this list
    // is empty and the result is still false.
    const std::vector<std::string> left = differences();
    *why = ::testing::PrintToString(left);
    for (size_t i = 0; i < left.size() && i < 8; ++i) {
      // Takes the text after the last space as the path relative to either tree. Without a space,
      // rfind gives npos, and npos + 1 is 0, so the whole text is used.
      const std::string rel = left[i].substr(left[i].rfind(' ') + 1);
      std::string line = "\n" + left[i] + ":";
      for (const std::string& side : {data(), copy()}) {
        struct stat st {};
        // lstat describes a symbolic link itself, so a dangling link still shows its own facts
        // instead of counting as absent.
        if (::lstat((side + "/" + rel).c_str(), &st) != 0) {
          line += " (none)";
          continue;
        }
        char facts[160];
        // The mode is printed with its type bits, so a plain file of mode 0644 shows as 100644 and
        // a directory of mode 0755 as 40755.
        std::snprintf(facts, sizeof facts, " %o %u:%u %lld.%09ld %lld bytes", unsigned(st.st_mode), unsigned(st.st_uid),
                      unsigned(st.st_gid), static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                      static_cast<long long>(st.st_size));
        line += facts;
      }
      *why += line;
    }
    // The flag belongs to the fixture object, which is new for each test. Later failures within
    // the same test list only their differences.
    if (!_traced) *why += "\n" + traces();
    _traced = true;
    return false;
  }
  std::string traces() const { return "--- master\n" + master.trace() + "--- replica\n" + replica.trace(); }

  engine_host_s master, replica;
  bool _traced = false;
};

// One row of the table of changes: make gets data() as d and works beneath it. what names the row
// in failure messages.
struct change_s {
  const char* what;
  std::function<void(const std::string& d)> make;
};

}  // namespace

// The changes build on one another and must keep their order: many work on files that earlier ones
// left. arrives() compares the whole trees each time, so a difference left by one change also
// shows up in those after it.
TEST_F(e2e_fidelity, EachSingleChangeReachesTheReplicaExactly) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  // Captured by reference in the change that writes 64 MiB, so it has to outlive the table.
  const std::string mib(1024 * 1024, 'm');
  // The size of big.bin can be followed down the table: 3,000,000 bytes, unchanged by the pwrite,
  // then 1,000,000, 4,000,000, 2,345,678 and 5,000,000. The sparse write of 7 bytes at 9,437,189
  // makes it 9,437,196, and the last fallocate 11,534,336.
  const std::vector<change_s> changes{
      {"create", [](const std::string& d) { write_text_to(d + "/new.txt", "hello"); }},
      {"an empty file", [](const std::string& d) { write_text_to(d + "/empty", ""); }},
      {"append", [](const std::string& d) { write_text_to(d + "/new.txt", " world", O_WRONLY | O_APPEND); }},
      {"a 3,000,000-byte file",
       [](const std::string& d) { write_text_to(d + "/big.bin", data_pattern(3000000, 'b')); }},
      {"pwrite in place", [](const std::string& d) { write_text_at(d + "/big.bin", 1234567, "in place"); }},
      {"O_TRUNC rewrite shorter",
       [](const std::string& d) { write_text_to(d + "/big.bin", data_pattern(1000000, 's')); }},
      {"O_TRUNC rewrite longer",
       [](const std::string& d) { write_text_to(d + "/big.bin", data_pattern(4000000, 'l')); }},
      {"truncate down",
       [](const std::string& d) { succeeds(::truncate((d + "/big.bin").c_str(), 2345678), "truncate"); }},
      {"truncate up",
       [](const std::string& d) { on_open_file(d + "/big.bin", [](int fd) { return ::ftruncate(fd, 5000000); }); }},
      {"sparse extension", [](const std::string& d) { write_text_at(d + "/big.bin", 9 * 1024 * 1024 + 5, "far out"); }},
      {"punch a hole",
       [](const std::string& d) {
         // PUNCH_HOLE is valid only together with KEEP_SIZE. The range runs from 8,192 to 308,192,
         // which is no multiple of 4,096, so besides whole blocks given back there can be a
         // partial one at the end that is zeroed.
         on_open_file(d + "/big.bin",
                      [](int fd) { return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8192, 300000); });
       }},
      {"zero a range",
       [](const std::string& d) {
         // Bytes 500,000 to 569,999 read as zeros afterwards. The range lies inside the file, so
         // its size stays the same.
         on_open_file(d + "/big.bin", [](int fd) { return ::fallocate(fd, FALLOC_FL_ZERO_RANGE, 500000, 70000); });
       }},
      {"fallocate beyond the end",
       [](const std::string& d) {
         // Mode 0 extends the file to offset plus length and keeps existing data. The range begins
         // at 9,437,184, just before the "far out" text, which must survive while zeros follow it.
         on_open_file(d + "/big.bin", [](int fd) { return ::fallocate(fd, 0, 9 * 1024 * 1024, 2 * 1024 * 1024); });
       }},
      {"write a temporary and rename it over",
       [](const std::string& d) {
         // The rename puts another file under the name new.txt, and the old one goes with its last
         // name. There is no wait between the two calls, so the temporary may be gone before the
         // replica hears of it.
         write_text_to(d + "/new.txt.tmp", "replaced whole");
         succeeds(::rename((d + "/new.txt.tmp").c_str(), (d + "/new.txt").c_str()), "rename");
       }},
      {"a directory with contents",
       [](const std::string& d) {
         succeeds(::mkdir((d + "/dir").c_str(), 0755), "mkdir");
         succeeds(::mkdir((d + "/dir/inner").c_str(), 0700), "mkdir");
         write_text_to(d + "/dir/a.txt", "a");
         write_text_to(d + "/dir/inner/b.txt", "b");
       }},
      {"rename of a file",
       [](const std::string& d) { succeeds(::rename((d + "/dir/a.txt").c_str(), (d + "/a2.txt").c_str()), "rename"); }},
      {"rename of a directory with contents",
       [](const std::string& d) { succeeds(::rename((d + "/dir").c_str(), (d + "/dir2").c_str()), "rename"); }},
      {"rename over an existing name",
       [](const std::string& d) { succeeds(::rename((d + "/a2.txt").c_str(), (d + "/empty").c_str()), "rename"); }},
      {"unlink", [](const std::string& d) { succeeds(::unlink((d + "/empty").c_str()), "unlink"); }},
      {"mkdir", [](const std::string& d) { succeeds(::mkdir((d + "/gone").c_str(), 0755), "mkdir"); }},
      {"rmdir", [](const std::string& d) { succeeds(::rmdir((d + "/gone").c_str()), "rmdir"); }},
      {"a tree",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/tree/x/y");
         write_text_to(d + "/tree/x/y/z.txt", "z");
         write_text_to(d + "/tree/x/w.txt", "w");
       }},
      {"rm -r of a tree", [](const std::string& d) { std::filesystem::remove_all(d + "/tree"); }},
      {"a relative symbolic link",
       [](const std::string& d) { succeeds(::symlink("new.txt", (d + "/rel_link").c_str()), "symlink"); }},
      {"an absolute symbolic link",
       [](const std::string& d) {
         // The target is the full path of the master's file. A link is compared by its target
         // text, so the replica's must carry this very path, not one into its own tree.
         succeeds(::symlink((d + "/new.txt").c_str(), (d + "/abs_link").c_str()), "symlink");
       }},
      {"a dangling symbolic link",
       [](const std::string& d) { succeeds(::symlink("no/such/thing", (d + "/dangling").c_str()), "symlink"); }},
      {"a symbolic link to a directory",
       [](const std::string& d) { succeeds(::symlink("dir2", (d + "/dir_link").c_str()), "symlink"); }},
      {"a hard link",
       [](const std::string& d) { succeeds(::link((d + "/new.txt").c_str(), (d + "/hard.txt").c_str()), "link"); }},
      {"a write through the second name",
       [](const std::string& d) { write_text_to(d + "/hard.txt", " and more", O_WRONLY | O_APPEND); }},
      {"removal of one of its names",
       [](const std::string& d) { succeeds(::unlink((d + "/new.txt").c_str()), "unlink"); }},
      {"chmod of a file and a directory",
       [](const std::string& d) {
         // new.txt was unlinked in the row before, so hard.txt is now the file's only name.
         succeeds(::chmod((d + "/hard.txt").c_str(), 0751), "chmod");
         // 02750 carries the set-group-ID bit on top of the nine permission bits.
         succeeds(::chmod((d + "/dir2/inner").c_str(), 02750), "chmod");
       }},
      {"chown of a file, a directory and a link",
       [](const std::string& d) {
         // An id of -1 leaves that half of the ownership alone, so the three calls change both
         // ids, the user only and the group only. Giving files away needs root's privilege.
         succeeds(::chown((d + "/hard.txt").c_str(), 12345, 23456), "chown");
         succeeds(::chown((d + "/dir2").c_str(), 3456, -1), "chown");
         succeeds(::lchown((d + "/rel_link").c_str(), -1, 4567), "lchown");
       }},
      {"an old modification time set with utimensat",
       [](const std::string& d) {
         // UTIME_OMIT keeps the access time; the second element is the modification time. Its
         // 123,456,789 ns is finer than the 100 ns unit of the comparison, so the final 89 ns are
         // beyond what the test asks for.
         const timespec t[2] = {{0, UTIME_OMIT}, {946684800, 123456789}};
         succeeds(::utimensat(AT_FDCWD, (d + "/hard.txt").c_str(), t, 0), "utimensat");
         // AT_SYMLINK_NOFOLLOW sets the time of the link itself. Followed, abs_link would lead to
         // new.txt, which no longer exists, and the call would fail.
         succeeds(::utimensat(AT_FDCWD, (d + "/abs_link").c_str(), t, AT_SYMLINK_NOFOLLOW), "utimensat");
       }},
      {"names with spaces and UTF-8",
       [](const std::string& d) {
         write_text_to(d + "/a name with spaces.txt", "spaces");
         succeeds(::mkdir((d + "/dîr ü ✓").c_str(), 0755), "mkdir");
         write_text_to(d + "/dîr ü ✓/naïve – ünïcödé.txt", "utf-8");
       }},
      {"names with line ends and a tab",
       [](const std::string& d) {
         // Linux forbids only '/' and the null byte in a name, so line ends and tabs are ordinary
         // characters that must arrive unchanged.
         write_text_to(d + "/line\nend", "newline");
         write_text_to(d + "/cr\r\nlf\ttab", "return");
       }},
      {"names with a backslash and a colon",
       [](const std::string& d) {
         // The scenario writes paths as C:/data, where a colon ends the drive, and a backslash
         // separates directories on Windows. In these names both are plain characters and must not
         // split a path.
         write_text_to(d + "/a\\b.txt", "backslash");
         write_text_to(d + "/12:30.log", "colon");
         succeeds(::mkdir((d + "/x:y").c_str(), 0750), "mkdir");
         write_text_to(d + "/x:y/in\\side:too", "both");
         succeeds(::symlink("12:30.log", (d + "/to:log").c_str()), "symlink");
         succeeds(::link((d + "/12:30.log").c_str(), (d + "/x:y/hard\\12:30").c_str()), "link");
       }},
      {"a write, renames and a removal of such names",
       [](const std::string& d) {
         // The append also changes x:y/hard\12:30, the second name of the same file. The directory
         // is then renamed with everything in it, including the file moved there one call earlier.
         write_text_to(d + "/12:30.log", " and more", O_WRONLY | O_APPEND);
         succeeds(::chmod((d + "/x:y/in\\side:too").c_str(), 0600), "chmod");
         succeeds(::rename((d + "/a\\b.txt").c_str(), (d + "/x:y/c:\\d.txt").c_str()), "rename");
         succeeds(::rename((d + "/x:y").c_str(), (d + "/x:z").c_str()), "rename");
         succeeds(::unlink((d + "/to:log").c_str()), "unlink");
       }},
      {"a 64 MiB file in 1 MiB writes",
       [&mib](const std::string& d) {
         const int fd = ::open((d + "/large.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         // An assertion here leaves only the lambda; the ASSERT_NO_FATAL_FAILURE around make()
         // then ends the test.
         for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(fd, mib.data(), mib.size()), static_cast<ssize_t>(mib.size()));
         ASSERT_EQ(::close(fd), 0);
       }},
      // Leaves the trees smaller for the walks of the rest.
      {"unlink of the large file",
       [](const std::string& d) { succeeds(::unlink((d + "/large.bin").c_str()), "unlink"); }},
      {"500 small files",
       [](const std::string& d) {
         succeeds(::mkdir((d + "/many").c_str(), 0755), "mkdir");
         for (int i = 0; i < 500; ++i) write_text_to(d + "/many/f" + std::to_string(i), data_pattern(100 + i, 'f'));
       }},
  };
  for (const change_s& c : changes) {
    SCOPED_TRACE(c.what);
    // A change that could not be made ends the test, since later rows rely on it. One that does
    // not arrive is only recorded, and the rows after it are still tried.
    ASSERT_NO_FATAL_FAILURE(c.make(data()));
    std::string why;
    EXPECT_TRUE(arrives(&why)) << c.what << ": " << why;
  }
  // Asked before the stops below, while the engines can still answer: after all the changes both
  // must still be running.
  EXPECT_EQ(master.state(12), "Running");
  EXPECT_EQ(replica.state(12), "Running");
  EXPECT_EQ(master.process.stop(), 0) << master.process.output();
  EXPECT_EQ(replica.process.stop(), 0) << replica.process.output();
}

namespace {

// A tree outside the master's root for tar to pack: files in directories,
// with modes, owners and old times of their own, symbolic and hard links.
void make_tar_source(const std::string& dir) {
  // Gives 2,160 files before links.
  constexpr int dirs = 36;  // of 60 files each
  for (int d = 0; d < dirs; ++d) {
    const std::string sub = dir + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int f = 0; f < 60; ++f) {
      const std::string file = sub + "/f" + std::to_string(f) + ".txt";
      // Sizes run from 50 to 749 bytes, and the letter follows f: d = 11 and f = 40 give 700 % 700
      // = 0, thus 50 bytes of 'o'.
      write_text_to(file, data_pattern(50 + (d * 60 + f) % 700, static_cast<char>('a' + f % 26)));
      succeeds(::chmod(file.c_str(), f % 5 == 0 ? 0600 : f % 5 == 1 ? 0755 : 0644), "chmod");
      if (f % 9 == 0) succeeds(::lchown(file.c_str(), 1000 + d, 2000 + f), "chown");
      // Set last, as writing the content would move the time. f stays below 1,000, so each file
      // has its own second: d = 2, f = 5 gives 1500002005.
      const timespec t[2] = {{0, UTIME_OMIT}, {1500000000 + d * 1000 + f, 0}};
      succeeds(::utimensat(AT_FDCWD, file.c_str(), t, 0), "utimensat");
    }
    succeeds(::symlink("f1.txt", (sub + "/link_to_f1").c_str()), "symlink");
    // The links form a ring: d0 points to d1 and so on, and d35 back to d0, as (35 + 1) % 36 is 0.
    // A walk that followed them would never end.
    succeeds(::symlink(("../d" + std::to_string((d + 1) % dirs)).c_str(), (sub + "/next_dir").c_str()), "symlink");
    succeeds(::link((sub + "/f2.txt").c_str(), (sub + "/hard_f2").c_str()), "link");
    // d0/f3.txt gets a name in each of the other 35 directories, a group of 36 names across
    // directories, while hard_f2 makes a pair within one.
    if (d > 0) succeeds(::link((dir + "/d0/f3.txt").c_str(), (sub + "/hard_d0_f3").c_str()), "link");
  }
}

}  // namespace

// Programs no one here wrote, each a workload on the master's root followed by
// a walk of both trees: SQLite through its library in rollback-journal and
// WAL mode, Python compiling a copied library, tar extracting a tree with
// links, git committing and packing a repository.
TEST_F(e2e_fidelity, WorkloadsOfOtherProgramsReachTheReplicaExactly) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  // Kept apart from data(), so the programs' output files are not among the entries compared.
  const std::string tools = _root + "/tools";
  struct workload_s {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<workload_s> workloads{
      {"SQLite in rollback-journal mode", [&] { drive_database(data() + "/rollback.db", "DELETE"); }},
      {"SQLite in WAL mode", [&] { drive_database(data() + "/wal.db", "WAL"); }},
      {"python3 -m compileall over a copied library",
       [&] {
         std::filesystem::create_directories(data() + "/py");
         for (const char* package : {"json", "email", "http"})
           ASSERT_NO_FATAL_FAILURE(run_program(
               tools, {"/usr/bin/cp", "-a", std::string("/usr/lib/python3.11/") + package, data() + "/py/"}));
         // cp -a also brings along any compiled files with their times; -f makes compileall write
         // them again even where they look current.
         ASSERT_NO_FATAL_FAILURE(
             run_program(tools, {"/usr/bin/python3", "-m", "compileall", "-q", "-f", data() + "/py"}));
       }},
      {"tar extracting a tree with links",
       [&] {
         // The source and the archive are made outside data(), so only the extraction is a
         // workload for the engines. The p in -xpf applies the archived modes without the umask.
         ASSERT_NO_FATAL_FAILURE(make_tar_source(_root + "/tar_source"));
         ASSERT_NO_FATAL_FAILURE(
             run_program(tools, {"/usr/bin/tar", "-cf", _root + "/tree.tar", "-C", _root + "/tar_source", "."}));
         std::filesystem::create_directories(data() + "/untar");
         ASSERT_NO_FATAL_FAILURE(
             run_program(tools, {"/usr/bin/tar", "-xpf", _root + "/tree.tar", "-C", data() + "/untar"}));
       }},
      {"git init, commits and gc",
       [&] {
         const std::string repo = data() + "/repo";
         // With HOME in the test's root and the system configuration ignored, the host's git
         // settings have no effect on the commits.
         const std::vector<std::string> env{"HOME=" + _root, "GIT_CONFIG_NOSYSTEM=1"};
         auto git = [&](std::vector<std::string> args) {
           // gc.auto=0 keeps a commit from starting a collection of its own, and
           // gc.autoDetach=false keeps automatic ones out of the background. No git process may go
           // on writing once arrives() has listed the master's tree.
           std::vector<std::string> argv{"/usr/bin/git",
                                         "-C",
                                         repo,
                                         "-c",
                                         "user.name=Test",
                                         "-c",
                                         "user.email=test@example.com",
                                         "-c",
                                         "gc.auto=0",
                                         "-c",
                                         "gc.autoDetach=false"};
           argv.insert(argv.end(), args.begin(), args.end());
           run_program(tools, argv, env);
         };
         std::filesystem::create_directories(repo + "/src");
         ASSERT_NO_FATAL_FAILURE(git({"init", "-q"}));
         for (int i = 0; i < 40; ++i)
           write_text_to(repo + "/src/f" + std::to_string(i) + ".c", data_pattern(300 + i * 37, 'g'));
         ASSERT_NO_FATAL_FAILURE(git({"add", "-A"}));
         ASSERT_NO_FATAL_FAILURE(git({"commit", "-q", "-m", "first"}));
         // Rewrites f0, f3 and so on up to f39, 14 files. f1 is not among them, which matters: git
         // rm refuses a file with uncommitted changes.
         for (int i = 0; i < 40; i += 3)
           write_text_to(repo + "/src/f" + std::to_string(i) + ".c", data_pattern(500 + i, 'h'));
         ASSERT_NO_FATAL_FAILURE(git({"rm", "-q", "src/f1.c"}));
         ASSERT_NO_FATAL_FAILURE(git({"commit", "-q", "-a", "-m", "second"}));
         // Moves loose objects into a pack and deletes their files, so the replica sees many
         // removals along with a few new files.
         ASSERT_NO_FATAL_FAILURE(git({"gc", "-q"}));
       }},
  };
  for (const workload_s& w : workloads) {
    SCOPED_TRACE(w.what);
    ASSERT_NO_FATAL_FAILURE(w.run());
    std::string why;
    EXPECT_TRUE(arrives(&why)) << w.what << ": " << why;
  }
  // The replica's databases pass their check and hold the master's rows.
  for (const char* db : {"/rollback.db", "/wal.db"}) {
    const std::string on_replica = check_and_rows(copy() + db);
    // Checked apart from the comparison below, which two equally broken databases would pass.
    EXPECT_EQ(on_replica.substr(0, 4), "ok|\n") << db;
    EXPECT_EQ(on_replica, check_and_rows(data() + db)) << db;
  }
  EXPECT_EQ(replica.state(12), "Running");
  EXPECT_EQ(master.process.stop(), 0) << master.process.output();
  EXPECT_EQ(replica.process.stop(), 0) << replica.process.output();
}

namespace {

// One entry of a tree made before the engines start: its mode, owner and time
// are not those a new entry gets.
struct made_entry_s {
  // Relative to the top of the tree. A parent must stand before its contents, as make_entries()
  // goes through the table once to create them.
  const char* rel;
  char kind;  // 'f' file, 'd' directory, 'l' symbolic link (target in text)
  const char* text;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  int64_t mtime;
  long mtime_ns;
};

// The nanoseconds are all multiples of 100, so a comparison in 100 ns units loses nothing of them.
// shared has the set-group-ID bit and drop the sticky bit, beyond the usual permissions.
const std::vector<made_entry_s> made_before_run{
    {"private", 'd', "", 0750, 1000, 1000, 1400000000, 0},
    {"private/secret.txt", 'f', "secret", 0600, 1000, 1000, 1500000000, 123456700},
    {"private/group.txt", 'f', "group", 0640, 1001, 2002, 1500000001, 0},
    {"shared", 'd', "", 02775, 0, 3003, 1400000100, 500},
    {"shared/tool.sh", 'f', "#!/bin/sh\n", 0755, 0, 0, 1500000002, 999999900},
    {"shared/read_only.txt", 'f', "read only", 0444, 4004, 4004, 1500000003, 0},
    {"drop", 'd', "", 01733, 0, 0, 1400000200, 0},
    {"plain.txt", 'f', "plain", 0644, 0, 0, 1500000004, 0},
    {"to_secret", 'l', "private/secret.txt", 0777, 1000, 1000, 1500000005, 0},
    {"to_shared", 'l', "shared", 0777, 1001, 1001, 1500000006, 0},
};

// Makes the entries beneath d, parents first, then sets the directories' times
// (an entry made inside a directory moves its time).
void make_entries(const std::string& d) {
  for (const made_entry_s& e : made_before_run) {
    const std::string p = d + "/" + e.rel;
    if (e.kind == 'd') {
      // The mode here is provisional. The chmod below sets the final one, which the umask does not
      // touch.
      succeeds(::mkdir(p.c_str(), 0700), "mkdir " + p);
    } else if (e.kind == 'l') {
      succeeds(::symlink(e.text, p.c_str()), "symlink " + p);
    } else {
      write_text_to(p, e.text);
    }
    succeeds(::lchown(p.c_str(), e.uid, e.gid), "lchown " + p);
    // After lchown, because a change of owner can clear set-ID bits. Links are skipped since chmod
    // follows them: on to_secret it would alter private/secret.txt.
    if (e.kind != 'l') succeeds(::chmod(p.c_str(), e.mode), "chmod " + p);
  }
  for (const bool dirs : {false, true})
    for (const made_entry_s& e : made_before_run) {
      // The first pass takes files and links, the second directories. All entries exist by now,
      // and setting a time inside a directory does not move the directory's own.
      if ((e.kind == 'd') != dirs) continue;
      const timespec t[2] = {{0, UTIME_OMIT}, {time_t(e.mtime), e.mtime_ns}};
      succeeds(::utimensat(AT_FDCWD, (d + "/" + e.rel).c_str(), t, AT_SYMLINK_NOFOLLOW), "utimensat");
    }
}

// What a replica's entries may have been left with: other modes, owners and
// times, the contents and names untouched.
void spoil_entries(const std::string& d) {
  for (const made_entry_s& e : made_before_run) {
    const std::string p = d + "/" + e.rel;
    succeeds(::lchown(p.c_str(), 0, 0), "lchown " + p);
    if (e.kind != 'l') succeeds(::chmod(p.c_str(), e.kind == 'd' ? 0755 : 0644), "chmod " + p);
  }
  for (const made_entry_s& e : made_before_run) {
    // The time is what makes every entry differ: plain.txt already has owner 0:0 and mode 0644, so
    // nothing else about it changes. A time of 1500000000.123456700 becomes 1500003600.0.
    const timespec t[2] = {{0, UTIME_OMIT}, {time_t(e.mtime + 3600), 0}};
    succeeds(::utimensat(AT_FDCWD, (d + "/" + e.rel).c_str(), t, AT_SYMLINK_NOFOLLOW), "utimensat");
  }
}

}  // namespace

// A tree that was there before the first run reaches the replica with its
// modes, owners and times by the first synchronisation; every later one, of
// either level, by times or by digests, mends a replica whose entries lost them.
// Its link to a directory of the tree is no link left out.
TEST_F(e2e_fidelity, ATreeMadeBeforeTheFirstRunReachesTheReplicaExactly) {
  // The capture already runs from SetUp(), but no engine does, so the entries are in place before
  // the master first starts.
  ASSERT_NO_FATAL_FAILURE(make_entries(data()));
  ASSERT_NO_FATAL_FAILURE(start_pair());
  // Asks for the directories' times too, which make_entries() sets and spoil_entries() moves.
  const ha_test::tree_compare_s exactly{.time_unit_ns = 100, .dir_times = true};
  struct sync_s {
    const char* what;
    std::vector<std::string> values;
  };
  const std::vector<sync_s> syncs{
      {"the first, file level", {"Type=0", "IsSync=True", "MD5=False"}},
      {"file level", {"Type=0", "IsSync=True", "MD5=False"}},
      {"file level by digests", {"Type=0", "IsSync=True", "MD5=True"}},
      {"block level", {"Type=1", "IsSync=True", "MD5=False"}},
      {"block level by digests", {"Type=1", "IsSync=True", "MD5=True"}},
  };
  // The trace is cumulative and may already hold this mark, so the count before the first request
  // is the base. With a base of 1, the first synchronisation waits for 2 and the next for 3.
  size_t ended = ha_test::count_of(master.trace(), "SR00193");
  for (const sync_s& s : syncs) {
    SCOPED_TRACE(s.what);
    // s refers to the element itself, so its address tells the first one, which meets a replica
    // not yet spoiled.
    if (&s != &syncs.front()) {
      ASSERT_NO_FATAL_FAILURE(spoil_entries(copy()));
      // Shows that the spoiling took hold; otherwise a synchronisation that did nothing would
      // pass.
      ASSERT_FALSE(ha_test::tree_differences(data(), copy(), exactly).empty());
    }
    const std::string answer = send(master.root, master.port, "Synchronize", s.values);
    // A true result is not taken as the end of the synchronisation; the next mark in the trace is.
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
    ++ended;
    ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::count_of(master.trace(), "SR00193") >= ended; },
                                  std::chrono::seconds(120)))
        << traces();
    // Compared once, without polling: the replica must already be exact when the master reports
    // the end.
    const std::vector<std::string> left = ha_test::tree_differences(data(), copy(), exactly);
    EXPECT_TRUE(left.empty()) << s.what << ": " << ::testing::PrintToString(left);
  }
  EXPECT_EQ(master.state(12), "Running");
  // The link to a directory of the root left nothing out.
  EXPECT_EQ(ha_test::count_of(master.notifications(), "WR02167"), 0u) << master.notifications();
  EXPECT_EQ(master.process.stop(), 0) << master.process.output();
  EXPECT_EQ(replica.process.stop(), 0) << replica.process.output();
}
