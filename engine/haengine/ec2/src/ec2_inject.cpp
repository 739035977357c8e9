// The file and registry work of the driver injection. Copies walk the source
// tree on the host without following links and write only below the target
// folder; the replica's hives are edited in a copy that replaces the hive only
// when every edit succeeded, so a failed injection leaves it as it was.
#include "ec2/ec2_inject.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/reg_key.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"

namespace fs = std::filesystem;

namespace ec2_inject_n {

using win32::registry::key;

std::string u8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// The host path of an engine path; empty when the volume table refuses it
// or a folder on the way down from its drive's root is a link: the replica's
// volume holds what the master had, and a link could lead the edits off it.
std::string host_of(const std::u16string& engine_path) {
  std::string host, root;
  if (!plat::map_engine_path(u8(engine_path), &host, false)) return "";
  if (engine_path.size() < 2 || engine_path[1] != u':' ||
      !plat::map_engine_path(u8(engine_path.substr(0, 2)) + "\\", &root, false))
    return host;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (host.compare(0, root.size(), root) != 0) return "";
  std::error_code ec;
  for (size_t at = host.find('/', root.size() + 1); at != std::string::npos; at = host.find('/', at + 1))
    if (fs::is_symlink(host.substr(0, at), ec)) return "";
  return host;
}

fs::file_type kind_of(const std::string& host) {
  std::error_code ec;
  return host.empty() ? fs::file_type::not_found : fs::symlink_status(host, ec).type();
}

bool is_dir(const std::u16string& p) { return kind_of(host_of(p)) == fs::file_type::directory; }
bool is_file(const std::u16string& p) { return kind_of(host_of(p)) == fs::file_type::regular; }
bool exists(const std::u16string& p) {
  const fs::file_type t = kind_of(host_of(p));
  return t != fs::file_type::not_found && t != fs::file_type::none;
}

bool remove_tree(const std::u16string& p) { return file_manipulation_n::remove_path(u8(p).c_str()); }

// The content of one host folder into another, which exists. Links are
// passed over (traced): a link could lead out of the source tree.
bool copy_tree(const std::string& from, const std::string& to, int depth = 0) {
  ZKTR_ENTRY("ec2_inject_c::copy_tree");
  if (depth > 64) return false;
  std::error_code ec;
  fs::directory_iterator it(from, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (name.empty() || name == "." || name == "..") continue;
    const std::string src = from + "/" + name, dst = to + "/" + name;
    const fs::file_type t = fs::symlink_status(src, ec).type();
    if (t == fs::file_type::directory) {
      if (!fs::create_directory(dst, ec) && ec) return false;
      if (!copy_tree(src, dst, depth + 1)) return false;
    } else if (t == fs::file_type::regular) {
      if (!fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec)) return false;
    } else {
      ZKTR_PRINT(TR_WARNING, "Skip %s: not a file or folder.\n", src.c_str());
    }
  }
  return !ec;
}

bool copy_folder(const std::u16string& from, const std::u16string& to) {
  const std::string f = host_of(from), t = host_of(to);
  return !f.empty() && !t.empty() && kind_of(f) == fs::file_type::directory && copy_tree(f, t);
}

// The backup, restore and system-environment privileges for the holder's
// life; only those turned on here are turned off again, in reverse order.
struct privileges_s {
  win32::privilege::scoped_privilege backup{win32::privilege::backup};
  win32::privilege::scoped_privilege restore{win32::privilege::restore};
  win32::privilege::scoped_privilege environment{win32::privilege::system_environment};
};

