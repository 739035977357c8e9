#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "vazed/capture_policy.h"

namespace {

class kernel_path_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nVolume{01234567-89ab-cdef-0123-456789abcdef} = drives/V\n";
  }
};

}  // namespace

// Journal directories and volume roots come from the engine as kernel paths: any other
// form would pass through as a host path relative to the daemon's working folder.
TEST_F(kernel_path_test, only_kernel_forms_of_known_volumes_map) {
  const std::string& r = _root;
  struct case_s {
    const char* kernel;
    std::string host;
  } cases[] = {
      {"\\??\\C:\\spool", r + "/drives/C/spool"},
      {"\\\\?\\C:\\spool\\", r + "/drives/C/spool"},
      {"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\spool/", r + "/drives/V/spool"},
      {"\\??\\D:\\spool", ""},
      {"X\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\spool", ""},
      {"spool", ""},
      {"/tmp/spool", ""},
      {"C:\\spool", ""},
      {"\\??", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vazed::host_of_kernel_path(c.kernel), c.host) << c.kernel;
}
