// Whether the daemon takes its requests over io_uring, and the line that says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "vazed/fuse_fs.h"

namespace {

// Pairs each value of the option with a setting file that says on, says off or was never written.
// The last two cases name a file that contradicts the option, so they show that 0 and 1 overrule
// it and only -1 reads the choice from it.
TEST(uring_choice, the_option_chooses_and_the_fuse_module_by_default) {
  const std::string dir = std::getenv("TEST_TMPDIR");
  const std::string on = dir + "/on", off = dir + "/off", missing = dir + "/missing";
  std::ofstream(on) << "Y\n";
  std::ofstream(off) << "N\n";
  struct case_s {
    int asked;
    const std::string* setting;
    bool rings;
    const char* said;
  };
  const case_s cases[] = {
      {-1, &on, true, "requests over io_uring: the fuse module's enable_uring is on; libfuse "},
      {-1, &off, false, "requests over /dev/fuse: the fuse module's enable_uring is off"},
      {-1, &missing, false, "requests over /dev/fuse: the fuse module offers no io_uring (no "},
      {0, &on, false, "requests over /dev/fuse (--no-io-uring)"},
      {1, &off, true, "requests over io_uring where the kernel takes them (--io-uring); libfuse "},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.said);
    std::string said;
    EXPECT_EQ(vazed::choose_uring(c.asked, *c.setting, &said), c.rings);
    // rfind() from position 0 matches only a prefix, so the rest of the line may differ between
    // hosts.
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos);
  }
}

}  // namespace
