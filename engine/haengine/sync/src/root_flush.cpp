#include "sync/root_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "transport/transport_env.h"

namespace sync_flush_n {

bool flush_root(const std::string& root) {
  ZKTR_ENTRY("sync_flush_n::flush_root");
  // A root that is not there received nothing: nothing to flush.
  std::string host;
  if (root.empty() || !plat::map_engine_path(root, &host, false)) return true;
  const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  int (*seam)(int, bool) = transport_env().sync_received.load();
  const bool ok = (seam ? seam(fd, true) : ::syncfs(fd)) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) ZKTR_PRINT(TR_ERROR, "Unable to flush root directory %s to disk, errno=%d\n", root.c_str(), error);
  errno = error;
  return ok;
}

}  // namespace sync_flush_n
