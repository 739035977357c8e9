/*
 * Lets Windows-style disk calls work on plain image files: create_file turns
 * "\\.\PhysicalDrive<n>" into a descriptor on the disk's image, and later calls take that
 * descriptor. No disk state stays in memory here: model_of finds the image again through
 * /proc/self/fd and rereads its config, so an edit to the config shows at the next call. Reads,
 * writes and seeks first ask volume_call whether the descriptor belongs to a volume, and go on as
 * a whole disk when it does not. Failures leave a Windows error in last_error and return false or
 * -1. Handles must go back through close_handle, which also clears what the volume and driver code
 * remember about them.
 */
#include "storage/disk_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <vector>

#include "disk_model.h"
#include "platform/atomic_file.h"
#include "platform/disk_images.h"
#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/volume_facts.h"
#include "platform/win_error.h"
#include "storage/disk_drivers.h"

namespace plat::storage {
namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Gives one byte per UTF-16 unit, so positions in the result match those in the path.
std::string narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

// "\\?\PhysicalDrive<n>" (or "\\.\"), with a trailing backslash when asked.
bool device_number(std::u16string_view path, bool root, uint64_t* n) {
  std::string p = narrow(path);
  // A root must end in a backslash, which is cut here so that both forms parse alike below.
  if (root) {
    if (p.empty() || p.back() != '\\') return false;
    p.pop_back();
  }
  // "\\.\PhysicalDrive3" passes with "\\.\" checked here and "PhysicalDrive3" left for the name
  // parser. The length test comes first because the four indexes rely on it.
  if (p.size() < 4 || p[0] != '\\' || p[1] != '\\' || (p[2] != '?' && p[2] != '.') || p[3] != '\\') return false;
  return parse_physical_drive_name(std::string_view(p).substr(4), n);
}

// Base 0 lets a setting be written as 4096 or 0x1000, but also reads 010 as 8. A missing key,
// zero, trailing text or a value over 32 bits gives the fallback.
uint32_t number_setting(const std::map<std::string, std::string>& s, const char* key, uint32_t fallback) {
  const auto it = s.find(key);
  if (it == s.end()) return fallback;
  char* end = nullptr;
  const unsigned long v = std::strtoul(it->second.c_str(), &end, 0);
  return end && *end == 0 && v > 0 && v <= 0xffffffffu ? uint32_t(v) : fallback;
}

// Returns false without setting an error; model_of sets it.
bool fill_model(const std::string& image, int fd, disk_model_s* m) {
  const size_t slash = image.rfind('/');
  uint64_t n = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  raw_disk_s raw;
  // An image not named like disk<n>.img may still be a registered raw disk. It is looked up by
  // device and inode, which hold whatever path the descriptor was opened by.
  if (slash == std::string::npos || !parse_disk_image_name(std::string_view(image).substr(slash + 1), &n)) {
    if (!raw_disk_of_file(uint64_t(st.st_dev), uint64_t(st.st_ino), &raw)) return false;
    n = raw.number;
    m->raw = true;
    m->raw_guid = raw.guid;
  }
  m->number = n;
  m->image = image;
  // A raw image can lie anywhere, so its config is kept in the storage folder; a normal image has
  // it beside itself.
  m->dir = m->raw ? storage_dir() : image.substr(0, slash);
  m->settings = read_settings(config_path(m->dir, n));
  m->size = uint64_t(st.st_size);
  const uint32_t bps = number_setting(m->settings, "bytes_per_sector", m->raw ? raw.bytes_per_sector : 512);
  // Just two sector sizes exist in the model: a setting of 2048, for example, ends up as 512.
  m->bytes_per_sector = bps == 4096 ? 4096 : 512;
  m->heads = std::min<uint32_t>(number_setting(m->settings, "heads", 255), 255);
  m->sectors_per_track = std::min<uint32_t>(number_setting(m->settings, "sectors_per_track", 63), 63);
  const int flags = ::fcntl(fd, F_GETFL);
  // Taken from the descriptor itself, so it tells how the handle was opened and not what the
  // file's permissions would allow. A failed fcntl counts as not writable.
  m->writable_descriptor = flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
  return true;
}

}  // namespace

