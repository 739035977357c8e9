/*
 * Checks that in disk mode the executor's open files carry O_DSYNC, both for a file that already
 * existed and for one the write creates.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include <fstream>
#include <string>

#include "disk_run_mode.h"
#include "executor_fixture.h"
#include "test_process.h"

namespace executor_test {
namespace {

class executor_disk_mode_test : public executor_fixture_c {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // Set between the two halves of the fixture's set-up, so that the second half already runs in
    // disk mode.
    ASSERT_NO_FATAL_FAILURE(ha_test::set_disk_run_mode());
    executor_fixture_c::SetUp_after_root();
  }
};

// In disk mode every target, not only a sparse one, is written through.
TEST_F(executor_disk_mode_test, EveryTargetIsWrittenThrough) {
  std::ofstream(d_path("plain.bin")) << "p";
  ASSERT_TRUE(write_ev("/plain.bin", 1, 1, "data")->execute(ex.get()));
  ASSERT_TRUE(write_ev("/new.bin", 1, 0, "data")->execute(ex.get()));
  for (const char* name : {"plain.bin", "new.bin"}) {
    // The flags belong to an open descriptor, so they are read before the files are closed.
    const int flags = open_flags_of(d_path(name));
    ASSERT_NE(flags, -1) << name;
    EXPECT_EQ(flags & O_DSYNC, O_DSYNC) << name;
  }
  ex->close_all_open_files();
  EXPECT_EQ(read_file(d_path("plain.bin")), "pdata");
}

}  // namespace
}  // namespace executor_test
