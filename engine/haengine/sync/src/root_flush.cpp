#include "sync/root_flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fs.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/mono_clock.h"

namespace sync_flush_n {

bool flush_root(const std::string& root) {
  ZKTR_ENTRY("sync_flush_n::flush_root");
  // A root that is not there received nothing: nothing to flush.
  std::string host;
  if (root.empty() || !plat::map_engine_path(root, &host, false)) return true;
  const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool ok = plat::fs().sync_fs(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) ZKTR_PRINT(TR_ERROR, "Unable to flush root directory %s to disk, errno=%d\n", root.c_str(), error);
  errno = error;
  return ok;
}

namespace {

// A pass writes back what came since the one before; the pause keeps an idle
// synchronisation (snapshots, comparisons) from flushing all the time.
constexpr int64_t writeback_pause_ms = 50;

// Bytes of the host's page cache not yet written back ("Dirty" of /proc/meminfo);
// all of them when that cannot be read, so that a pass is never skipped for it.
uint64_t dirty_bytes() {
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UINT64_MAX;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return UINT64_MAX;
  buf[n] = 0;
  const char* at = std::strstr(buf, "\nDirty:");
  unsigned long long kib = 0;
  if (!at || std::sscanf(at + 1, "Dirty: %llu kB", &kib) != 1) return UINT64_MAX;
  return uint64_t(kib) << 10;
}

}  // namespace

root_writeback_c::root_writeback_c(thread_pool_c& pool, std::vector<std::string> roots, uint64_t min_dirty)
    : _pool(pool), _roots(std::move(roots)), _min_dirty(min_dirty) {
  std::erase_if(_roots, [](const std::string& r) { return r.empty(); });
  if (!_roots.empty()) _pool.insert_task_executor(this);
}

root_writeback_c::~root_writeback_c() { _pool.remove_task_executor(this); }

bool root_writeback_c::has_waiting_tasks(uint32_t* wait_ms) {
  const int64_t left = _due_ms.load() - mono_clock_n::now_ms();
  if (left > 0) *wait_ms = static_cast<uint32_t>(left);
  return true;
}

void root_writeback_c::execute_task() {
  ZKTR_ENTRY("sync_flush_n::root_writeback_c::execute_task");
  _due_ms = mono_clock_n::now_ms() + writeback_pause_ms;
  if (_min_dirty && dirty_bytes() < _min_dirty) return;
  // Looked up at every pass: a root the synchronisation creates is there later.
  std::vector<dev_t> done;
  for (const std::string& root : _roots) {
    std::string host;
    if (!plat::map_engine_path(root, &host, false)) continue;
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && std::find(done.begin(), done.end(), st.st_dev) == done.end()) {
      done.push_back(st.st_dev);
      if (::syncfs(fd) != 0) ZKTR_PRINT(TR_DEBUG, "Write-back of %s failed, errno=%d\n", root.c_str(), errno);
    }
    ::close(fd);
  }
  ++_passes;
  _due_ms = mono_clock_n::now_ms() + writeback_pause_ms;
}

}  // namespace sync_flush_n