// A replica's hive loaded from a copy beside it under a fresh GUID key. The
// copy replaces the hive at commit; otherwise it goes with the holder.
class hive_copy_c {
 public:
  explicit hive_copy_c(const std::u16string& hive)
      : _hive(hive), _copy(hive + u".ec2edit"), _key(guid_to_wstring(new_guid(), true)) {
    const std::string h = host_of(_hive), c = host_of(_copy);
    std::error_code ec;
    if (h.empty() || c.empty() || !fs::copy_file(h, c, fs::copy_options::overwrite_existing, ec)) return;
    _loader.emplace(_key, _copy);
  }
  ~hive_copy_c() {
    _loader.reset();
    remove_tree(_copy);
  }
  hive_copy_c(const hive_copy_c&) = delete;
  hive_copy_c& operator=(const hive_copy_c&) = delete;
  bool loaded() const { return _loader && _loader->status() == 0; }
  const std::u16string& key_name() const { return _key; }
  // Unloads (writing the copy) and puts the copy in the hive's place.
  bool commit() {
    if (!loaded()) return false;
    _loader.reset();
    return file_manipulation_n::rename_file(u8(_copy).c_str(), u8(_hive).c_str());
  }

 private:
  std::u16string _hive, _copy, _key;
  std::optional<win32::hive_loader> _loader;
};

// The current control set's name ("ControlSet001"), 0 when "Select" has none.
std::u16string current_control_set(const std::u16string& mount_key) {
  const key select(mount_key + u"\\Select", plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
  const uint32_t current = select.status() == 0 ? select.get_value(u"Current") : 0;
  char name[24];
  std::snprintf(name, sizeof name, "ControlSet%03u", current);
  return plat::utf8_to_utf16(name);
}

// A string value of at most 1024 characters, without its closing NULs.
bool read_text(const key& k, const std::u16string& name, std::u16string* out) {
  char16_t buf[1025] = {};
  uint32_t type = 0, size = 1024 * sizeof(char16_t);
  if (!k.get_value(name, &type, buf, &size) || (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ)) return false;
  std::u16string text(buf, size / sizeof(char16_t));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  *out = text;
  return true;
}

bool put_line(FILE* f, const std::string& line) {
  const std::string l = line + "\r\n";
  return std::fwrite(l.data(), 1, l.size(), f) == l.size();
}

std::string local_time_text() {
  const time_t now = static_cast<time_t>(plat::clock().wall_ms() / 1000);
  struct tm t {};
  localtime_r(&now, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &t);
  return buf;
}

void set_aside(const std::u16string& log, const std::string& suffix) {
  ZKTR_ENTRY("ec2_inject_c::set_aside");
  if (!is_file(log)) return;
  if (!file_manipulation_n::rename_file(u8(log).c_str(), (u8(log) + "." + suffix).c_str()))
    ZKTR_PRINT(TR_ERROR, "Fail to rename %s.\n", u8(log).c_str());
}

}  // namespace ec2_inject_n

using namespace ec2_inject_n;

int32_t ec2_inject_c::driver_set_code(int32_t os, bool is_x86) {
  switch (os) {
    case 2:
    case 3: return is_x86 ? 7 : 8;
    case 5: return is_x86 ? 12 : 13;
    case 6: return 15;
    case 8: return 16;
    case 11: return 1000;
    case 13: return 1001;
    default: return 0;
  }
}

std::u16string ec2_inject_c::parent_of_root(const std::u16string& system_root) {
  std::u16string p = system_root;
  while (!p.empty() && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
  const size_t at = p.find_last_of(u"\\/");
  return at == std::u16string::npos ? p + u"\\" : p.substr(0, at + 1);
}

bool ec2_inject_c::is_plain_inf_name(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' ||
          c == u'_'))
      return false;
  return true;
}

