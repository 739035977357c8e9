// Single files out of a restore point: its volumes exposed on the replica
// host and listed, its folders listed below them (the request's path checked
// first: it comes from a management connection), and on the protected
// machine each received file put back in its place, at the next start when
// the target is in use.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "full_system/p2v_dr_controller.h"
#include "p2v_text.h"
#include "platform/busy_paths.h"
#include "platform/clock.h"
#include "platform/reboot.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/file_handle.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/path.h"

namespace {

constexpr int64_t stop_poll_ms = 2000, stop_limit_ms = 180'000;
constexpr uint32_t attribute_normal = 0x80;
// "X:\" and the folder of 38 characters and its separator the file arrives in.
constexpr size_t received_prefix = 3, received_folder = 39;

bool same_ignoring_case(const std::u16string& a, const std::u16string& b) { return p2v::lower(a) == p2v::lower(b); }

bool starts_ignoring_case(const std::u16string& s, const std::u16string& head) {
  return s.size() >= head.size() && p2v::lower(s.substr(0, head.size())) == p2v::lower(head);
}

bool is_boot_file(const std::u16string& below_drive) {
  for (const char16_t* f : {u"\\AUTOEXEC.BAT", u"\\boot.ini", u"\\CONFIG.SYS", u"\\NTDETECT.COM", u"\\MSDOS.SYS",
                            u"\\ntldr", u"\\bootmgr"})
    if (same_ignoring_case(below_drive, f)) return true;
  return starts_ignoring_case(below_drive, u"\\Boot\\");
}

// Each part a plain name: not empty, ".", ".." or holding a stream's colon.
bool plain_parts(const std::u16string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string part = path.substr(start, end - start);
    if (part.empty() || part == u"." || part == u".." || part.find_first_of(u":*?\"<>|") != std::u16string::npos ||
        part.find(u'\0') != std::u16string::npos)
      return false;
    start = end + 1;
  }
  return true;
}

bool drive_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace

std::optional<std::u16string> p2v_dr_controller::listed_folder(const std::string& folder) {
  const std::u16string path = plat::utf8_to_utf16(folder);
  if (path.size() < 2 || !drive_letter(path[0]) || path[1] != u':') return std::nullopt;
  if (path.size() == 2) return path.substr(0, 1);
  // Drive-relative ("D:a") and every form but "D:\..." are refused.
  if (path[2] != u'\\' && path[2] != u'/') return std::nullopt;
  std::u16string rest = path.substr(3);
  while (!rest.empty() && (rest.back() == u'\\' || rest.back() == u'/')) rest.pop_back();
  if (rest.empty()) return path.substr(0, 1) + u"\\";
  if (!plain_parts(rest)) return std::nullopt;
  for (char16_t& c : rest)
    if (c == u'/') c = u'\\';
  return path.substr(0, 1) + u"\\" + rest;
}

bool p2v_dr_controller::is_filtered(const std::string& folder, const std::u16string& name) {
  if (folder.size() <= 2)
    for (const char16_t* n : {u"pagefile.sys", u"hiberfil.sys", u"System Volume Information", u"RECYCLER", u"RECYCLED",
                              u"$RECYCLE.BIN"})
      if (same_ignoring_case(name, n)) return true;
  return name == u"Engine" && folder.find("\\QV\\Keldrane TDX") != std::string::npos;
}

bool p2v_dr_controller::_validate_restore_point(const std::u16string& vm, const std::u16string& restore_point) {
  ZKTR_ENTRY("p2v_dr_controller::_validate_restore_point");
  std::u16string reason;
  if (platform().validate_snapshot_on_vm(restore_point, vm, reason)) {
    ZKTR_PRINT(TR_DEBUG, "Validate restore point %s on vm %s successfully.\n", p2v::narrow(restore_point).c_str(),
               p2v::narrow(vm).c_str());
    return true;
  }
  _error_detail = reason;
  ZKTR_PRINT(TR_ERROR, "Fail to validate restore point %s on vm %s, Reason %s.\n", p2v::narrow(restore_point).c_str(),
             p2v::narrow(vm).c_str(), p2v::narrow(reason).c_str());
  return false;
}

