#include "storage_utilities/boot_ini.h"

#include <cstdio>

#include "platform/last_error.h"
#include "platform/profile.h"
#include "platform/win_error.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wide_text.h"
#include "tlog/zktr.h"

namespace {

using win32::registry::key;

const char16_t* const os_section = u"operating systems";
const char16_t* const loader_section = u"boot loader";
const char16_t* const value_sentinel = u"{9E63D794-E252-44f6-9286-E60E029DAFE4}";
const char16_t* const names_sentinel = u"tes";
const char16_t* const restored_value = u"\"Windows Restored by Keldrane TDX\" /noexecute=optout";
constexpr uint32_t value_units = 1024;

std::string narrow(const std::u16string& s) { return wstring_to_utf8(s); }

// The profile value of section/key, or the sentinel when it is not there.
std::u16string read_value(const std::u16string& file, const char16_t* section, const std::u16string& k) {
  std::vector<char16_t> buf(value_units, 0);
  const uint32_t n =
      plat::get_private_profile_string(section, k.c_str(), value_sentinel, buf.data(), value_units, file.c_str());
  return std::u16string(buf.data(), n);
}

// "\WINDOWS" of "D:\WINDOWS\".
std::u16string directory_name(std::u16string dir) {
  while (!dir.empty() && dir.back() == u'\\') dir.pop_back();
  const size_t cut = dir.find_last_of(u'\\');
  return cut == std::u16string::npos ? u"\\" + dir : dir.substr(cut);
}

bool file_there(const std::u16string& path) {
  const uint32_t a = win32::file_system::get_attributes(path);
  return win32::file_system::path_exists(path) &&
         (a == win32::file_system::INVALID_FILE_ATTRIBUTES || !(a & win32::file_system::FILE_ATTRIBUTE_DIRECTORY));
}

std::u16string arc_text(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return utf8_to_wstring(buf);
}

}  // namespace

bool boot_ini_c::_load_system_hive(const std::u16string& file) {
  ZKTR_ENTRY("boot_ini_c::_load_system_hive");
  _unload_system_hive();
  const std::u16string name = guid_to_wstring(new_guid(), true);
  ZKTR_PRINT(TR_DEBUG, "Load registry key %s from file %s.", narrow(name).c_str(), narrow(file).c_str());
  auto hive = std::make_unique<win32::hive_loader>(name, file);
  if (hive->status() != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to load system registry from file %s.", narrow(file).c_str());
    return false;
  }
  _hive = std::move(hive);
  const std::u16string object = u"MACHINE\\" + name;
  _guard = std::make_unique<win32::privilege::registry_access_guard>(object);
  if (_guard->failed()) {
    ZKTR_PRINT(TR_ERROR, "Failed to grant the privilege for current user to key %s.", narrow(object).c_str());
    return false;
  }
  return true;
}

void boot_ini_c::_unload_system_hive() {
  _guard.reset();
  _hive.reset();
}

