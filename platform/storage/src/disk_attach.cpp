// Images attached as disks through qemu-storage-daemon's FUSE export.
#include "storage/disk_attach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/decimal.h"
#include "platform/disk_images.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/lock_file.h"
#include "platform/process.h"
#include "platform/win_error.h"

namespace plat::storage {
namespace {

constexpr const char* storage_daemon = "/usr/bin/qemu-storage-daemon";
constexpr const char* fuse_unmount = "/usr/bin/fusermount3";
constexpr const char* ntfs_driver = "/usr/bin/ntfs-3g";
constexpr uint64_t max_attached = 1024;
constexpr size_t max_path = 4096;
constexpr size_t max_state_file = 16384;
// How long the daemon may take to put its export up, and to end once told.
constexpr uint32_t start_ms = 60'000;
constexpr int stop_ms = 30'000;

std::string attached_dir() { return storage_dir() + "/attached"; }
std::string state_file(uint64_t disk) { return attached_dir() + "/disk" + std::to_string(disk) + ".cfg"; }
std::string disk_file(uint64_t disk) { return storage_dir() + "/disk" + std::to_string(disk) + ".img"; }

const char* driver_of(image_format_e f) {
  switch (f) {
    case image_format_e::vhdx: return "vhdx";
    case image_format_e::vmdk: return "vmdk";
    default: return "vpc";
  }
}
const char* name_of(image_format_e f) {
  switch (f) {
    case image_format_e::vhdx: return "vhdx";
    case image_format_e::vmdk: return "vmdk";
    case image_format_e::raw: return "raw";
    default: return "vhd";
  }
}

// A value inside a qemu option list: commas doubled, so a path cannot add options.
std::string option_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

struct state_s {
  attached_image_s image;
  long pid = 0;
  uint64_t start = 0;
};

bool read_state(uint64_t disk, state_s* out) {
  std::ifstream in(state_file(disk), std::ios::binary);
  if (!in) return false;
  std::string text(max_state_file, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  std::istringstream lines(text);
  out->image.disk = disk;
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 3);
    uint64_t n = 0;
    if (k == "image") out->image.image = v;
    if (k == "format" && !image_format_of("." + v, &out->image.format) && v == "raw")
      out->image.format = image_format_e::raw;
    if (k == "read_only") out->image.read_only = v == "yes";
    if (k == "pid" && parse_decimal(v, &n) && n > 1 && n < (1u << 30)) out->pid = long(n);
    if (k == "start" && parse_decimal(v, &n)) out->start = n;
  }
  return !out->image.image.empty();
}

bool is_mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string id, parent, dev, root, point;
    if (l >> id >> parent >> dev >> root >> point && point == path) return true;
  }
  return false;
}

bool run(const std::vector<std::string>& argv, std::string* err) {
  process_c p;
  process_options_s o;
  o.capture = true;
  o.output_limit = 64 * 1024;
  // The daemons end on the SIGTERM a detach sends, whatever this process blocks.
  o.default_signals = true;
  uint32_t code = 1;
  if (!p.start(argv, o)) return false;
  if (!p.wait(start_ms)) {
    p.terminate(1);
    p.wait(process_c::infinite);
    return false;
  }
  std::string out;
  p.take_output(&out, err);
  return p.exit_code(&code) && code == 0;
}

bool alive(long pid, uint64_t start) {
  char st = 0;
  uint64_t now = 0;
  return pid > 1 && process_stat(pid, &st, &now) && now == start && st != 'Z';
}

// Ends a daemon we started (only that process: pid and start time both
// match), told by a signal or, with no signal, waited for alone; killed when
// it does not end in time.
void end_daemon(long pid, uint64_t start, int signal) {
  if (!alive(pid, start)) return;
  const int pfd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
  if (signal) ::kill(pid_t(pid), signal);
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    if (::poll(&p, 1, stop_ms) == 0) {
      ::kill(pid_t(pid), SIGKILL);
      ::poll(&p, 1, stop_ms);
    }
    ::close(pfd);
  }
}

// Ends the daemon of a state and takes its mount away.
void stop_export(const state_s& s, const std::string& mount_point) {
  end_daemon(s.pid, s.start, SIGTERM);
  std::string err;
  if (is_mounted(mount_point)) run({fuse_unmount, "-u", "-z", mount_point}, &err);
}

