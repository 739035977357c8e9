// A snapshot builder's spool file: the last release decides whether the
// snapshot stays on disk. A replica's file-level synchroniser hands its
// snapshot's path to the router for sending and releases its own holder
// keeping the file; deleting it there lost the snapshot before it was sent.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "replication/rep_spool.h"
#include "service/builder_spool_file.h"
#include "transport/z_file.h"

namespace {

class builder_spool_file : public host_root_fixture {};

TEST_F(builder_spool_file, TheLastReleaseDecidesWhetherTheSnapshotStays) {
  struct case_s {
    const char* name;
    bool keep;
  } cases[] = {{"released", false}, {"kept for the sender", true}};
  rep_spool_c spool(nullptr, 1, _root.c_str(), nullptr);
  for (const case_s& c : cases) {
    const std::string path = _root + "/2_0_10.5";
    std::ofstream(path) << "snapshot";
    spool_file_c* entry = spool.add_file_to_spool(path.c_str());
    ASSERT_NE(entry, nullptr);
    auto* file = new builder_spool_file_c(z_file_c(zft_dir_snapshot, path.c_str(), 'P', 0), entry);
    file->add_holder();
    file->release();  // not the last holder: nothing happens yet
    EXPECT_TRUE(std::ifstream(path).good()) << c.name;
    if (c.keep)
      file->release_do_not_delete_file();
    else
      file->release();
    EXPECT_EQ(std::ifstream(path).good(), c.keep) << c.name;
    EXPECT_EQ(spool.count(), 0u) << c.name;
  }
}

}  // namespace