bool ec2_inject_c::save_PV_drv_and_cert_files(const std::u16string& volume, const std::u16string& target, int32_t os) {
  ZKTR_ENTRY("ec2_inject_c::save_PV_drv_and_cert_files");
  auto save = [&](const std::u16string& from, const std::u16string& to) {
    ZKTR_PRINT(TR_DEBUG, "create folder %s\n", u8(to).c_str());
    const std::string host = host_of(to);
    std::error_code ec;
    if (host.empty() || (fs::create_directories(host, ec), ec) || kind_of(host) != fs::file_type::directory) {
      ZKTR_PRINT(TR_ERROR, "Fail to create folder %s.\n", u8(to).c_str());
      return false;
    }
    if (!copy_folder(from, to)) {
      ZKTR_PRINT(TR_ERROR, "Fail to copy directory from %s to %s.\n", u8(from).c_str(), u8(to).c_str());
      return false;
    }
    return true;
  };
  if (!save(volume + u"\\DRV_INJECT\\", target + u"\\DRV_INJECT\\")) return false;
  if (os >= 6 && os <= 13 &&
      !save(volume + u"\\Program Files\\Amazon\\XenTools\\", target + u"\\DRV_INJECT\\Amazon\\XenTools\\"))
    return false;
  return true;
}

bool ec2_inject_c::inject_drivers(const std::u16string& source, const std::u16string& system_root, int32_t code) {
  ZKTR_ENTRY("ec2_inject_c::inject_drivers");
  ZKTR_PRINT(TR_NOTE, "Copying PV drivers  .....\n");
  if (!_copy_PV_drv_and_cert_files(source, system_root)) {
    ZKTR_PRINT(TR_ERROR, "Copy PV driver files failure.\n");
    return false;
  }
  if (!_update_inst_pv_drv_script(system_root, code)) {
    ZKTR_PRINT(TR_ERROR, "Update install_PV_drivers.bat failure.\n");
    return false;
  }
  const std::string now = local_time_text();
  if (is_2003_family(code)) {
    _disable_winlogon_notify_for_VMUpgradeAtShutdown(system_root);
    set_aside(system_root + u"setupapi.log", now);
  } else {
    set_aside(system_root + u"inf\\setupapi.dev.log", now);
  }
  set_aside(system_root + u"ntbtlog.txt", now);
  _update_OS_system_registry(system_root);
  return true;
}

bool ec2_inject_c::_copy_PV_drv_and_cert_files(const std::u16string& source, const std::u16string& system_root) {
  ZKTR_ENTRY("ec2_inject_c::_copy_PV_drv_and_cert_files");
  const std::u16string from = source + u"\\DRV_INJECT\\";
  const std::u16string to = parent_of_root(system_root) + u"DRV_INJECT";
  bool fresh = true;
  if (exists(to) && !remove_tree(to)) {
    ZKTR_PRINT(TR_ERROR, "Fail to remove path %s.\n", u8(to).c_str());
    fresh = false;
  }
  if (fresh) {
    const std::string host = host_of(to);
    std::error_code ec;
    if (host.empty() || !fs::create_directory(host, ec)) {
      ZKTR_PRINT(TR_ERROR, "Fail to create folder %s.\n", u8(to).c_str());
      return false;
    }
  }
  // A folder left in place is copied into only while it is a real folder.
  if (!is_dir(to) || !copy_folder(from, to)) {
    ZKTR_PRINT(TR_ERROR, "Fail to copy directory from %s to %s.\n", u8(from).c_str(), u8(to).c_str());
    return false;
  }
  return true;
}

bool ec2_inject_c::_update_inst_pv_drv_script(const std::u16string& system_root, int32_t code) {
  ZKTR_ENTRY("ec2_inject_c::_update_inst_pv_drv_script");
  const std::u16string script = parent_of_root(system_root) + u"DRV_INJECT\\install_PV_drivers.bat";
  const std::u16string backup = script + u".bak";
  if (!is_file(script)) {
    ZKTR_PRINT(TR_ERROR, "%s does not exist\n", u8(script).c_str());
    return false;
  }
  if (!file_manipulation_n::rename_file(u8(script).c_str(), u8(backup).c_str())) {
    ZKTR_PRINT(TR_ERROR, "Fail to rename %s.\n", u8(script).c_str());
    return true;
  }
  const std::string host = host_of(script);
  FILE* f = host.empty() ? nullptr : std::fopen(host.c_str(), "wb");
  if (!f) {
    file_manipulation_n::rename_file(u8(backup).c_str(), u8(script).c_str());
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s\n", u8(script).c_str());
    return true;
  }
  bool written = _write_inst_pv_drv_script(f, system_root, code);
  if (std::fclose(f) != 0) written = false;
  if (!written) file_manipulation_n::rename_file(u8(backup).c_str(), u8(script).c_str());
  return true;
}