// The pid and start of a daemon from its pid file (removed); 0 when unreadable.
long read_pid_file(const std::string& pid_file, uint64_t* start) {
  std::ifstream pf(pid_file);
  std::string pid_text;
  uint64_t pid = 0;
  char letter = 0;
  long out = 0;
  if (pf >> pid_text && parse_decimal(pid_text, &pid) && pid > 1 && pid < (1u << 30) &&
      process_stat(long(pid), &letter, start))
    out = long(pid);
  ::unlink(pid_file.c_str());
  return out;
}

// ---- volumes mounted from an attached disk's partition ----

struct mount_state_s {
  mounted_volume_s volume;
  long export_pid = 0, fs_pid = 0;
  uint64_t export_start = 0, fs_start = 0;
};

std::string range_name(uint64_t disk, uint64_t offset) {
  return attached_dir() + "/disk" + std::to_string(disk) + "@" + std::to_string(offset);
}

bool read_mount_state(const std::string& path, mount_state_s* out) {
  const auto s = [&] {
    std::ifstream in(path, std::ios::binary);
    std::string text(max_state_file, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    return text;
  }();
  std::istringstream lines(s);
  bool disk = false, offset = false;
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 3);
    uint64_t n = 0;
    const bool num = parse_decimal(v, &n);
    if (k == "folder") out->volume.folder = v;
    if (k == "disk" && num) disk = true, out->volume.disk = n;
    if (k == "offset" && num) offset = true, out->volume.offset = n;
    if (k == "length" && num) out->volume.length = n;
    if (k == "export_pid" && num && n < (1u << 30)) out->export_pid = long(n);
    if (k == "export_start" && num) out->export_start = n;
    if (k == "fs_pid" && num && n < (1u << 30)) out->fs_pid = long(n);
    if (k == "fs_start" && num) out->fs_start = n;
  }
  return disk && offset && !out->volume.folder.empty() &&
         path == range_name(out->volume.disk, out->volume.offset) + ".mnt";
}

bool write_mount_state(const mount_state_s& m) {
  const mounted_volume_s& v = m.volume;
  return write_file_atomic(range_name(v.disk, v.offset) + ".mnt",
                           "folder = " + v.folder + "\ndisk = " + std::to_string(v.disk) + "\noffset = " + std::to_string(v.offset) +
                               "\nlength = " + std::to_string(v.length) + "\nexport_pid = " +
                               std::to_string(m.export_pid) + "\nexport_start = " + std::to_string(m.export_start) +
                               "\nfs_pid = " + std::to_string(m.fs_pid) + "\nfs_start = " +
                               std::to_string(m.fs_start) + "\n",
                           0600);
}

std::vector<mount_state_s> mount_states() {
  std::vector<mount_state_s> out;
  DIR* d = ::opendir(attached_dir().c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    mount_state_s m;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mnt") == 0 &&
        read_mount_state(attached_dir() + "/" + name, &m))
      out.push_back(std::move(m));
  }
  ::closedir(d);
  return out;
}

// The process holding a file open (the file system's daemon on its exported
// partition), 0 when none does.
long holder_of(const std::string& path, uint64_t* start) {
  long found = 0;
  DIR* procs = ::opendir("/proc");
  if (!procs) return 0;
  while (dirent* p = ::readdir(procs)) {
    if (found || p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d) continue;
    while (dirent* f = ::readdir(d)) {
      char target[max_path];
      const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target);
      uint64_t pid = 0;
      char letter = 0;
      if (n > 0 && std::string(target, size_t(n)) == path && parse_decimal(p->d_name, &pid) &&
          process_stat(long(pid), &letter, start)) {
        found = long(pid);
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(procs);
  return found;
}

// Takes a mounted range away: the file system first, its daemon waited for
// (it writes its last changes as it ends), then the export.
void unmount_state(const mount_state_s& m) {
  const mounted_volume_s& v = m.volume;
  std::string err;
  const std::string part = range_name(v.disk, v.offset) + ".part";
  // An export alone has no file system over it.
  if (v.folder != part && is_mounted(v.folder) && !run({fuse_unmount, "-u", v.folder}, &err))
    run({fuse_unmount, "-u", "-z", v.folder}, &err);
  end_daemon(m.fs_pid, m.fs_start, 0);
  end_daemon(m.export_pid, m.export_start, SIGTERM);
  if (is_mounted(part)) run({fuse_unmount, "-u", "-z", part}, &err);
  ::unlink(part.c_str());
  ::unlink((range_name(v.disk, v.offset) + ".mnt").c_str());
}

void unmount_disk(uint64_t disk) {
  for (const auto& m : mount_states())
    if (m.volume.disk == disk) unmount_state(m);
}

}  // namespace

bool image_format_of(const std::string& path, image_format_e* out) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (ext == "vhd") *out = image_format_e::vhd;
  else if (ext == "vhdx") *out = image_format_e::vhdx;
  else if (ext == "vmdk") *out = image_format_e::vmdk;
  else return false;
  return true;
}

