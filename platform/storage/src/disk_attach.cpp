// Images attached as disks through qemu-storage-daemon's FUSE export.
#include "storage/disk_attach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Ends the daemon of a state (only the process it started: pid and start
// time both match) and takes its mount away.
void stop_export(const state_s& s, const std::string& mount_point) {
  char st = 0;
  uint64_t start = 0;
  if (s.pid > 1 && process_stat(s.pid, &st, &start) && start == s.start) {
    const int pfd = int(::syscall(SYS_pidfd_open, pid_t(s.pid), 0));
    ::kill(pid_t(s.pid), SIGTERM);
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      if (::poll(&p, 1, stop_ms) == 0) {
        ::kill(pid_t(s.pid), SIGKILL);
        ::poll(&p, 1, stop_ms);
      }
      ::close(pfd);
    }
  }
  std::string err;
  if (is_mounted(mount_point)) run({fuse_unmount, "-u", "-z", mount_point}, &err);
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
  std::ifstream pf(pid_file);
  std::string pid_text;
  uint64_t pid = 0;
  char letter = 0;
  if (pf >> pid_text && parse_decimal(pid_text, &pid) && pid > 1 && pid < (1u << 30)) {
    s.pid = long(pid);
    if (!process_stat(s.pid, &letter, &s.start)) s.pid = 0;
  }
  ::unlink(pid_file.c_str());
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
  size_t n = 0;
  for (const auto& a : attached_images()) n += detach_image(a.disk) ? 1 : 0;
  return n;
}

}  // namespace plat::storage
