// Named streams kept under the host root: their index reaches the disk
// through the file-system seam.
#include "platform/named_streams.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/fault_fs.h"

namespace {

class named_streams_test : public host_root_fixture {
 protected:
  std::vector<std::string> names(const std::string& file) {
    std::vector<plat::named_stream_s> streams;
    EXPECT_TRUE(plat::list_named_streams(file, &streams));
    std::vector<std::string> out;
    for (const auto& s : streams) out.push_back(s.name);
    return out;
  }
};

// A step of the index's write the disk refuses fails the new stream: the
// index still names the streams it had, and no temporary stays beside it.
TEST_F(named_streams_test, AnIndexTheDiskRefusesKeepsTheStreamsThereWere) {
  put("f.txt", "data");
  const std::string file = host("f.txt");
  std::string first;
  ASSERT_TRUE(plat::named_stream_path(file, "a", true, &first));
  const std::string dir = std::filesystem::path(first).parent_path();
  const struct {
    const char* what;
    plat::fs_fault_s fault;
  } cases[] = {
      {"the disk is full", {plat::fs_step_e::write, "*/:index.*", ENOSPC, 1, 0}},
      {"the sync fails", {plat::fs_step_e::sync, "*/:index.*", EIO, 1, 0}},
      {"the rename fails", {plat::fs_step_e::rename, "*/:index", EIO, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plat::fault_fs_c faults;
    faults.add(c.fault);
    std::string path;
    {
      plat::fs_scope_c installed(faults);
      EXPECT_FALSE(plat::named_stream_path(file, "b", true, &path));
    }
    EXPECT_EQ(faults.failures(), 1u);
    EXPECT_EQ(names(file), std::vector<std::string>{"a"});
    for (auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().rfind(":index.", 0), std::string::npos) << e.path();
  }
  std::string second;
  ASSERT_TRUE(plat::named_stream_path(file, "b", true, &second));
  EXPECT_EQ(names(file), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