bool p2v_dr_controller::_stop_replica(const std::u16string& vm_id) {
  ZKTR_ENTRY("p2v_dr_controller::_stop_replica");
  const bool ec2 = platform().get_platform_type() == virtualization::platform_ec2;
  if (ec2 && platform().get()) {
    std::u16string state;
    platform().get()->check_vm_state(vm_id, state, false);
    const std::u16string s = p2v::lower(state);
    if (s == u"stopping" || s == u"pending") {
      message_c m("ER05023");
      m << p2v::narrow(vm_id).c_str() << message_c(s == u"stopping" ? "IG03013" : "IG03012").text();
      ZKTR_PRINT(TR_ERROR, "%s\n", m.text());
      _error_detail = plat::utf8_to_utf16(m.text());
      return false;
    }
  }
  if (!platform().is_vm_registered(vm_id)) return true;
  vm_handle vm = platform().get_vm(vm_id);
  if (!vm.is_valid() || !vm.is_running()) return true;
  ZKTR_PRINT(TR_ERROR, "%s\n", (message_c("IR03158") << p2v::narrow(vm.get_name()).c_str()).text());
  if (!vm.power_off(true, !ec2)) ZKTR_PRINT(TR_ERROR, "%s\n", p2v::narrow(vm.get_last_error()).c_str());
  const int64_t until = plat::clock().mono_ms() + stop_limit_ms;
  while (!(!vm.is_running() && vm.is_stopped()) && plat::clock().mono_ms() <= until) plat::sleep_for_ms(stop_poll_ms);
  if (!vm.is_running() && vm.is_stopped()) return true;
  message_c m("ER05022");
  m << p2v::narrow(vm.get_name()).c_str();
  ZKTR_PRINT(TR_ERROR, "%s\n", m.text());
  _error_detail = plat::utf8_to_utf16(m.text());
  return false;
}