bool ec2_inject_c::_write_inst_pv_drv_script(FILE* f, const std::u16string& system_root, int32_t code) {
  ZKTR_ENTRY("ec2_inject_c::_write_inst_pv_drv_script");
  if (!put_line(f, "@echo off") || !put_line(f, "set run_path=%~dp0")) return false;
  if (!is_citrix_family(code)) {
    for (const char* d : {"Xenbus", "Xeniface", "Xennet", "Xenvbd", "Xenvif"})
      if (!put_line(f, std::string("PnPutil -i -a \"%run_path%\\Amazon\\XenTools\\Drivers\\") + d + "\\*.inf\""))
        return false;
    return true;
  }
  privileges_s privileges;
  const std::u16string hive = system_root + u"system32\\config\\system";
  if (!is_file(hive)) {
    ZKTR_PRINT(TR_ERROR, "Can't find file %s.", u8(hive).c_str());
    return false;
  }
  // Only read: the copy goes when the writer ends.
  hive_copy_c loaded(hive);
  if (!loaded.loaded()) return false;
  const std::u16string control_set = u"\\" + current_control_set(loaded.key_name());
  ZKTR_PRINT(TR_DEBUG, "Loaded destination system registry under %s \n", u8(control_set).c_str());
  for (const char16_t* cls : {u"\\Control\\Class\\{4D36E97D-E325-11CE-BFC1-08002BE10318}",
                              u"\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}",
                              u"\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318}"}) {
    std::u16string subkey, inf;
    if (!_find_subkey_with_value(loaded.key_name() + control_set + cls, &subkey)) continue;
    const key k(subkey, plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
    if (k.status() != 0 || !read_text(k, u"InfPath", &inf)) continue;
    if (!is_plain_inf_name(inf) || !is_file(system_root + u"inf\\" + inf)) {
      ZKTR_PRINT(TR_DEBUG, "Skip the inf file %s.\n", u8(inf).c_str());
      continue;
    }
    const std::string line = is_2003_family(code)
                                 ? "%run_path%\\XenPV\\dpinst /SA /SW /LM /C /U c:\\Windows\\inf\\" + u8(inf)
                                 : "pnputil -f -d " + u8(inf);
    if (!put_line(f, line)) return false;
  }
  return put_line(f, "%run_path%\\XenPV\\Citrix_xensetup.exe /S /norestart");
}

bool ec2_inject_c::_find_subkey_with_value(const std::u16string& key_path, std::u16string* subkey) {
  ZKTR_ENTRY("ec2_inject_c::_find_subkey_with_value");
  const key parent(key_path, plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
  if (parent.status() != 0) return false;
  for (uint32_t i = 0;; ++i) {
    char16_t name[257] = {};
    uint32_t len = 256;
    if (plat::reg_enum_key(parent.handle(), i, name, &len) != 0) return false;
    const std::u16string child(name, std::min<uint32_t>(len, 256));
    const key k(child, parent.handle(), plat::KEY_READ);
    std::u16string provider;
    if (k.status() == 0 && read_text(k, u"ProviderName", &provider) && provider == u"RedHat") {
      *subkey = key_path + u"\\" + child;
      return true;
    }
  }
}

void ec2_inject_c::_update_OS_system_registry(const std::u16string& system_root) {
  ZKTR_ENTRY("ec2_inject_c::_update_OS_system_registry");
  privileges_s privileges;
  const std::u16string hive = system_root + u"system32\\config\\system";
  if (!is_file(hive)) {
    ZKTR_PRINT(TR_ERROR, "Can't find file %s.\n", u8(hive).c_str());
    return;
  }
  hive_copy_c loaded(hive);
  if (!loaded.loaded()) {
    ZKTR_PRINT(TR_DEBUG, "Fail to load hive from %s.\n", u8(hive).c_str());
    return;
  }
  const std::u16string control_set = current_control_set(loaded.key_name());
  const std::u16string base = loaded.key_name() + u"\\" + control_set;
  _set_bios_realtime_to_UTC(loaded.key_name(), control_set);
  // The hive keeps what it had unless every value was written.
  bool done = false;
  {
    const key tz(base + u"\\Control\\TimeZoneInformation", plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
    const key time(base + u"\\Services\\W32Time", plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
    done = tz.status() == 0 && time.status() == 0 && tz.get_value(u"RealTimeIsUniversal") == 1 &&
           time.get_value(u"Start") == 2 && time.get_value(u"DelayedAutostart") == 1;
  }
  if (!done || !loaded.commit()) ZKTR_PRINT(TR_ERROR, "The hive %s is left as it was.\n", u8(hive).c_str());
}

void ec2_inject_c::_set_bios_realtime_to_UTC(const std::u16string& mount_key, const std::u16string& control_set) {
  ZKTR_ENTRY("ec2_inject_c::_set_bios_realtime_to_UTC");
  const std::u16string tz_path = mount_key + u"\\" + control_set + u"\\Control\\TimeZoneInformation";
  key tz(tz_path, plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
  if (tz.status() != 0) {
    ZKTR_PRINT(TR_DEBUG, "Fail to get the registry %s.\n", u8(tz_path).c_str());
    return;
  }
  if (tz.set_value(u"RealTimeIsUniversal", uint32_t{1}))
    ZKTR_PRINT(TR_DEBUG, "Set BIOS realtime to be UTC.\n");
  else
    ZKTR_PRINT(TR_DEBUG, "Fail to set BIOS realtime to be UTC.\n");
  const std::u16string time_path = mount_key + u"\\" + control_set + u"\\Services\\W32Time";
  key time(time_path, plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
  if (time.status() != 0) {
    ZKTR_PRINT(TR_DEBUG, "Fail to get the registry %s.\n", u8(time_path).c_str());
    return;
  }
  time.set_value(u"Start", uint32_t{2});
  if (time.set_value(u"DelayedAutostart", uint32_t{1}))
    ZKTR_PRINT(TR_DEBUG, "Configure Windows Time for Delayed Start.\n");
  else
    ZKTR_PRINT(TR_DEBUG, "Fail to configure Windows Time for Delayed Start.\n");
}

void ec2_inject_c::_disable_winlogon_notify_for_VMUpgradeAtShutdown(const std::u16string& system_root) {
  ZKTR_ENTRY("ec2_inject_c::_disable_winlogon_notify_for_VMUpgradeAtShutdown");
  privileges_s privileges;
  const std::u16string hive = system_root + u"system32\\config\\software";
  if (!is_file(hive)) {
    ZKTR_PRINT(TR_ERROR, "Can't find file %s.\n", u8(hive).c_str());
    return;
  }
  hive_copy_c loaded(hive);
  if (!loaded.loaded()) {
    ZKTR_PRINT(TR_DEBUG, "Fail to load hive from %s.\n", u8(hive).c_str());
    return;
  }
  const std::u16string notify = loaded.key_name() + u"\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify";
  bool removed = false;
  {
    key k(notify, plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
    if (k.status() == 0 && k.is_exist(u"VMUpgradeAtShutdown")) removed = k.del_sub_key(u"VMUpgradeAtShutdown");
  }
  if (removed && loaded.commit()) ZKTR_PRINT(TR_DEBUG, "Disable winlogon notify for VMUpgradeAtShutdown.\n");
}