// The runtime file wins over the config even when it says "no", which is how a temporary change
// can switch off a stored "yes".
bool attribute_set(const disk_model_s& m, const char* key) {
  const auto runtime = read_settings(runtime_path(m.dir, m.number));
  if (runtime.count(key)) return setting_is_yes(runtime, key);
  return setting_is_yes(m.settings, key);
}

// "read_only" in the config is the stronger of the two: set_attributes writes only
// "read_only_flag", so clearing the attribute does not lift it.
bool read_only_disk(const disk_model_s& m) {
  return setting_is_yes(m.settings, "read_only") || attribute_set(m, "read_only_flag");
}

// Returns false so that a caller can set the error and leave in one statement.
bool fail(uint32_t error) {
  set_last_error(error);
  return false;
}

// A missing file reads as no settings. Keys are lowered, values keep their case, '#' cuts the line
// wherever it stands, and of two lines with the same key the later one counts.
std::map<std::string, std::string> read_settings(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!key.empty()) out[key] = trim(std::string_view(line).substr(eq + 1));
  }
  return out;
}

bool setting_is_yes(const std::map<std::string, std::string>& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end()) return false;
  std::string v = it->second;
  for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
  return v == "yes" || v == "true" || v == "1" || v == "on";
}

std::string config_path(const std::string& dir, uint64_t disk) {
  return dir + "/disk" + std::to_string(disk) + ".cfg";
}

std::string runtime_path(const std::string& dir, uint64_t disk) {
  return dir + "/disk" + std::to_string(disk) + ".attributes";
}

// Replaces one key and keeps the other lines, comments included. The key must be given in lower
// case, since it is compared with lowered text.
bool write_setting(const disk_model_s& m, const std::string& key, const std::string& value) {
  const std::string path = config_path(m.dir, m.number);
  std::string text;
  bool done = false;
  {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      std::string k = eq == std::string::npos ? std::string() : trim(std::string_view(line).substr(0, eq));
      for (char& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (k == key) {
        // Further lines with the same key are dropped: read_settings takes the last one, so an old
        // duplicate would override the new value.
        if (done) continue;
        line = key + " = " + value;
        done = true;
      }
      text += line + "\n";
    }
  }
  // Also the path for a config that does not exist yet, which starts with this one line.
  if (!done) text += key + " = " + value + "\n";
  return write_file_atomic(path, text, 0644);
}

// "disk2.read = 23" in faults.cfg makes reads of disk 2 fail with error 23. The result 0 means no
// fault, so a fault set to 0 is switched off. The call name must be lower case, as the keys are
// lowered on reading.
uint32_t injected_fault(const std::string& dir, uint64_t disk, std::string_view call) {
  const auto faults = read_settings(dir + "/faults.cfg");
  const auto it = faults.find("disk" + std::to_string(disk) + "." + std::string(call));
  if (it == faults.end()) return 0;
  return uint32_t(std::strtoul(it->second.c_str(), nullptr, 0));
}

// "disk<n>.write_from.<byte> = <error>": writes at or past that byte fail
// (a disk that gives out half-way through a rewrite).
uint32_t write_fault_from(const std::string& dir, uint64_t disk, uint64_t at) {
  const std::string prefix = "disk" + std::to_string(disk) + ".write_from.";
  for (const auto& [key, value] : read_settings(dir + "/faults.cfg")) {
    if (key.rfind(prefix, 0) != 0) continue;
    const std::string from = key.substr(prefix.size());
    char* end = nullptr;
    const unsigned long long byte = std::strtoull(from.c_str(), &end, 10);
    // The start of the write is what counts: with write_from.4096, a write starting at 4096 fails
    // and one starting at 3584 goes on.
    if (!from.empty() && end && !*end && at >= byte) return uint32_t(std::strtoul(value.c_str(), nullptr, 0));
  }
  return 0;
}

