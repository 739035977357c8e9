/*
 * Checks the directory, environment and run mode helpers against a made-up host root. The
 * temporary directory and the run mode are read once per process, so each expectation on them runs
 * in a forked child that reads them afresh and reports back through a pipe or its exit code. A
 * child inherits the host root and environment of the parent at the moment of the fork, so a test
 * must set both before it asks. Tests that change the host root set it back to the empty string at
 * their end.
 */
#include "utl/program_dirs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "remove_tree.h"
#include "utl/registry.h"
#include "utl/stream.h"

namespace {

// The temporary directory a fresh process computes with ZKTMPDIR as given
// (null: unset); the directory is read once per process.
std::string tmp_dir_in_child(const char* zktmpdir) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (zktmpdir)
      ::setenv("ZKTMPDIR", zktmpdir, 1);
    else
      ::unsetenv("ZKTMPDIR");
    char buf[4096];
    utl_n::get_tmp_dir(buf);
    // Later changes are not seen.
    ::setenv("ZKTMPDIR", "/changed", 1);
    char again[4096];
    utl_n::get_tmp_dir(again);
    // A second answer that differs from the first is reported as the word "changed", which matches
    // none of the expected directories.
    const std::string r = std::strcmp(buf, again) == 0 ? std::string(buf) : std::string("changed");
    ssize_t n = ::write(p[1], r.data(), r.size());
    ::_exit(n == ssize_t(r.size()) ? 0 : 1);
  }
  ::close(p[1]);
  // The read loop ends when read returns 0, and that comes only once every write end is closed.
  // The parent's own copy therefore has to be closed first, or the loop would wait forever.
  std::string r;
  char b[512];
  ssize_t n;
  while ((n = ::read(p[0], b, sizeof b)) > 0) r.append(b, size_t(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

TEST(ProgramDirs, TemporaryDirectory) {
  plat::set_host_root("/tmp/some_host");
  EXPECT_EQ(tmp_dir_in_child("d:/scratch"), "d:/scratch");
  // An empty variable counts as unset: both fall back to "/tmp" below the host root.
  EXPECT_EQ(tmp_dir_in_child(""), "/tmp/some_host/tmp");
  EXPECT_EQ(tmp_dir_in_child(nullptr), "/tmp/some_host/tmp");
  plat::set_host_root("");
  utl_n::get_tmp_dir(nullptr);
}

TEST(ProgramDirs, EnvironmentValues) {
  utl_stream_c s("old", 3);
  ::unsetenv("PROGRAM_DIRS_TEST_VAR");
  EXPECT_STREQ(utl_n::get_env_value("PROGRAM_DIRS_TEST_VAR", s), "");
  EXPECT_EQ(s.length(), 0u);
  ::setenv("PROGRAM_DIRS_TEST_VAR", "", 1);
  EXPECT_STREQ(utl_n::get_env_value("PROGRAM_DIRS_TEST_VAR", s), "");
  ::setenv("PROGRAM_DIRS_TEST_VAR", "v a l", 1);
  EXPECT_STREQ(utl_n::get_env_value("PROGRAM_DIRS_TEST_VAR", s), "v a l");
  EXPECT_STREQ(utl_n::get_env_value("PROGRAM_DIRS_TEST_VAR", s), "v a l");  // emptied first
  ::unsetenv("PROGRAM_DIRS_TEST_VAR");
}

TEST(ProgramDirs, ModuleDirectories) {
  utl_stream_c s;
  utl_n::get_module_dir(nullptr, s);
  EXPECT_EQ(std::string(s.c_str()), plat::program_file_dir());
  EXPECT_NE(s.last_char(), '/');
  // A loaded library by its Windows name.
  utl_n::get_module_dir(u"mtk.dll", s);
  ASSERT_TRUE(s.is_not_empty());
  // The Windows name mtk.dll stands for libmtk.so. The directory comes back without a closing
  // slash, so one is added here.
  EXPECT_EQ(::access((std::string(s.c_str()) + "/libmtk.so").c_str(), F_OK), 0);
  utl_stream_c again;
  // Neither the directory in the given name nor its letter case matters, only the file name does.
  utl_n::get_module_dir(u"C:\\Program Files\\MTK.DLL", again);
  EXPECT_STREQ(again.c_str(), s.c_str());
  // The stream still holds the directory found before, so the empty result also shows that old
  // text is cleared.
  utl_n::get_module_dir(u"not-loaded-here.dll", s);
  EXPECT_STREQ(s.c_str(), "");
}

// The run mode a fresh process reads (it is read once per process).
bool run_mode_in_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit code 1 means disk run mode, 0 means not, and 2 means that two reads in one process
    // disagreed.
    const bool first = utl_n::is_disk_run_mode();
    ::_exit(first == utl_n::is_disk_run_mode() ? (first ? 1 : 0) : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(ProgramDirs, RunModeFromTheRegistry) {
  char tmpl[] = "/tmp/run_mode_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  plat::set_host_root(tmpl);
  const char* key_path = "SOFTWARE\\QV\\Keldrane TDX\\Keldrane Disk";
  EXPECT_FALSE(run_mode_in_child());  // no key
  ASSERT_EQ(registry_key_c::create_key(key_path, 3, true), 0u);
  {
    registry_key_c key(key_path, 3);
    EXPECT_FALSE(run_mode_in_child());  // no value
    ASSERT_EQ(key.set_value("Run_Mode", "1"), 0u);
    EXPECT_FALSE(run_mode_in_child());  // not a DWORD
    // A number of the right type is not enough: 2 reads as false and 1 as true.
    ASSERT_EQ(key.set_value("Run_Mode", uint32_t(2)), 0u);
    EXPECT_FALSE(run_mode_in_child());
    ASSERT_EQ(key.set_value("Run_Mode", uint32_t(1)), 0u);
    EXPECT_TRUE(run_mode_in_child());
  }
  plat::set_host_root("");
  ha_test::remove_tree(tmpl);
}

}  // namespace
