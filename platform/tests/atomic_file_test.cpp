#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
#include "platform/fault_fs.h"
#include "platform/last_error.h"

namespace {

class atomic_file_test : public host_root_fixture {};

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(atomic_file_test, ReplacesTheWholeFileWithItsModeAndLeavesNothingBeside) {
  const std::string path = _root + "/list.xml";
  std::ofstream(path) << "old text that is longer";
  ASSERT_TRUE(plat::write_file_atomic(path, "new", 0600));
  EXPECT_EQ(read(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(_root)) entries += e.path().filename().string().rfind("list.xml", 0) == 0;
  EXPECT_EQ(entries, 1u);
}

TEST_F(atomic_file_test, AFailedWriteKeepsTheOldFileAndSaysWhy) {
  const std::string path = _root + "/dir/list.xml";
  EXPECT_FALSE(plat::write_file_atomic(path, "new", 0644));
  EXPECT_EQ(plat::last_error(), 2u);  // ENOENT as ERROR_FILE_NOT_FOUND
  // A directory in the file's place: the rename fails, the temporary goes.
  std::filesystem::create_directories(_root + "/taken");
  EXPECT_FALSE(plat::write_file_atomic(_root + "/taken", "new", 0644));
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(_root)) entries += e.path().filename().string().rfind("taken.", 0) == 0;
  EXPECT_EQ(entries, 0u);
}

// The disk fails at a step of the replacement: the old file stays whole,
// nothing is left beside it, and the failure is the disk's.
TEST_F(atomic_file_test, ADiskThatFailsAStepKeepsTheOldFile) {
  const std::string path = _root + "/list.xml";
  struct case_s {
    const char* what;
    plat::fs_fault_s fault;
    uint32_t error;
  } cases[] = {
      {"the write finds the disk full", {plat::fs_step_e::write, "*/list.xml.*", ENOSPC, 1, 0}, 112},
      {"the sync fails", {plat::fs_step_e::sync, "*/list.xml.*", EIO, 1, 0}, 1117},
      {"the rename fails", {plat::fs_step_e::rename, "*/list.xml", EIO, 1, 0}, 1117},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path) << "old";
    plat::fault_fs_c faults;
    plat::fs_scope_c installed(faults);
    faults.add(c.fault);
    EXPECT_FALSE(plat::write_file_atomic(path, "new", 0644));
    EXPECT_EQ(plat::last_error(), c.error);
    EXPECT_EQ(read(path), "old");
    EXPECT_EQ(faults.failures(), 1u);
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(_root)) entries += e.path().filename().string().rfind("list.xml", 0) == 0;
    EXPECT_EQ(entries, 1u);
  }
}

// A file that must be new: one already there stays as it was, and a disk
// that refuses the new name's directory sync leaves no file to trip a retry.
TEST_F(atomic_file_test, ANewFileNeverReplacesOneAndIsThereOnlyWhenOnDisk) {
  const std::string path = _root + "/saved.hive";
  std::ofstream(path) << "old";
  EXPECT_FALSE(plat::write_new_file_atomic(path, "new", 0644));
  EXPECT_EQ(plat::last_error(), 183u);  // EEXIST as ERROR_ALREADY_EXISTS
  EXPECT_EQ(read(path), "old");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  {
    plat::fault_fs_c faults;
    plat::fs_scope_c installed(faults);
    faults.add({plat::fs_step_e::sync_dir, "*", EIO, 1, 0});
    EXPECT_FALSE(plat::write_new_file_atomic(path, "new", 0644));
    EXPECT_EQ(plat::last_error(), 1117u);
    EXPECT_EQ(faults.failures(), 1u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(_root));
  ASSERT_TRUE(plat::write_new_file_atomic(path, "new", 0640));
  EXPECT_EQ(read(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