bool attach_image(const std::string& image, image_format_e format, bool read_only, uint64_t* disk) {
  struct stat st{};
  if (image.empty() || image[0] != '/' || image.size() > max_path || image.find('\0') != std::string::npos ||
      ::lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return false;
  }
  make_dirs(attached_dir());
  // One attachment at a time under this root: the number and the state are chosen together.
  lock_file_c lock(attached_dir() + "/attach.lock");
  if (!lock.open()) return false;
  for (const auto& a : attached_images())
    if (a.image == image) {
      set_last_error(ERROR_SHARING_VIOLATION);
      return false;
    }
  uint64_t n = 0;
  int fd = -1;
  for (; n < max_attached; ++n) {
    fd = ::open(disk_file(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    set_last_error(ERROR_GEN_FAILURE);
    return false;
  }
  ::close(fd);
  const std::string mount_point = disk_file(n), pid_file = state_file(n) + ".pid";
  if (format == image_format_e::raw) {
    const std::string text = "image = " + image + "\nformat = raw\nread_only = " + (read_only ? "yes" : "no") + "\n";
    if (::unlink(mount_point.c_str()) != 0 || ::link(image.c_str(), mount_point.c_str()) != 0 ||
        !write_file_atomic(state_file(n), text, 0600)) {
      ::unlink(mount_point.c_str());
      set_last_error(ERROR_GEN_FAILURE);
      return false;
    }
    *disk = n;
    return true;
  }
  const std::string ro = read_only ? ",read-only=on" : "";
  std::string err;
  const bool up = run({storage_daemon, "--blockdev",
                       "driver=file,node-name=f" + ro + ",filename=" + option_value(image), "--blockdev",
                       std::string("driver=") + driver_of(format) + ",node-name=d,file=f" + ro, "--export",
                       "type=fuse,id=e,node-name=d,mountpoint=" + option_value(mount_point) +
                           (read_only ? ",writable=off" : ",writable=on"),
                       "--pidfile", pid_file, "--daemonize"},
                      &err);
  state_s s;
  s.image = {n, image, format, read_only};
  s.pid = read_pid_file(pid_file, &s.start);
  const std::string text = "image = " + image + "\nformat = " + name_of(format) + "\nread_only = " +
                           (read_only ? "yes" : "no") + "\npid = " + std::to_string(s.pid) +
                           "\nstart = " + std::to_string(s.start) + "\n";
  if (!up || s.pid == 0 || !write_file_atomic(state_file(n), text, 0600)) {
    stop_export(s, mount_point);
    ::unlink(mount_point.c_str());
    set_last_error(ERROR_GEN_FAILURE);
    return false;
  }
  *disk = n;
  return true;
}

bool detach_image(uint64_t disk) {
  state_s s;
  if (!read_state(disk, &s)) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return false;
  }
  const std::string mount_point = disk_file(disk);
  unmount_disk(disk);
  stop_export(s, mount_point);
  ::unlink(mount_point.c_str());
  ::unlink(state_file(disk).c_str());
  return true;
}

std::vector<attached_image_s> attached_images() {
  std::vector<attached_image_s> out;
  for (uint64_t n = 0; n < max_attached; ++n) {
    state_s s;
    if (read_state(n, &s)) out.push_back(s.image);
  }
  return out;
}

size_t detach_all_images() {
  for (const auto& m : mount_states()) unmount_state(m);
  size_t n = 0;
  for (const auto& a : attached_images()) n += detach_image(a.disk) ? 1 : 0;
  return n;
}

namespace {

// A partition's bytes exported as storage/attached/disk<n>@<offset>.part and,
// with a folder, its NTFS file system mounted there; without, the export
// alone (its state's folder the export's file).
bool mount_range(uint64_t disk, uint64_t offset, uint64_t length, const std::string& folder) {
  const bool file_system = !folder.empty();
  if ((file_system && (folder[0] != '/' || folder.size() > max_path || folder.find('\0') != std::string::npos ||
                       folder.find("/../") != std::string::npos)) ||
      length == 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  make_dirs(attached_dir());
  lock_file_c lock(attached_dir() + "/attach.lock");
  if (!lock.open()) return false;
  // An attached image's disk, or one of the host's own disk files.
  state_s attached;
  struct stat st{};
  if (!read_state(disk, &attached) &&
      (disk >= max_attached || ::lstat(disk_file(disk).c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return false;
  }
  mount_state_s m;
  const std::string name = range_name(disk, offset);
  const std::string part = name + ".part", pid_file = name + ".pid";
  const std::string where = file_system ? folder : part;
  if (read_mount_state(name + ".mnt", &m)) {
    const bool up = alive(m.export_pid, m.export_start) && (!m.fs_pid || alive(m.fs_pid, m.fs_start)) &&
                    is_mounted(m.volume.folder);
    if (up && m.volume.folder == where && m.volume.length == length && (m.fs_pid != 0) == file_system) return true;
    if (up) {
      set_last_error(ERROR_ALREADY_EXISTS);
      return false;
    }
    unmount_state(m);  // what a killed process left half made
  }
  m = {};
  m.volume = {disk, offset, length, where};
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || (file_system && !make_dirs(folder))) {
    if (fd >= 0) ::close(fd);
    set_last_error(ERROR_GEN_FAILURE);
    return false;
  }
  ::close(fd);
  std::string err;
  // The state first: a process killed from here on leaves what unmount_state takes away.
  bool up = write_mount_state(m) &&
            run({storage_daemon, "--blockdev",
                 "driver=file,node-name=f,locking=off,filename=" + option_value(disk_file(disk)), "--blockdev",
                 "driver=raw,node-name=p,file=f,offset=" + std::to_string(offset) + ",size=" + std::to_string(length),
                 "--export", "type=fuse,id=e,node-name=p,writable=on,mountpoint=" + option_value(part), "--pidfile",
                 pid_file, "--daemonize"},
                &err);
  m.export_pid = read_pid_file(pid_file, &m.export_start);
  up = up && m.export_pid && write_mount_state(m);
  if (!file_system) {
    if (up) return true;
    unmount_state(m);
    set_last_error(ERROR_GEN_FAILURE);
    return false;
  }
  // Writes of up to 128 KiB a request, not 4 KiB.
  up = up && run({ntfs_driver, "-o", "big_writes", part, folder}, &err);
  if (up) m.fs_pid = holder_of(part, &m.fs_start);
  if (!up || !m.fs_pid || !write_mount_state(m)) {
    unmount_state(m);
    set_last_error(ERROR_GEN_FAILURE);
    return false;
  }
  return true;
}

}  // namespace

bool mount_volume(uint64_t disk, uint64_t offset, uint64_t length, const std::string& folder) {
  if (folder.empty()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  return mount_range(disk, offset, length, folder);
}

bool export_volume(uint64_t disk, uint64_t offset, uint64_t length) { return mount_range(disk, offset, length, ""); }

std::string volume_bytes_file(uint64_t disk, uint64_t offset) {
  mount_state_s m;
  const std::string name = range_name(disk, offset);
  return read_mount_state(name + ".mnt", &m) && alive(m.export_pid, m.export_start) ? name + ".part" : std::string();
}

bool unmount_volume(uint64_t disk, uint64_t offset) {
  mount_state_s m;
  if (!read_mount_state(range_name(disk, offset) + ".mnt", &m)) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return false;
  }
  unmount_state(m);
  return true;
}

std::vector<mounted_volume_s> mounted_volumes() {
  std::vector<mounted_volume_s> out;
  for (auto& m : mount_states()) out.push_back(std::move(m.volume));
  return out;
}

}  // namespace plat::storage
