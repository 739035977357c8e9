#include "platform/program_pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The resident KiB of this process's executable mappings of its own program file.
long program_code_rss() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  const std::string self(exe, static_cast<size_t>(n));
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool code = false;
  long kib = 0;
  while (std::getline(smaps, line)) {
    std::istringstream in(line);
    std::string first, perms, offset, dev, inode, path;
    in >> first;
    if (first.back() != ':') {
      in >> perms >> offset >> dev >> inode >> path;
      code = path == self && perms.size() > 2 && perms[2] == 'x';
    } else if (code && first == "Rss:") {
      long k = 0;
      in >> k;
      kib += k;
    }
  }
  return kib;
}

int written_at_load = 42;
int* volatile const relocated = &written_at_load;  // a pointer the loader fills in (relocated data)

TEST(program_pages, TheStartsCodeGoesAndWhatRunsMapsItAgain) {
  const long before = program_code_rss();
  ASSERT_GT(before, 256);
  EXPECT_GT(plat::release_program_pages(), static_cast<size_t>(before) << 10);
  // What ran since (the reading of smaps, the library's calls) is back; the rest is not.
  const long after = program_code_rss();
  EXPECT_LT(after, before / 2);
  // The relocated data keeps its values, and the code runs on.
  EXPECT_EQ(*relocated, 42);
  EXPECT_GT(program_code_rss(), 0);
}

}  // namespace
