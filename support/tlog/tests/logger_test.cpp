/*
 * Runs the logger on real files in a temporary directory and checks how it names, numbers,
 * rotates, trims and locks them, along with the path helpers. The current file carries no number;
 * when it is rotated it gets the number after the highest one known. Tests call start for the
 * first settings load, then write or change settings and compare the files on disk with the
 * logger's own list of rotated files. Each logger test has its own directory, which TearDown
 * removes.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "logger.h"
#include "platform/host_root.h"
#include "test_support.h"
#include "tlog_path.h"
#include "tr_stream.h"

using tlog_test::file_exists;
using tlog_test::list_dir;
using tlog_test::read_file;
using tlog_test::write_file;

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tlog_test::make_temp_dir();
    // The directory is only named here, not created, so a test can check that the logger makes it.
    dir = root + "/logs/";
  }
  void TearDown() override { tlog_test::remove_tree(root); }

  // A first configuration load: directory, scan, name, open.
  void start(logger_c& l, bool add_pid = false, uint64_t size = 5242880, uint64_t keep = 5) {
    tr_stream_c err;
    // A failed check in this helper leaves only the helper; the calling test carries on.
    l.apply_settings(add_pid, size, keep, dir.c_str(), "B", false, logger_c::reopen_always, &err);
    ASSERT_STREQ(err.c_str(), "");
  }
  // Returns the names in the order of the logger's own list, which the tests expect to run from
  // the newest number to the oldest.
  std::vector<std::string> rotated(logger_c& l) {
    std::vector<std::string> names;
    ptr_list_iterator_c it(&l.rotated_files());
    for (const void* p = it.first(); p; p = it.next()) {
      std::string n = static_cast<const char*>(p);
      // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
      names.push_back(n.substr(n.rfind('/') + 1));
    }
    return names;
  }

  std::string root, dir;
};

// A log file starts with the three-byte UTF-8 mark, then the date line, then the title whose
// captured number is read back by header_number.
const char* const header_pattern =
    "^\xEF\xBB\xBF[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n"
    " TLOG Log File #(\\d+), Version = 16\\.5\\.7\\.4795\r\n";

// Returns -1 when the header does not match, a value no real file number can have.
int header_number(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(header_pattern))) return -1;
  return std::stoi(m[1]);
}

}  // namespace

TEST_F(LoggerTest, FirstStartInEmptyDirectory) {
  logger_c l;
  start(l);
  EXPECT_EQ(l.current_file_name(), dir + "B.log");
  std::string text = read_file(dir + "B.log");
  EXPECT_EQ(header_number(text), 0) << text;
  // The byte count leaves out the three bytes of the UTF-8 mark.
  EXPECT_EQ(l.bytes_written(), text.size() - 3);
  // Log directories are not world-writable.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
}

TEST_F(LoggerTest, AdoptsEarlierRunAndRotatesOnEveryOpen) {
  tlog_path_n::create_directory(dir);
  write_file(dir + "B.log", "old current\n");
  // 3 is the highest number for this base name, so the leftover B.log becomes number 4.
  // Other.log.9 has a different base name and must not raise the count.
  write_file(dir + "B.log.3", "three\n");
  write_file(dir + "Other.log.9", "not ours\n");
  logger_c l;
  start(l);
  EXPECT_EQ(read_file(dir + "B.log.4"), "old current\n");
  EXPECT_EQ(header_number(read_file(dir + "B.log")), 4);
  EXPECT_EQ(rotated(l), (std::vector<std::string>{"B.log.4", "B.log.3"}));

  // A reload from the file always starts a new file.
  l.write("prefix ", 7, "line\r\n", 6);
  tr_stream_c err;
  // The null base name keeps "B" from the first load, as the file names below show.
  l.apply_settings(false, 5242880, 5, dir.c_str(), nullptr, false, logger_c::reopen_always, &err);
  EXPECT_NE(read_file(dir + "B.log.5").find("prefix line\r\n"), std::string::npos);
  EXPECT_EQ(header_number(read_file(dir + "B.log")), 5);
  EXPECT_EQ(rotated(l), (std::vector<std::string>{"B.log.5", "B.log.4", "B.log.3"}));
  EXPECT_TRUE(file_exists(dir + "Other.log.9"));
}

TEST_F(LoggerTest, TrimKeepsTheNewestRotatedFiles) {
  tlog_path_n::create_directory(dir);
  // Seven files with a limit of five means 1 and 2 are deleted. No B.log is left over from an
  // earlier run, so nothing is moved and the highest number stays 7.
  for (int n : {1, 2, 3, 4, 5, 6, 7}) write_file(dir + "B.log." + std::to_string(n), "x");
  logger_c l;
  start(l);
  EXPECT_EQ(rotated(l),
            (std::vector<std::string>{"B.log.7", "B.log.6", "B.log.5", "B.log.4", "B.log.3"}));
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"B.log", "B.log.3", "B.log.4", "B.log.5",
                                                     "B.log.6", "B.log.7"}));
  EXPECT_EQ(header_number(read_file(dir + "B.log")), 7);
}

TEST_F(LoggerTest, RotatesWhenTheSizeLimitIsReached) {
  logger_c l;
  start(l);
  ASSERT_EQ(l.highest_number(), 0u);
  // Fills the file to exactly one byte below the limit, counting the header already written.
  std::string chunk(5242880 - l.bytes_written() - 1, 'a');
  l.write("", 0, chunk.data(), chunk.size());
  EXPECT_EQ(l.highest_number(), 0u);  // one byte short
  l.write("p", 1, "qr", 2);            // reaches the limit: stays whole in the old file
  EXPECT_EQ(l.highest_number(), 1u);
  std::string old = read_file(dir + "B.log.1");
  // The count stood at the limit less 1 and three bytes were added, giving the limit plus 2; the
  // other 3 bytes are the UTF-8 mark, which is not counted.
  EXPECT_EQ(old.size(), 3 + 5242880u + 2);
  EXPECT_EQ(old.substr(old.size() - 3), "pqr");
  EXPECT_EQ(header_number(read_file(dir + "B.log")), 1);

  // A limit of 0 rotates at every write.
  tr_stream_c err;
  // Changing only the size limit must not reopen the file: the two writes that follow account for
  // the whole step from 1 to 3.
  l.apply_settings(false, 0, 5, nullptr, nullptr, false, logger_c::reopen_if_changed, &err);
  l.write("", 0, "x", 1);
  l.write("", 0, "y", 1);
  EXPECT_EQ(l.highest_number(), 3u);
}

TEST_F(LoggerTest, ProcessIdInTheName) {
  std::string pid = std::to_string(::getpid());
  tlog_path_n::create_directory(dir);
  // Numbers are shared by all process ids of one base name: the highest here is 2, so the leftover
  // of process 77 becomes number 3.
  write_file(dir + "B_1.log.2", "other pid rotated");
  write_file(dir + "B_77.log", "other pid current");
  logger_c l;
  start(l);
  // The other process's current file became the leftover and was moved.
  EXPECT_EQ(read_file(dir + "B_77.log.3"), "other pid current");
  EXPECT_EQ(rotated(l), (std::vector<std::string>{"B_77.log.3", "B_1.log.2"}));

  // Turning the process id on moves the current file to the next number.
  tr_stream_c err;
  l.apply_settings(true, 5242880, 5, nullptr, nullptr, false, logger_c::reopen_if_changed, &err);
  EXPECT_EQ(l.current_file_name(), dir + "B_" + pid + ".log");
  // Numbers 2 and 3 are taken by the files of the other process ids, so B.log moves to 4.
  EXPECT_TRUE(file_exists(dir + "B.log.4"));
  EXPECT_TRUE(file_exists(dir + "B_" + pid + ".log"));

  // Changing the process id continues in a file of the new name.
  l.change_pid(::getpid());
  EXPECT_EQ(l.current_file_name(), dir + "B_" + pid + ".log");
  l.change_pid(4242);
  EXPECT_EQ(l.current_file_name(), dir + "B_4242.log");
  EXPECT_TRUE(l.is_open());
}

TEST_F(LoggerTest, LeavesTheLiveFileOfAnotherLoggerAlone) {
  tlog_path_n::create_directory(dir);
  std::string other = dir + "B_99.log";
  write_file(other, "live\n");
  int fd = ::open(other.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so a lock taken through this descriptor acts like
  // that of another process although it is held in the same one.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  logger_c l;
  start(l);
  EXPECT_EQ(read_file(other), "live\n");
  // The locked file is neither renamed nor listed, which leaves the logger with no rotated files.
  EXPECT_EQ(rotated(l).size(), 0u);

  // A second logger on the same file cannot open it.
  logger_c twin;
  tr_stream_c err;
  // The first logger still has B.log open, so the second must report the failure and stay closed
  // instead of writing into the same file.
  twin.apply_settings(false, 5242880, 5, dir.c_str(), "B", true, logger_c::reopen_always, &err);
  EXPECT_EQ(std::string(err.c_str()), "Unable to open logfile " + dir + "B.log, err=32");
  EXPECT_FALSE(twin.is_open());
  ::close(fd);
}

TEST_F(LoggerTest, OpenFailureIsReported) {
  // A regular file takes the place of the parent directory, so the log directory cannot be created
  // below it.
  write_file(root + "/file", "x");
  logger_c l;
  tr_stream_c err;
  l.apply_settings(false, 5242880, 5, (root + "/file/sub").c_str(), "B", false,
                   logger_c::reopen_always, &err);
  EXPECT_EQ(std::string(err.c_str()), "Unable to open logfile " + root + "/file/sub/B.log, err=3");
  EXPECT_FALSE(l.in_use());
  l.write("a", 1, "b", 1);  // dropped without a file
}

TEST(LogPath, NormalForm) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a//b/./c/", "/a/b/c"},     {"/a/b/../c", "/a/c"},       {"\\\\?\\C:\\x\\y", "C:/x/y"},
      {"\\\\srv\\share\\d", "//srv/share/d"}, {"C:\\", "C:/"},     {"C:", "C:"},
      {"/..", "/.."},               {"../x", "../x"},            {"/", "/"},
      {"a/b", "a/b"},
  };
  for (auto& k : cases) EXPECT_EQ(tlog_path_n::normal_form(k.in), k.out) << k.in;
}

TEST(LogPath, InsideDirectory) {
  std::string root = tlog_test::make_temp_dir();
  ASSERT_EQ(::mkdir((root + "/log").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc", (root + "/log/out").c_str()), 0);
  // The path may not exist yet, as with sub/new. "/logx" shares the leading text but is another
  // directory, and log/out is a link that leads outside, so neither a text compare nor an
  // unresolved path would do.
  struct {
    std::string path;
    bool inside;
  } cases[] = {
      {root + "/log", true},          {root + "/log/sub/new", true},
      {root + "/log/../x", false},    {root + "/logx", false},
      {root + "/log/out/passwd", false}, {"relative", false},
      {"/etc/passwd", false},
  };
  for (auto& k : cases) EXPECT_EQ(tlog_path_n::is_inside(root + "/log/", k.path), k.inside) << k.path;
  tlog_test::remove_tree(root);
}
