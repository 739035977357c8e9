#include "sim_disks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host_root.h"
#include "platform/path_parts.h"
#include "storage/disk_attach.h"

namespace ec2_sim {

namespace {

constexpr size_t max_root_bytes = 1024;
constexpr uint64_t max_gib = 16384;  // EBS's largest volume

bool plain_id(const std::string& id) {
  return !id.empty() && id.size() <= 64 &&
         id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
}

std::string image_of(const std::string& root, const std::string& volume) {
  return root + "/ec2/volumes/" + volume + ".img";
}

// The storage stand-in keeps its state under the process's host root: the
// host's for the length of one call. The endpoint's lock serialises its
// calls, and nothing else in this process reads the host root.
class host_scope_c {
 public:
  explicit host_scope_c(const std::string& host) : _was(plat::host_root()) { plat::set_host_root(host); }
  ~host_scope_c() { plat::set_host_root(_was); }
  host_scope_c(const host_scope_c&) = delete;
  host_scope_c& operator=(const host_scope_c&) = delete;

 private:
  std::string _was;
};

}  // namespace

bool usable_host_root(const std::string& text) {
  if (text.size() < 2 || text.size() > max_root_bytes || text[0] != '/' || text.find('\0') != std::string::npos)
    return false;
  const std::vector<std::string> parts = plat::path_parts(std::string_view(text).substr(1));
  for (const std::string& p : parts)
    if (p.empty() || p == "." || p == "..") return false;
  struct stat st{};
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
  for (const plat::storage::attached_image_s& a : plat::storage::attached_images())
    if (a.image == image) plat::storage::detach_image(a.disk);
}

void remove_volume_image(const std::string& root, const std::string& volume) {
  if (plain_id(volume)) ::unlink(image_of(root, volume).c_str());
}

}  // namespace ec2_sim
