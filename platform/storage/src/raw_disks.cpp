// The raw-volume images as disks of the model (disk_model.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <mutex>
#include <optional>

#include "disk_model.h"
#include "platform/atomic_file.h"
#include "platform/decimal.h"
#include "platform/disk_images.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/lock_file.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"

namespace plat::storage {
namespace {

std::string raw_numbers_file() { return storage_dir() + "/raw_disks.cfg"; }
// Disk numbers the model gives its raw-volume disks stay below this.
constexpr uint64_t max_disks = 1u << 16;

std::string lowered(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The device path of an image's file name: "C.img" is "\\.\C:", "volume{...}.img"
// "\\?\Volume{...}"; empty for any other name.
std::string device_of_image_name(const std::string& file) {
  constexpr std::string_view tail = ".img";
  if (file.size() <= tail.size() || file.compare(file.size() - tail.size(), tail.size(), tail) != 0) return {};
  const std::string stem = file.substr(0, file.size() - tail.size());
  if (stem.size() == 1 && stem[0] >= 'A' && stem[0] <= 'Z') return "\\\\.\\" + stem + ":";
  if (stem.size() == 44 && stem.compare(0, 7, "volume{") == 0) return "\\\\?\\Volume" + stem.substr(6);
  return {};
}

// An image whose drive or volume the table holds, under the one name the
// table gives it, with its volume's GUID.
bool describe(const std::string& file, raw_disk_s* d) {
  const std::string device = device_of_image_name(file);
  if (device.empty()) return false;
  const std::string image = raw_volume_image(device);
  struct stat st {};
  if (image.empty() || image != host_path("rawvol/" + file) || ::lstat(image.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return false;
  std::string id;
  if (device[2] == '.') {
    std::string guid_name;  // "\\?\Volume{...}\"
    if (!get_volume_name_for_volume_mount_point(device.substr(4) + "\\", &guid_name) || guid_name.size() != 49)
      return false;
    id = guid_name.substr(10, 38);
  } else {
    id = device.substr(10);
  }
  if (!com::guid_from_text(id, &d->guid)) return false;
  d->image = image;
  d->device = uint64_t(st.st_dev);
  d->inode = uint64_t(st.st_ino);
  d->bytes_per_sector = raw_volume_geometry(image).bytes_per_sector;
  return true;
}

}  // namespace

std::vector<raw_disk_s> raw_disks() {
  // A look-up of the model leaves the caller's last error as it was.
  const uint32_t error = last_error();
  std::vector<std::pair<std::string, raw_disk_s>> found;
  if (DIR* dir = ::opendir(host_path("rawvol").c_str())) {
    std::vector<std::string> files;
    while (const dirent* e = ::readdir(dir)) files.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      raw_disk_s d;
      if (describe(f, &d)) found.emplace_back(f, std::move(d));
    }
  }
  std::vector<raw_disk_s> out;
  if (found.empty()) {
    set_last_error(error);
    return out;
  }
  // Numbers are given under the file's lock: the engine and the capture
  // daemon of one host root give the same image the same disk.
  static std::mutex numbers_mutex;
  std::lock_guard<std::mutex> g(numbers_mutex);
  auto numbers = read_settings(raw_numbers_file());
  std::optional<lock_file_c> lock;
  if (std::any_of(found.begin(), found.end(), [&](const auto& f) { return !numbers.count(lowered(f.first)); }) &&
      make_dirs(storage_dir()) && lock.emplace(raw_numbers_file() + ".lock", 0644, O_NOFOLLOW).open())
    numbers = read_settings(raw_numbers_file());
  const std::vector<uint64_t> images = disk_image_numbers();
  uint64_t next = images.empty() ? 0 : images.back() + 1;
  const auto number_of = [](const std::string& text, uint64_t* n) { return parse_decimal(text, n) && *n < max_disks; };
  std::vector<uint64_t> given;
  for (const auto& [file, n] : numbers)
    if (uint64_t k = 0; number_of(n, &k)) {
      next = std::max(next, k + 1);
      given.push_back(k);
    }
  // Past the last number, the lowest one nobody holds.
  const auto free_number = [&] {
    uint64_t n = 0;
    while (std::count(given.begin(), given.end(), n) || std::binary_search(images.begin(), images.end(), n)) ++n;
    return n;
  };
  bool added = false;
  std::vector<uint64_t> taken;
  for (auto& [file, d] : found) {
    const std::string key = lowered(file);
    // A number a disk image or another image holds (a disk image added later,
    // a file written by hand) is given anew.
    if (!number_of(numbers[key], &d.number) || std::count(taken.begin(), taken.end(), d.number) ||
        std::binary_search(images.begin(), images.end(), d.number)) {
      d.number = next < max_disks ? next++ : free_number();
      if (d.number >= max_disks) continue;
      given.push_back(d.number);
      numbers[key] = std::to_string(d.number);
      added = true;
    }
    taken.push_back(d.number);
    out.push_back(std::move(d));
  }
  if (added) {
    std::string text;
    for (const auto& [k, n] : numbers)
      if (!n.empty()) text += k + " = " + n + "\n";
    write_file_atomic(raw_numbers_file(), text, 0644);
  }
  lock.reset();
  std::sort(out.begin(), out.end(), [](const raw_disk_s& a, const raw_disk_s& b) { return a.number < b.number; });
  set_last_error(error);
  return out;
}

bool raw_disk_of_number(uint64_t number, raw_disk_s* out) {
  for (auto& d : raw_disks())
    if (d.number == number) {
      *out = std::move(d);
      return true;
    }
  return false;
}

bool raw_disk_of_file(uint64_t device, uint64_t inode, raw_disk_s* out) {
  for (auto& d : raw_disks())
    if (d.device == device && d.inode == inode) {
      *out = std::move(d);
      return true;
    }
  return false;
}

}  // namespace plat::storage
