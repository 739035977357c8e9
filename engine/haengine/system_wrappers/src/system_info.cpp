#include "system_wrappers/system_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "named_query.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/reboot.h"
#include "platform/scm.h"
#include "platform/thread_id.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "storage/vds.h"
#include "system_wrappers/file_version.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wide_text.h"
#include "tlog/zktr.h"

namespace win32 {
namespace {

constexpr const char16_t* mount_manager_key = u"SYSTEM\\CurrentControlSet\\Services\\MountMgr";
constexpr uint32_t restart_wait_ms = 2000;
constexpr uint32_t dos_device_first_size = 4096;
// A list never holds this many characters; the doubling stops there.
constexpr uint32_t dos_device_max_size = 1u << 24;

// The engine path of a descriptor's target, with backslashes; empty when the
// drive table does not hold it.
std::u16string engine_path_of(const std::string& link) {
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string engine;
  if (!plat::host_to_engine_path(std::string(target, size_t(n)), &engine)) return {};
  std::u16string p = utf8_to_wstring(engine);
  for (char16_t& c : p)
    if (c == u'/') c = u'\\';
  return p;
}

bool is_number(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The descriptor numbers of a process that hold the path (its fd directory).
int find_fd(const std::string& fd_dir, const std::u16string& path) {
  DIR* d = ::opendir(fd_dir.c_str());
  if (!d) return -1;
  int found = -1;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!is_number(e->d_name)) continue;
    const int fd = std::atoi(e->d_name);
    if (fd_dir == "/proc/self/fd" && fd == own) continue;
    if (same_text_ignoring_case(engine_path_of(fd_dir + "/" + e->d_name), path)) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The other process's descriptor duplicated into this one; -1 when it cannot be.
int duplicate_from(pid_t pid, int fd) {
  const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  const int dup = int(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  ::close(pidfd);
  return dup;
}

}  // namespace

// ---- deduplication ---------------------------------------------------------------------

bool is_deduplication_installed() {
  plat::scm::service_config_s config;
  if (!plat::scm::query_service_config("ddpsvc", &config)) {
    ZKTR_ENTRY("is_deduplication_installed");
    ZKTR_PRINT(TR_DEBUG, "OpenService ddpsvc failed (%d), so Windows Deduplication Feature has not installed.",
               int(plat::last_error()));
    return false;
  }
  return true;
}

bool get_all_deduplication_volume(std::vector<std::u16string>& volumes) {
  ZKTR_ENTRY("get_all_deduplication_volume");
  ZKTR_PRINT(TR_DEBUG, "start to fetch the Deduplication configuration info.");
  wmi::named_query q(wmi::connect_local(u"\\Root\\Microsoft\\Windows\\Deduplication"), u"MSFT_DedupVolume");
  q.execute();
  // Without the namespace no query ran.
  if (!q.cursor()) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the wmi namespace Root\\Microsoft\\Windows\\Deduplication. error = 0x%08x.",
               unsigned(q.connection().status));
    return false;
  }
  for (wmi::obj_handle h = q.next(); !h.empty(); h = q.next()) {
    wmi::VARIANT id, enabled;
    if (h.get(u"VolumeId", id) && id.vt == wmi::VT_BSTR) {
      volumes.push_back(id.bstrVal);
      ZKTR_PRINT(TR_DEBUG, "There is Deduplication meta data on Volume %s.", wstring_to_utf8(id.bstrVal).c_str());
    }
    if (h.get(u"Enabled", enabled) && enabled.vt == wmi::VT_BOOL)
      ZKTR_PRINT(TR_DEBUG, "Deduplication is %s on that volume.", enabled.boolVal ? "enabled" : "disabled");
  }
  return true;
}

bool is_volume_enable_dedup(const std::vector<std::u16string>& volumes, const std::u16string& volume) {
  ZKTR_ENTRY("is_volume_enable_dedup");
  if (volumes.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Volume Deduplication list is empty.");
    return false;
  }
  if (volume.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Input Volume name is empty.");
    return false;
  }
  for (const auto& v : volumes)
    if (same_text_ignoring_case(v, volume) || v.find(volume) != std::u16string::npos || volume.find(v) != std::u16string::npos)
      return true;
  return false;
}

// ---- HAL -------------------------------------------------------------------------------

hal_type_t get_hal_type(const std::u16string& windows_directory) {
  static const struct {
    const char16_t* name;
    hal_type_t type;
  } table[] = {
      {u"hal.dll", hal_standard},
      {u"halacpi.dll", hal_acpi},
      {u"halmacpi.dll", hal_acpi_apic_multiprocessor},
      {u"halaacpi.dll", hal_acpi_apic_uniprocessor},
      {u"halmps.dll", hal_mps_multiprocessor},
      {u"halapic.dll", hal_mps_uniprocessor},
  };
  const std::u16string path = windows_directory + u"system32\\hal.dll";
  file_version v(path.c_str());
  const std::u16string name = v.internal_name(file_version::default_translation);
  for (const auto& row : table)
    if (same_text_ignoring_case(name, row.name)) return row.type;
  return hal_unknown;
}

const char16_t* hal_type_name(hal_type_t t) {
  static const char16_t* const names[] = {
      u"Standard", u"MPS uniprocessor", u"MPS multiprocessor", u"ACPI", u"ACPI/APIC uniprocessor",
      u"ACPI/APIC multiprocessor",
  };
  return uint32_t(t) < sizeof names / sizeof names[0] ? names[t] : u"<unknown HAL>";
}

// ---- DOS devices -----------------------------------------------------------------------

bool get_all_dos_devices(std::vector<std::u16string>& devices) {
  devices.clear();
  std::vector<char16_t> buffer(dos_device_first_size);
  uint32_t n = 0;
  while ((n = plat::query_dos_device_names(buffer.data(), uint32_t(buffer.size()))) == 0) {
    const uint32_t error = plat::last_error();
    if (error != plat::ERROR_INSUFFICIENT_BUFFER || buffer.size() >= dos_device_max_size) {
      ZKTR_ENTRY("get_all_dos_devices");
      ZKTR_PRINT(TR_DEBUG, "Unable to query dos device. Code %d.", int(error));
      return false;
    }
    buffer.assign(buffer.size() * 2, u'\0');
  }
  for (uint32_t at = 0; at < n && buffer[at];) {
    const std::u16string name(buffer.data() + at);
    devices.push_back(u"\\Device\\" + name);
    at += uint32_t(name.size()) + 1;
  }
  return true;
}

// ---- open handles ----------------------------------------------------------------------

uint64_t get_open_handle(const std::u16string& path) {
  std::u16string want = path;
  for (char16_t& c : want)
    if (c == u'/') c = u'\\';
  if (want.empty()) return 0;
  if (const int own = find_fd("/proc/self/fd", want); own >= 0) return uint64_t(own);
  privilege::manager m;
  const bool was_enabled = m.is_privilege_enable(privilege::debug);
  // The privilege goes back as it was on every path out.
  struct restore_s {
    privilege::manager& m;
    bool turned_on;
    ~restore_s() {
      if (turned_on) m.disable_privilege(privilege::debug);
    }
  } restore{m, !was_enabled && m.enable_privilege(privilege::debug)};
  if (!was_enabled && !restore.turned_on) return 0;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  uint64_t answer = 0;
  while (const dirent* e = ::readdir(proc)) {
    if (!is_number(e->d_name)) continue;
    const pid_t pid = pid_t(std::atol(e->d_name));
    if (pid == self) continue;
    const int fd = find_fd(std::string("/proc/") + e->d_name + "/fd", want);
    if (fd < 0) continue;
    // A holder found but not reachable ends the search.
    const int dup = duplicate_from(pid, fd);
    answer = dup >= 0 ? uint64_t(dup) : 0;
    break;
  }
  ::closedir(proc);
  return answer;
}

// ---- automatic mounting ------------------------------------------------------------------

bool set_no_auto_mount(bool no_auto_mount) {
  const registry::key root(plat::HKEY_LOCAL_MACHINE, plat::KEY_QUERY_VALUE);
  if (!root.is_exist(mount_manager_key)) return false;
  registry::key k(mount_manager_key, plat::HKEY_LOCAL_MACHINE, plat::KEY_SET_VALUE);
  return k.status() == 0 && k.set_value(u"NoAutoMount", uint32_t(no_auto_mount ? 1 : 0));
}

bool is_auto_mount_enabled() {
  const registry::key k(mount_manager_key, plat::HKEY_LOCAL_MACHINE, plat::KEY_QUERY_VALUE);
  if (k.status() != 0) return true;
  uint32_t value = 0, type = 0, size = sizeof value;
  if (plat::reg_query_value(k.handle(), u"NoAutoMount", &type, &value, &size) != 0) return true;
  return value != 1;
}

// ---- version thresholds ----------------------------------------------------------------

namespace {

bool os_at_least(uint32_t minor_of_6) {
  plat::os_version_record_s r;
  if (!plat::get_version_ex(&r, true) && !plat::get_version_ex(&r, false)) return false;
  return r.major > 6 || (r.major == 6 && r.minor >= minor_of_6);
}

}  // namespace

bool is_os_6_1_or_later() { return os_at_least(1); }
bool is_os_6_2_or_later() { return os_at_least(2); }

// ---- restart -----------------------------------------------------------------------------

bool restart_system() {
  ZKTR_ENTRY("restart_system");
  privilege::manager m;
  if (!m.enable_privilege(privilege::shutdown)) return false;
  // What the FAT volumes hold reaches their disks before the restart, as Windows writes it.
  if (const uint32_t e = plat::vds::write_back_fat_volumes())
    ZKTR_PRINT(TR_ERROR, "Failed to write a FAT volume's files to its disk. Error code %u.", e);
  const uint32_t reason =
      plat::SHTDN_REASON_FLAG_PLANNED | plat::SHTDN_REASON_MAJOR_OPERATINGSYSTEM | plat::SHTDN_REASON_MINOR_RECONFIG;
  for (uint32_t attempt = 0;; ++attempt) {
    if (plat::initiate_system_shutdown_ex(nullptr, nullptr, 0, true, true, reason)) return true;
    const uint32_t error = plat::last_error();
    if (error != plat::ERROR_NOT_READY || attempt >= max_restart_retries) {
      ZKTR_PRINT(TR_ERROR, "The restart request failed (%d).", int(error));
      return false;
    }
    plat::sleep_ms(restart_wait_ms);
  }
}

// ---- conversions -------------------------------------------------------------------------

uint64_t text_to_uint64(const std::u16string& text) {
  size_t at = 0;
  // A stream skips leading white space.
  while (at < text.size() && (text[at] == u' ' || (text[at] >= u'\t' && text[at] <= u'\r'))) ++at;
  if (at < text.size() && text[at] == u'+') ++at;
  uint64_t v = 0;
  bool any = false;
  for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
    const uint64_t digit = uint64_t(text[at] - u'0');
    if (v > (UINT64_MAX - digit) / 10) return 0;  // out of range: the stream fails
    v = v * 10 + digit;
    any = true;
  }
  return any ? v : 0;
}

std::u16string byte_to_hex(uint8_t byte) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  return {digits[byte >> 4], digits[byte & 0xF]};
}

}  // namespace win32