bool boot_ini_c::get_old_boot_entry_from_registry(const std::u16string& system_hive, std::u16string& entry) {
  ZKTR_ENTRY("boot_ini_c::get_old_boot_entry_from_registry");
  if (!_load_system_hive(system_hive)) return false;
  const std::u16string root = _hive->key_name();
  const key select(root + u"\\Select", plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
  if (select.status() != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to get key %s.", narrow(root + u"\\Select").c_str());
    return false;
  }
  const uint32_t current = select.get_value(u"Current");
  if (current == 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to get Current value for key %s.", narrow(root + u"\\Select").c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Current control set is [%u]", current);
  const std::u16string control = root + u"\\" + arc_text("ControlSet%03u", current) + u"\\Control";
  const key k(control, plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
  if (k.status() != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to get key %s.", narrow(control).c_str());
    return false;
  }
  std::vector<uint8_t> bytes;
  if (k.query_binary_value(u"SystemBootDevice", bytes) != plat::REG_SZ) {
    ZKTR_PRINT(TR_ERROR, "Failed to get SystemBootDevice value for key %s.", narrow(control).c_str());
    return false;
  }
  entry = win32::registry::value_text(bytes);
  return true;
}

bool boot_ini_c::build_boot_entry(uint32_t disk_index, uint32_t disk_signature, uint32_t partition, bool same_disk,
                                  const std::u16string& old_entry, std::u16string& new_entry) {
  if (same_disk)
    new_entry = old_entry.substr(0, old_entry.find(u"partition(")) + arc_text("partition(%u)", partition);
  else if (disk_index < 16)
    new_entry = arc_text("multi(0)disk(0)rdisk(%u)partition(%u)", disk_index, partition);
  else
    new_entry = arc_text("Signature(%x)disk(%u)rdisk(0)partition(%u)", disk_signature, disk_index, partition);
  return true;
}

void boot_ini_c::_enable_boot_log(std::u16string& value) {
  const std::u16string up = upper_ascii(value);
  if (up.find(u" /BOOTLOG") == std::u16string::npos) value += u" /BOOTLOG";
}

bool boot_ini_c::_update_key(const std::u16string& boot_ini, const std::u16string& old_entry,
                             const std::u16string& new_entry) {
  ZKTR_ENTRY("boot_ini_c::_update_key");
  const std::string section = narrow(os_section), file = narrow(boot_ini);
  std::u16string value = read_value(boot_ini, os_section, old_entry);
  if (value == value_sentinel) {
    ZKTR_PRINT(TR_ERROR, "Read %s value failed under %s in %s. Error Code %u.", narrow(old_entry).c_str(),
               section.c_str(), file.c_str(), plat::last_error());
    value = restored_value;
  }
  ZKTR_PRINT(TR_DEBUG, "Read %s value (%s) under %s in %s.", narrow(old_entry).c_str(), narrow(value).c_str(),
             section.c_str(), file.c_str());
  _enable_boot_log(value);
  // The new key first: a failed write leaves the old entry in place.
  if (!plat::write_private_profile_string(os_section, new_entry.c_str(), value.c_str(), boot_ini.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Write %s value failed under %s in %s. Error Code %u.", narrow(new_entry).c_str(),
               section.c_str(), file.c_str(), plat::last_error());
    return false;
  }
  if (!same_text_ignoring_case(old_entry, new_entry) &&
      !plat::write_private_profile_string(os_section, old_entry.c_str(), nullptr, boot_ini.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Write %s value failed under %s in %s. Error Code %u.", narrow(old_entry).c_str(),
               section.c_str(), file.c_str(), plat::last_error());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Write %s value (%s) under %s in %s.", narrow(new_entry).c_str(), narrow(value).c_str(),
             section.c_str(), file.c_str());
  return true;
}

bool boot_ini_c::_get_entries(const std::u16string& boot_ini, std::vector<entry_s>& entries) {
  ZKTR_ENTRY("boot_ini_c::_get_entries");
  win32::file_system::find_data_s found;
  if (!file_there(boot_ini) || !win32::file_system::path_exists(boot_ini, &found)) {
    ZKTR_PRINT(TR_ERROR, "File %s does not exist.", narrow(boot_ini).c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "File %s, Size %lld.", narrow(boot_ini).c_str(), (long long)found.size);
  if (found.size > plat::max_profile_bytes) return false;
  std::vector<char16_t> buf(size_t(found.size) + 4, 0);
  plat::get_private_profile_string(loader_section, nullptr, names_sentinel, buf.data(), uint32_t(found.size),
                                   boot_ini.c_str());
  if (std::u16string(buf.data()) == names_sentinel) {
    ZKTR_PRINT(TR_ERROR, "Read operation system boot entry failed. Error Code %u.", plat::last_error());
    return false;
  }
  for (size_t at = 0; at < buf.size() && buf[at];) {
    const std::u16string name(buf.data() + at);
    entries.push_back({name, u""});
    at += name.size() + 1;
  }
  return true;
}

bool boot_ini_c::_read_value(const std::u16string& boot_ini, std::vector<entry_s>& entries) {
  ZKTR_ENTRY("boot_ini_c::_read_value");
  for (entry_s& e : entries) {
    e.value = read_value(boot_ini, loader_section, e.key);
    if (e.value == value_sentinel) {
      e.value.clear();
      ZKTR_PRINT(TR_ERROR, "Read key %s value failed under section %s in %s.", narrow(e.key).c_str(),
                 narrow(loader_section).c_str(), narrow(boot_ini).c_str());
      return false;
    }
  }
  return true;
}

bool boot_ini_c::_update_value(const std::u16string& boot_ini, const std::u16string& old_entry,
                               const std::u16string& new_entry) {
  ZKTR_ENTRY("boot_ini_c::_update_value");
  const std::string section = narrow(loader_section), file = narrow(boot_ini);
  std::vector<entry_s> entries;
  if (!_get_entries(boot_ini, entries)) {
    ZKTR_PRINT(TR_ERROR, "Read %s entries from %s failed.", section.c_str(), file.c_str());
    return false;
  }
  if (!_read_value(boot_ini, entries))
    ZKTR_PRINT(TR_ERROR, "Read %s entries value from %s failed.", section.c_str(), file.c_str());
  std::u16string name;
  for (const entry_s& e : entries)
    if (!e.value.empty() && same_text_ignoring_case(e.value, old_entry)) {
      name = e.key;
      break;
    }
  if (name.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to find value %s under %s in %s.", narrow(old_entry).c_str(), section.c_str(),
               file.c_str());
    name = u"Default";
  }
  if (!plat::write_private_profile_string(loader_section, name.c_str(), new_entry.c_str(), boot_ini.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Write key %s value %s under %s in %s failed. Error Code %u.", narrow(name).c_str(),
               narrow(new_entry).c_str(), section.c_str(), file.c_str(), plat::last_error());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Write key %s value %s under %s in %s.", narrow(name).c_str(), narrow(new_entry).c_str(),
             section.c_str(), file.c_str());
  return true;
}

bool boot_ini_c::update_entry_in_inifile(const std::u16string& boot_ini, const std::u16string& old_entry,
                                         const std::u16string& new_entry) {
  ZKTR_ENTRY("boot_ini_c::update_entry_in_inifile");
  if (!file_there(boot_ini)) {
    ZKTR_PRINT(TR_ERROR, "File %s does not exist.", narrow(boot_ini).c_str());
    return false;
  }
  const uint32_t attributes = win32::file_system::get_attributes(boot_ini);
  const bool read_only = attributes != win32::file_system::INVALID_FILE_ATTRIBUTES &&
                         (attributes & win32::file_system::FILE_ATTRIBUTE_READONLY);
  if (read_only &&
      !win32::file_system::set_attributes(boot_ini, attributes & ~win32::file_system::FILE_ATTRIBUTE_READONLY)) {
    ZKTR_PRINT(TR_ERROR, "SetFileAttributesW failed for file %s, Error Code %u.", narrow(boot_ini).c_str(),
               plat::last_error());
    return false;
  }
  const bool ok = _update_key(boot_ini, old_entry, new_entry) && _update_value(boot_ini, old_entry, new_entry);
  if (!ok)
    ZKTR_PRINT(TR_ERROR, "UpdataKey section %s use %s replace %s in %s, Error Code %u.", narrow(os_section).c_str(),
               narrow(new_entry).c_str(), narrow(old_entry).c_str(), narrow(boot_ini).c_str(), plat::last_error());
  if (read_only) win32::file_system::set_attributes(boot_ini, attributes);
  return ok;
}

bool boot_ini_c::update_entry_in_registry(const std::u16string& system_hive, const std::u16string& boot_ini,
                                          const std::u16string& windows_dir, uint32_t disk_signature,
                                          uint32_t disk_index, uint32_t partition, bool same_disk) {
  ZKTR_ENTRY("boot_ini_c::update_entry_in_registry");
  ZKTR_PRINT(TR_DEBUG,
             "Update the boot entry in ini file %s. Registry file %s, Boot disk signature %u, Boot disk index %u, "
             "Boot volume partition index %u,On same disk with system volume %s.",
             narrow(boot_ini).c_str(), narrow(system_hive).c_str(), disk_signature, disk_index, partition,
             same_disk ? "True" : "False");
  const std::u16string name = directory_name(windows_dir);
  std::u16string old_entry, new_entry;
  {
    boot_ini_c hive;
    if (!hive.get_old_boot_entry_from_registry(system_hive, old_entry)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get old boot entry from file %s.", narrow(system_hive).c_str());
      return false;
    }
  }
  old_entry += name;
  ZKTR_PRINT(TR_DEBUG, "The old boot entry %s.", narrow(old_entry).c_str());
  if (!build_boot_entry(disk_index, disk_signature, partition, same_disk, old_entry, new_entry)) {
    ZKTR_PRINT(TR_ERROR, "Failed to build new boot entry.");
    return false;
  }
  new_entry += name;
  ZKTR_PRINT(TR_DEBUG, "The new boot entry %s.", narrow(new_entry).c_str());
  if (same_disk) ZKTR_PRINT(TR_DEBUG, "Boot volume and system volume locates on the same disk %u.", disk_index);
  if (update_entry_in_inifile(boot_ini, old_entry, new_entry)) {
    ZKTR_PRINT(TR_DEBUG, "Successfully update the boot entry.");
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Failed to update the boot entry in file %s, Old boot entry %s, New boot entry %s.",
             narrow(boot_ini).c_str(), narrow(old_entry).c_str(), narrow(new_entry).c_str());
  return false;
}
