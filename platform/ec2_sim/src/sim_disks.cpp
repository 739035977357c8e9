/*
 * Keeps the bytes of volumes and snapshots as image files under the endpoint's root and turns a
 * volume's image into a disk of a host. Ids are checked before they become part of a path, and a
 * host root before it is used. Attaching makes the image if needed, then switches the process-wide
 * host root to the host for the storage call and back again. Snapshots and volumes made from them
 * share one copy routine that runs in either direction. Because the host root is shared by the
 * process, callers must not run attach and detach at the same time.
 */
#include "sim_disks.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/host_root.h"
#include "platform/path_parts.h"
#include "platform/unique_fd.h"
#include "storage/disk_attach.h"

namespace ec2_sim {

namespace {

constexpr size_t max_root_bytes = 1024;
constexpr uint64_t max_gib = 16384;  // EBS's largest volume

// With neither a dot nor a slash allowed, an id cannot lead out of the folder its image belongs
// in.
bool plain_id(const std::string& id) {
  return !id.empty() && id.size() <= 64 &&
         id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
}

std::string image_of(const std::string& root, const std::string& volume) {
  return root + "/ec2/volumes/" + volume + ".img";
}

std::string snapshot_of(const std::string& root, const std::string& snapshot) {
  return root + "/ec2/snapshots/" + snapshot + ".img";
}

// dst (made anew) with src's bytes: a reflink, else the data ranges copied
// and the holes left holes. True without a copy when src is absent.
bool copy_image(const std::string& src, const std::string& dst) {
  plat::unique_fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // A volume that was never attached has no image yet. That counts as success, and attach_to_host
  // makes an empty one later.
  if (in.get() < 0) return errno == ENOENT;
  struct stat st{};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  ::unlink(dst.c_str());
  plat::unique_fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return false;
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) return true;
  // The full length is set first, so ranges that are never written, the tail included, read as
  // zeros and take no space.
  if (::ftruncate(out.get(), st.st_size) != 0) return false;
  std::vector<char> buffer(1 << 20);
  // SEEK_DATA gives -1 when no data follows, which ends the loop. With data in bytes 0 to 4095 and
  // a hole after it, one round copies 4096 bytes and the next seek stops.
  for (off_t at = ::lseek(in.get(), 0, SEEK_DATA); at >= 0 && at < st.st_size;) {
    const off_t end = std::min<off_t>(::lseek(in.get(), at, SEEK_HOLE), st.st_size);
    for (; at < end;) {
      const ssize_t n = ::pread(in.get(), buffer.data(), size_t(std::min<off_t>(end - at, off_t(buffer.size()))), at);
      if (n <= 0 || ::pwrite(out.get(), buffer.data(), size_t(n), at) != n) return false;
      at += n;
    }
    at = ::lseek(in.get(), end, SEEK_DATA);
  }
  return ::fsync(out.get()) == 0;
}

// The storage stand-in keeps its state under the process's host root: the
// host's for the length of one call. The endpoint's lock serialises its
// calls, and nothing else in this process reads the host root.
class host_scope_c {
 public:
  // The former root comes back in the destructor, so early returns restore it too.
  explicit host_scope_c(const std::string& host) : _was(plat::host_root()) { plat::set_host_root(host); }
  ~host_scope_c() { plat::set_host_root(_was); }
  host_scope_c(const host_scope_c&) = delete;
  host_scope_c& operator=(const host_scope_c&) = delete;

 private:
  std::string _was;
};

}  // namespace

bool usable_host_root(const std::string& text) {
  // The length test also rules out "/" itself.
  if (text.size() < 2 || text.size() > max_root_bytes || text[0] != '/' || text.find('\0') != std::string::npos)
    return false;
  const std::vector<std::string> parts = plat::path_parts(std::string_view(text).substr(1));
  for (const std::string& p : parts)
    if (p.empty() || p == "." || p == "..") return false;
  struct stat st{};
  // lstat does not follow a link in the last part, so a link to a directory is refused.
  return ::lstat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool attach_to_host(const std::string& root, const std::string& host, const std::string& volume, uint64_t gib,
                    std::string* why) {
  if (!plain_id(volume) || gib == 0 || gib > max_gib || !usable_host_root(host)) {
    *why = "no disk for " + volume + " on that host";
    return false;
  }
  plat::make_dirs(root + "/ec2/volumes");
  const std::string image = image_of(root, volume);
  // A volume's bytes outlive its attachments: made once, sparse.
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st{};
  // The size is set just while the file is empty: 8 GiB gives 8 << 30 = 8589934592 bytes. An image
  // that already has a size keeps it, whatever gib says.
  const bool sized = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                     (st.st_size > 0 || ::ftruncate(fd, off_t(gib << 30)) == 0);
  if (fd >= 0) ::close(fd);
  if (!sized) {
    *why = "no image for " + volume;
    return false;
  }
  host_scope_c scope(host);
  uint64_t disk = 0;
  if (!plat::storage::attach_image(image, plat::storage::image_format_e::raw, false, &disk)) {
    *why = "the image of " + volume + " is not a disk of " + host;
    return false;
  }
  return true;
}

void detach_from_host(const std::string& root, const std::string& host, const std::string& volume) {
  if (!plain_id(volume) || !usable_host_root(host)) return;
  const std::string image = image_of(root, volume);
  host_scope_c scope(host);
  // The disk is found by comparing image paths, so root must be spelled as it was when attaching.
  // The image file itself stays.
  for (const plat::storage::attached_image_s& a : plat::storage::attached_images())
    if (a.image == image) plat::storage::detach_image(a.disk);
}

void remove_volume_image(const std::string& root, const std::string& volume) {
  if (plain_id(volume)) ::unlink(image_of(root, volume).c_str());
}

bool snapshot_image(const std::string& root, const std::string& volume, const std::string& snapshot) {
  if (!plain_id(volume) || !plain_id(snapshot)) return false;
  plat::make_dirs(root + "/ec2/snapshots");
  return copy_image(image_of(root, volume), snapshot_of(root, snapshot));
}

bool volume_from_snapshot(const std::string& root, const std::string& snapshot, const std::string& volume) {
  if (!plain_id(volume) || !plain_id(snapshot)) return false;
  plat::make_dirs(root + "/ec2/volumes");
  return copy_image(snapshot_of(root, snapshot), image_of(root, volume));
}

void remove_snapshot_image(const std::string& root, const std::string& snapshot) {
  if (plain_id(snapshot)) ::unlink(snapshot_of(root, snapshot).c_str());
}

}  // namespace ec2_sim