bool p2v_dr_controller::get_file_list(const std::string& restore_point, const std::string* folder,
                                      std::vector<restore_point_entry_s>& out) {
  ZKTR_ENTRY("p2v_dr_controller::get_file_list");
  std::lock_guard<std::recursive_mutex> held(_lock);
  const std::u16string vm_id = _disks_info._vm_record.instance_id;
  const std::u16string point = plat::utf8_to_utf16(restore_point);
  const bool machine = !vm_id.empty() && vm_id != no_vm_id;
  if (machine && !_stop_replica(vm_id)) return false;
  if (machine && platform().get_platform_type() == virtualization::platform_ec2 &&
      !_validate_restore_point(vm_id, point)) {
    ZKTR_PRINT(TR_ERROR, "_validate_restore_point failed.\n");
    return false;
  }
  if (folder) {
    const std::optional<std::u16string> below = listed_folder(*folder);
    if (!below) {
      ZKTR_PRINT(TR_ERROR, "The folder %s is not a folder of a volume.\n", folder->c_str());
      return false;
    }
    std::string host;
    if (!plat::map_engine_path(p2v::narrow(_working_dir + *below), &host, false)) return true;
    // Beneath the exposed volume: no part of the way may be a link.
    std::string walked;
    size_t at = 0;
    while (at != std::string::npos) {
      at = host.find('/', at + 1);
      walked = host.substr(0, at);
      struct stat st {};
      if (walked.empty()) continue;
      if (::lstat(walked.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
    }
    DIR* dir = ::opendir(host.c_str());
    if (!dir) return true;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (is_filtered(*folder, plat::utf8_to_utf16(name))) continue;
      struct stat st {};
      const bool is_dir = ::fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      out.push_back({name, is_dir ? 1u : 2u});
    }
    ::closedir(dir);
    return true;
  }
  std::u16string mounted;
  if (_disks_info.get_current_snapshot_name(mounted) && mounted != point) _conceal_virtual_disks(mounted, true);
  if (!enable_fs_access(restore_point.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Fail to enable fs access for %s.\n", restore_point.c_str());
    return false;
  }
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    for (const p2v::vvolume_info& v : d.volume_info) {
      if (!v.is_protected) continue;
      if (v.driver_letter == u'0' || v.driver_letter == u' ' || v.driver_letter == 0) {
        ZKTR_PRINT(TR_DEBUG, "Current protected volume is system volume or mount point without drive letter, skip it.\n");
        continue;
      }
      out.push_back({p2v::narrow(std::u16string(1, v.driver_letter)) + ":\\", 0});
    }
  return true;
}

std::optional<std::u16string> p2v_controller::restore_target(const std::string& received) {
  const std::u16string from = plat::utf8_to_utf16(received);
  if (from.size() < received_prefix + received_folder + 1 || !drive_letter(from[0]) || from[1] != u':' ||
      from[2] != u'\\')
    return std::nullopt;
  const size_t stream = from.find(u':', 2);
  const std::u16string parts =
      from.substr(received_prefix, stream == std::u16string::npos ? std::u16string::npos : stream - received_prefix);
  if (!plain_parts(parts) || parts.size() <= received_folder || parts[received_folder - 1] != u'\\')
    return std::nullopt;
  return from.substr(0, received_prefix) + from.substr(received_prefix + received_folder);
}

bool p2v_controller::restore_file(const std::string& received, bool& need_reboot) {
  ZKTR_ENTRY("p2v_controller::restore_file");
  const std::optional<std::u16string> to = restore_target(received);
  if (!to) {
    ZKTR_PRINT(TR_ERROR, "The received file %s names no file below a drive.\n", received.c_str());
    return false;
  }
  const std::u16string from = plat::utf8_to_utf16(received);
  const std::u16string& target = *to;
  const std::u16string below = target.substr(2);
  const std::string target8 = p2v::narrow(target);
  if (is_boot_file(below)) {
    ZKTR_PRINT(TR_DEBUG, "Ignore the boot file %s.\n", target8.c_str());
    return true;
  }
  if (same_ignoring_case(below, u"\\Windows\\System32\\Config\\System")) {
    ZKTR_PRINT(TR_DEBUG, "Ignore the registry file %s.\n", target8.c_str());
    return true;
  }
  std::string host_target, host_from;
  if (!plat::map_engine_path(target8, &host_target, false) || !plat::map_engine_path(received, &host_from, false))
    return false;
  struct stat st {};
  if (::lstat(host_target.c_str(), &st) == 0) {
    if (!zk_set_file_attributes(target8.c_str(), attribute_normal, nullptr)) return false;
  } else if (!file_manipulation_n::create_directory(target8.c_str(), true, false)) {
    return false;
  }
  if (path_n::is_stream_in_path(target8.substr(0, target8.find(':', 2)).c_str(), target8.c_str(), false)) {
    ZKTR_PRINT(TR_DEBUG, "copy named stream from %s to %s. \n", received.c_str(), target8.c_str());
    return copy_alternate_stream(from.c_str(), target.c_str());
  }
  // A file held open elsewhere cannot be replaced now.
  const bool busy = plat::is_path_busy(target8);
  if (!busy && ::rename(host_from.c_str(), host_target.c_str()) == 0) {
    need_reboot = false;
    return true;
  }
  if (!busy && errno == EXDEV && file_manipulation_n::copy_file(received.c_str(), target8.c_str())) {
    ::unlink(host_from.c_str());
    need_reboot = false;
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Unable to replace file from %s to %s, Code: %d.\n", received.c_str(), target8.c_str(),
             busy ? 32 : errno);
  if (!plat::schedule_move(received, target8)) {
    ZKTR_PRINT(TR_ERROR, "Failed to set flag MOVEFILE_DELAY_UNTIL_REBOOT for file %s, Error Code: %d.\n",
               target8.c_str(), errno);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Need reboot to complete restoring file %s.\n", target8.c_str());
  need_reboot = true;
  return true;
}
