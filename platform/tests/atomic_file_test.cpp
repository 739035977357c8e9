#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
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

}  // namespace
