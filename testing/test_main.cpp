// Test entry point: every test program gets a temporary directory of its own,
// so test cases running in parallel processes never share scratch files.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hatest.XXXXXX";
  std::string dir;
  if (::mkdtemp(tmpl.data()) != nullptr) {
    dir = tmpl;
    ::setenv("TEST_TMPDIR", (dir + "/").c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return rc;
}
