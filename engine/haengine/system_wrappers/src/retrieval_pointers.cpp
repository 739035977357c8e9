#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/volume.h"

namespace win32::file_system {
namespace {

constexpr uint32_t first_buffer = 1024;
// No answer is believed beyond this: the doubling ends there.
constexpr uint32_t max_buffer = 1u << 26;

struct extent_s {
  uint64_t next_vcn;
  int64_t lcn;
};

// FSCTL_GET_RETRIEVAL_POINTERS from VCN 0 into a buffer of size bytes
// (RETRIEVAL_POINTERS_BUFFER: count, padding, starting VCN, then the
// extents), from the file's FIEMAP in clusters of its file system; holes are
// extents without clusters. ERROR_MORE_DATA while the buffer is short.
bool retrieval_pointers(int fd, std::vector<uint8_t>& buffer) {
  struct stat st {};
  struct statvfs sv {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatvfs(fd, &sv) != 0) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  const uint64_t cluster = sv.f_frsize ? sv.f_frsize : 4096;
  std::vector<extent_s> extents;
  uint64_t at = 0;
  const uint64_t end = (uint64_t(st.st_size) + cluster - 1) / cluster * cluster;
  std::vector<uint8_t> map(sizeof(fiemap) + 256 * sizeof(fiemap_extent));
  auto* fm = reinterpret_cast<fiemap*>(map.data());
  while (at < end) {
    std::memset(map.data(), 0, map.size());
    fm->fm_start = at;
    fm->fm_length = end - at;
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = 256;
    if (::ioctl(fd, FS_IOC_FIEMAP, fm) != 0) {
      plat::set_last_error(plat::ERROR_INVALID_FUNCTION);
      return false;
    }
    if (fm->fm_mapped_extents == 0) break;
    bool last = false;
    for (uint32_t i = 0; i < fm->fm_mapped_extents && i < 256; ++i) {
      const fiemap_extent& e = fm->fm_extents[i];
      if (e.fe_logical > at) extents.push_back({e.fe_logical / cluster, -1});
      const uint64_t stop = std::min<uint64_t>(e.fe_logical + e.fe_length, end);
      if (stop <= e.fe_logical) continue;
      extents.push_back({(stop + cluster - 1) / cluster, int64_t(e.fe_physical / cluster)});
      at = extents.back().next_vcn * cluster;
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
    }
    if (last) break;
  }
  if (at < end) extents.push_back({end / cluster, -1});
  const size_t need = 16 + extents.size() * sizeof(extent_s);
  if (buffer.size() < need) {
    plat::set_last_error(plat::ERROR_MORE_DATA);
    return false;
  }
  const uint32_t count = uint32_t(extents.size());
  std::memset(buffer.data(), 0, 16);
  std::memcpy(buffer.data(), &count, sizeof count);
  if (!extents.empty()) std::memcpy(buffer.data() + 16, extents.data(), extents.size() * sizeof(extent_s));
  return true;
}

}  // namespace

std::vector<retrieval_run_s> get_retrieval_pointers(int file) {
  std::vector<uint8_t> buffer(first_buffer);
  bool ok = retrieval_pointers(file, buffer);
  while (!ok && plat::last_error() == plat::ERROR_MORE_DATA && buffer.size() < max_buffer) {
    buffer.resize(buffer.size() * 2);
    ok = retrieval_pointers(file, buffer);
  }
  std::vector<retrieval_run_s> runs;
  if (!ok) return runs;
  uint32_t count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  uint64_t vcn = 0;
  for (uint32_t i = 0; i < count && 16 + (i + 1) * sizeof(extent_s) <= buffer.size(); ++i) {
    extent_s e;
    std::memcpy(&e, buffer.data() + 16 + i * sizeof e, sizeof e);
    runs.push_back({vcn, e.next_vcn - vcn, e.lcn});
    vcn = e.next_vcn;
  }
  return runs;
}

uint64_t allocated_clusters_of_file(const char16_t* path) {
  if (!path) return 0;
  std::string host;
  if (!plat::map_engine_path(wstring_to_utf8(path), &host, false)) return 0;
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  uint64_t sum = 0;
  // A run without clusters (a hole) holds nothing on disk.
  for (const auto& r : get_retrieval_pointers(fd))
    if (r.lcn != -1) sum += r.count;
  ::close(fd);
  return sum;
}

}  // namespace win32::file_system
