// The write-back that runs beside a synchronisation: what lands below a root is
// on its way to disk before the final flush, a root not there (yet) does not
// stop it, and the task leaves its pool when it goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "sync/root_flush.h"
#include "utl/thread_pool.h"
#include "wait_for.h"

namespace {

using root_writeback_test = host_root_fixture;

// Whether any extent of the file still waits for its blocks (delayed
// allocation): such data is only in the page cache. -1 where the file system
// cannot tell.
int delayed(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(fiemap) char buf[sizeof(fiemap) + 64 * sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(buf);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = 64;
  const int rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
  ::close(fd);
  if (rc != 0) return -1;
  for (uint32_t i = 0; i < map->fm_mapped_extents; ++i)
    if (map->fm_extents[i].fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN)) return 1;
  return 0;
}

TEST_F(root_writeback_test, DataBelowTheRootsGoesToDiskWhileItRunsAndTheTaskLeavesWithIt) {
  const std::string data(4 << 20, 'x');
  plat::make_dirs(host("r"));
  put("r/a", data);
  const int before = delayed(host("r/a"));
  thread_pool_c pool("Sync", 2);
  pool.run();
  {
    sync_flush_n::root_writeback_c writeback(pool, {"C:/missing", "", "C:/r"}, 0);
    EXPECT_TRUE(pool.is_executor_inserted(&writeback));
    ASSERT_TRUE(ha_test::wait_for([&] { return writeback.passes() >= 2; }));
    // Only a file system with delayed allocation shows it; there it must be gone.
    if (before == 1) {
      EXPECT_EQ(delayed(host("r/a")), 0);
    }
  }
  EXPECT_EQ(pool.curr_num_executors(), 0u);
}

// A host with less not written than the floor is left to the kernel: a
// synchronisation of a few files never flushes what other programs wrote.
TEST_F(root_writeback_test, BelowTheFloorNothingIsWritten) {
  plat::make_dirs(host("r"));
  thread_pool_c pool("Sync", 1);
  pool.run();
  sync_flush_n::root_writeback_c writeback(pool, {"C:/r"}, UINT64_MAX);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six pauses
  EXPECT_EQ(writeback.passes(), 0u);
}

TEST_F(root_writeback_test, NoRootsNoTask) {
  thread_pool_c pool("Sync", 1);
  pool.run();
  sync_flush_n::root_writeback_c writeback(pool, {"", ""});
  EXPECT_FALSE(pool.is_executor_inserted(&writeback));
  EXPECT_EQ(pool.curr_num_executors(), 0u);
}

}  // namespace