bool model_of(int fd, disk_model_s* out) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  std::vector<char> target(4096);
  // A negative descriptor is turned away without a lookup and ends as an invalid handle, like a
  // link that cannot be read.
  const ssize_t len = fd < 0 ? -1 : ::readlink(link, target.data(), target.size() - 1);
  if (len <= 0) return fail(ERROR_INVALID_HANDLE);
  if (!fill_model(std::string(target.data(), size_t(len)), fd, out)) return fail(ERROR_INVALID_HANDLE);
  return true;
}

int create_file(std::u16string_view path, uint32_t access) {
  uint64_t n = 0;
  // The fifth character tells the two kinds of name apart: "\\.\Scsi2:" goes to the port driver,
  // "\\.\PhysicalDrive2" stays here.
  if (path.size() > 4 && (path[4] == u'S' || path[4] == u's')) return open_scsi_port(path);
  if (!device_number(path, false, &n)) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  const std::string dir = storage_dir();
  std::string image = dir + "/disk" + std::to_string(n) + ".img";
  struct stat probe;
  raw_disk_s raw;
  // An image in the storage folder goes before a raw disk of the same number; the raw one is
  // looked for only when nothing at all has that name.
  if (::lstat(image.c_str(), &probe) != 0 && errno == ENOENT && raw_disk_of_number(n, &raw)) image = raw.image;
  if (const uint32_t e = injected_fault(dir, n, "open")) {
    set_last_error(e);
    return -1;
  }
  // Without a write right the descriptor is read-only, and write_file later refuses it with
  // ERROR_ACCESS_DENIED.
  const int mode = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) ? O_RDWR : O_RDONLY;
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, reported below as not found. O_NONBLOCK
  // keeps the open from hanging on a FIFO until fstat can reject it, and is taken off again once
  // the file is known to be regular.
  const int fd = ::open(image.c_str(), mode | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    set_last_error(errno == ENOENT || errno == ELOOP ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    set_last_error(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool set_file_pointer_ex(int fd, int64_t distance, int64_t* new_position, uint32_t method) {
  volume_call_s vc;
  vc.kind = volume_call_s::seek;
  vc.distance = distance;
  vc.method = method;
  // A result of 0 or 1 is the volume's final answer, failed or done; a negative one means the
  // handle is not a volume's.
  if (const int r = volume_call(fd, &vc); r >= 0) {
    if (r == 1 && new_position) *new_position = vc.position;
    return r == 1;
  }
  disk_model_s m;
  if (!model_of(fd, &m)) return false;
  if (method > FILE_END) return fail(ERROR_INVALID_PARAMETER);
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  // The position is the descriptor's own and need not be on a sector boundary here; read_file and
  // write_file check that when they use it.
  const off_t at = ::lseek(fd, off_t(distance), whence);
  if (at < 0) return fail(ERROR_NEGATIVE_SEEK);
  if (new_position) *new_position = int64_t(at);
  return true;
}

// Reading past the end succeeds with fewer bytes, or 0, in done. After an I/O error done stays 0
// even if part of the buffer was filled.
bool read_file(int fd, void* buffer, uint32_t count, uint32_t* done) {
  if (done) *done = 0;
  volume_call_s vc;
  vc.kind = volume_call_s::read;
  vc.count = count;
  const int vr = volume_call(fd, &vc);
  if (vr == 0) return false;
  disk_model_s m;
  if (!model_of(fd, &m)) return false;
  if (const uint32_t e = injected_fault(m.dir, m.number, "read")) return fail(e);
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  // 2 means the volume code leaves the transfer to this function with a count of its own, and the
  // sector rule is not applied. A disk handle must start and end on sectors: offset 512 passes
  // with 512-byte sectors and fails with 4096.
  if (vr == 2)
    count = vc.count;
  else if (at < 0 || uint64_t(at) % m.bytes_per_sector || count % m.bytes_per_sector)
    return fail(ERROR_INVALID_PARAMETER);
  size_t got = 0;
  while (got < count) {
    const ssize_t r = ::read(fd, static_cast<char*>(buffer) + got, count - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(ERROR_IO_DEVICE);
    if (r == 0) break;
    got += size_t(r);
  }
  if (done) *done = uint32_t(got);
  return true;
}

bool write_file(int fd, const void* buffer, uint32_t count, uint32_t* done) {
  if (done) *done = 0;
  disk_model_s m;
  if (!model_of(fd, &m)) return false;
  // Checked before volume_call, so a read-only descriptor is refused for volumes too.
  if (!m.writable_descriptor) return fail(ERROR_ACCESS_DENIED);
  volume_call_s vc;
  vc.kind = volume_call_s::write;
  vc.count = count;
  const int vr = volume_call(fd, &vc);
  if (vr == 0) return false;
  if (const uint32_t e = injected_fault(m.dir, m.number, "write")) return fail(e);
  if (read_only_disk(m)) return fail(ERROR_WRITE_PROTECT);
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (vr != 2 && (at < 0 || uint64_t(at) % m.bytes_per_sector || count % m.bytes_per_sector))
    return fail(ERROR_INVALID_PARAMETER);
  // A disk does not grow: what lies beyond its end is not written.
  if (uint64_t(at) + count > m.size) return fail(ERROR_INVALID_PARAMETER);
  // Comes after the argument checks, so a bad request reports its own error and not the injected
  // one.
  if (const uint32_t e = write_fault_from(m.dir, m.number, uint64_t(at))) return fail(e);
  if (!write_all(real_fs(), fd, buffer, count)) return fail(ERROR_IO_DEVICE);
  // A write-through handle's write is on the disk when it returns.
  if (vr == 2 && vc.write_through && fs().sync(fd, true) != 0) return fail(ERROR_IO_DEVICE);
  if (done) *done = uint32_t(count);
  return true;
}

// The records go before the descriptor does: once closed, its number can be given to another open,
// and a late cleanup would then erase the newcomer's record.
void close_handle(int fd) {
  forget_volume_handle(fd);
  forget_driver_handle(fd);
  if (fd >= 0) ::close(fd);
}

uint32_t get_drive_type(std::u16string_view root) {
  uint64_t n = 0;
  if (!device_number(root, true, &n)) return DRIVE_NO_ROOT_DIR;
  const std::string dir = storage_dir();
  struct stat st;
  raw_disk_s raw;
  // lstat does not follow links, so a symbolic link does not count as a disk here, just as
  // create_file refuses to open one.
  if ((::lstat((dir + "/disk" + std::to_string(n) + ".img").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) &&
      !raw_disk_of_number(n, &raw))
    return DRIVE_NO_ROOT_DIR;
  const auto settings = read_settings(config_path(dir, n));
  const auto it = settings.find("drive_type");
  // Values are matched with their case: "removable" is known, "Removable" gives DRIVE_UNKNOWN.
  if (it == settings.end() || it->second == "fixed") return DRIVE_FIXED;
  if (it->second == "removable") return DRIVE_REMOVABLE;
  if (it->second == "cdrom") return DRIVE_CDROM;
  if (it->second == "remote") return DRIVE_REMOTE;
  if (it->second == "ramdisk") return DRIVE_RAMDISK;
  return DRIVE_UNKNOWN;
}

// Attributes set without Persist live in the runtime files, so removing these brings the config's
// values back, as a reboot would.
void restart() {
  const std::string dir = storage_dir();
  for (uint64_t n : disk_image_numbers()) ::unlink(runtime_path(dir, n).c_str());
}

// A missing key and an empty value look the same to the caller.
std::string disk_setting(uint64_t disk, std::string_view key) {
  const auto settings = read_settings(config_path(storage_dir(), disk));
  const auto it = settings.find(std::string(key));
  return it == settings.end() ? std::string() : it->second;
}

}  // namespace plat::storage
