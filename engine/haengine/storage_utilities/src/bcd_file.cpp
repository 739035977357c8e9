#include "storage_utilities/bcd_file.h"

#include <cstdio>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/win_error.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wide_text.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {

using win32::registry::key;

const char16_t* const boot_manager_id = u"{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
const char16_t* const device_element = u"11000001";
const char16_t* const os_device_element = u"21000001";
const char16_t* const description_element = u"12000004";
const char16_t* const default_object_element = u"23000003";
const char16_t* const boot_status_policy_element = u"250000e0";
const char16_t* const boot_log_element = u"26000090";
const char16_t* const recovery_description = u"Windows Recovery Environment";

std::string u8(const std::u16string& s) { return wstring_to_utf8(s); }

std::u16string element_path(const std::u16string& object, const std::u16string& element) {
  return object + u"\\Elements\\" + element;
}

void guid_bytes(const std::u16string& text, uint8_t* out) {
  wstring_to_guid_bytes(!text.empty() && text[0] == u'{' ? text : u"{" + text + u"}", out);
}

}  // namespace

bool bcd_file_c::open(const std::u16string& path) {
  close();
  _path = path;
  const std::u16string name = guid_to_wstring(new_guid(), true);
  auto hive = std::make_unique<win32::hive_loader>(name, path);
  if (hive->status() != 0) return false;
  _hive = std::move(hive);
  _guard = std::make_unique<win32::privilege::registry_access_guard>(u"MACHINE\\" + name + u"\\Objects");
  if (_guard->failed()) {
    close();
    return false;
  }
  return true;
}

void bcd_file_c::close() {
  _guard.reset();
  _hive.reset();
}

bool bcd_file_c::find_objects_by_type(uint32_t type, std::vector<std::u16string>& objects) const {
  if (!_hive) return false;
  const std::u16string objects_path = _hive->key_name() + u"\\Objects";
  const key all(objects_path, plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
  if (all.status() != 0) return false;
  for (key::sub_key_enumerator e(all.handle()); !e.end();) {
    const std::u16string object = objects_path + u"\\" + e.name();
    const key description(object + u"\\Description", plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
    if (description.status() != 0) return false;
    if (description.get_value(u"Type") == type) objects.push_back(object);
    const uint32_t rc = e.next();
    if (rc != 0 && rc != plat::ERROR_NO_MORE_ITEMS) return false;
  }
  return true;
}

bool bcd_file_c::find_boot_objects(std::vector<std::u16string>& objects) const {
  for (uint32_t type : {bcd_boot_manager, bcd_os_loader, bcd_resume, bcd_memory_tester, bcd_legacy_loader,
                        bcd_inherit_any, bcd_inherit_os_loader, bcd_inherit_resume})
    if (!find_objects_by_type(type, objects)) return false;
  return true;
}

bool bcd_file_c::get_element_binary(const std::u16string& object, const std::u16string& element,
                                    std::vector<uint8_t>& bytes) const {
  bytes.clear();
  if (!_hive) return false;
  const key k(element_path(object, element), plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
  if (k.status() != 0) return false;
  k.query_binary_value(u"Element", bytes);
  return true;
}

bool bcd_file_c::get_element_string(const std::u16string& object, const std::u16string& element,
                                    std::u16string& text) const {
  text.clear();
  std::vector<uint8_t> bytes;
  if (!get_element_binary(object, element, bytes)) return false;
  text = win32::registry::value_text(bytes);
  return true;
}

bool bcd_file_c::set_element_binary(const std::u16string& object, const std::u16string& element,
                                    const std::vector<uint8_t>& bytes) {
  if (!_hive) return false;
  key k(element_path(object, element), plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
  return k.status() == 0 && k.set_value(u"Element", plat::REG_BINARY, bytes);
}

bool bcd_file_c::get_device_element(const std::u16string& object, const std::u16string& element,
                                    device_element_t& buffer, uint32_t& size) const {
  std::memset(buffer, 0, sizeof buffer);
  size = 0;
  std::vector<uint8_t> bytes;
  if (!get_element_binary(object, element, bytes)) return false;
  size = uint32_t(bytes.size());
  std::memcpy(buffer, bytes.data(), std::min(bytes.size(), sizeof buffer));
  return true;
}

bool bcd_file_c::set_device_element(const std::u16string& object, const std::u16string& element,
                                    const device_element_t& buffer) {
  return set_element_binary(object, element, std::vector<uint8_t>(buffer, buffer + sizeof buffer));
}

bcd_file_c::device_read_n bcd_file_c::_read_device(const std::u16string& object,
                                                  const std::u16string& element) const {
  ZKTR_ENTRY("bcd_file_c::_read_device");
  if (!_hive) return device_unread;
  const std::u16string path = element_path(object, element);
  const key k(path, plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
  if (k.status() != 0) return device_unread;
  std::vector<uint8_t> bytes(max_device_element);
  uint32_t type = 0, size = uint32_t(bytes.size());
  const uint32_t rc = plat::reg_query_value(k.handle(), u"Element", &type, bytes.data(), &size);
  char why[64] = "";
  if (rc == plat::ERROR_MORE_DATA)
    std::snprintf(why, sizeof why, "%u bytes, more than %u", unsigned(size), unsigned(max_device_element));
  else if (rc != 0)
    std::snprintf(why, sizeof why, "no value, error %u", unsigned(rc));
  else if (type != plat::REG_BINARY)
    std::snprintf(why, sizeof why, "a value of type %u", unsigned(type));
  else if (size < device_header_end)
    std::snprintf(why, sizeof why, "%u bytes, no device header", unsigned(size));
  if (why[0]) {
    ZKTR_PRINT(TR_ERROR, "The registry %s holds no device element (%s); the store is left as it is.",
               u8(path).c_str(), why);
    return device_refused;
  }
  const uint32_t kind = le_n::get32(bytes.data() + device_kind_at);
  if (kind == partition_device) return device_partition;
  ZKTR_PRINT(TR_WARNING, "The registry %s names no partition (device type %u), left as it is.", u8(path).c_str(),
             unsigned(kind));
  return device_other;
}

bool bcd_file_c::_update_device_element(const std::u16string& object, const std::u16string& element,
                                        const std::u16string& disk, uint64_t offset,
                                        const std::u16string& partition) {
  ZKTR_ENTRY("bcd_file_c::_update_device_element");
  device_element_t buffer;
  uint32_t size = 0;
  if (!get_device_element(object, element, buffer, size)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get Device Element.");
    return false;
  }
  bool ignore = false;
  if (size != device_element_size) {
    ignore = cfg_get_bool("IgnoreUpdateIfBCDElementSizeMismatch", false);
    ZKTR_PRINT(TR_ERROR, "The size of registry %s is %d, required size %d, ignore update %d",
               u8(element_path(object, element)).c_str(), int(size), int(device_element_size), ignore ? 1 : 0);
  }
  std::memset(buffer + 56, 0, 32);
  if (disk.size() == 38) {
    guid_bytes(disk, buffer + 56);
    guid_bytes(partition, buffer + 32);
    le_n::put32(buffer + 52, 0);
  } else {
    parse_hex_4_bytes(disk, buffer + 56);
    le_n::put64(buffer + 32, offset);
    le_n::put32(buffer + 52, 1);
  }
  if (ignore) {
    ZKTR_PRINT(TR_ERROR, "Ignore update the registry %s as the binary buffer size mismatch.",
               u8(element_path(object, element)).c_str());
    return true;
  }
  if (!set_device_element(object, element, buffer)) {
    ZKTR_PRINT(TR_ERROR, "Failed to set Device Element.");
    return false;
  }
  return true;
}

bool bcd_file_c::_set_default_loader_option(const std::u16string& element, const std::vector<uint8_t>& value) {
  std::u16string loader;
  const std::u16string objects = _hive->key_name() + u"\\Objects\\";
  if (!get_element_string(objects + boot_manager_id, default_object_element, loader) || loader.empty()) return false;
  const std::u16string elements_path = objects + loader + u"\\Elements";
  const key elements(elements_path, plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
  if (elements.status() != 0) return false;
  key target(plat::HKEY_LOCAL_MACHINE, 0);
  const std::u16string path = elements_path + u"\\" + element;
  if (elements.is_exist(element)) {
    target = key(path, plat::HKEY_LOCAL_MACHINE, plat::KEY_SET_VALUE);
  } else {
    uint32_t rc = 0;
    {
      plat::hkey_t h = nullptr;
      rc = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_ALL_ACCESS, &h);
      if (rc == 0) plat::reg_close_key(h);
    }
    if (rc == plat::ERROR_ACCESS_DENIED) {
      win32::privilege::manager m;
      if (m.has_privilege(win32::privilege::take_ownership)) {
        const bool was_on = m.is_privilege_enable(win32::privilege::take_ownership);
        const bool turned = !was_on && m.enable_privilege(win32::privilege::take_ownership);
        win32::privilege::manager::adjust_registry_key_security(path);
        if (turned) m.disable_privilege(win32::privilege::take_ownership);
      }
    }
    target = elements.create_item(element);
    if (target.status() == 0) elements.copy_security_to(target);
  }
  return target.status() == 0 && target.set_value(u"Element", plat::REG_BINARY, value);
}

bool bcd_file_c::_update_recovery_mode() {
  return _set_default_loader_option(boot_status_policy_element, {1, 0, 0, 0, 0, 0, 0, 0});
}

bool bcd_file_c::_enable_boot_log() { return _set_default_loader_option(boot_log_element, {1}); }

bool bcd_file_c::update_boot_information(const std::u16string& path, const std::u16string& system_disk,
                                         uint64_t system_offset, const std::u16string& system_partition,
                                         const std::u16string& boot_disk, uint64_t boot_offset,
                                         const std::u16string& boot_partition, const std::u16string&,
                                         const std::u16string&, const std::u16string&, const std::u16string&) {
  ZKTR_ENTRY("bcd_file_c::update_boot_information");
  ZKTR_PRINT(TR_DEBUG, "Start to update boot information in BCD file %s.", u8(path).c_str());
  const uint32_t attributes = win32::file_system::get_attributes(path);
  if (!win32::file_system::path_exists(path) ||
      (attributes != win32::file_system::INVALID_FILE_ATTRIBUTES &&
       (attributes & win32::file_system::FILE_ATTRIBUTE_DIRECTORY))) {
    ZKTR_PRINT(TR_ERROR, "Can't find BCD file %s.", u8(path).c_str());
    return false;
  }
  bcd_file_c bcd;
  if (!bcd.open(path)) {
    ZKTR_PRINT(TR_ERROR, "Failed to open BCD file %s.", u8(path).c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Update Windows Boot Manager object.");
  std::vector<std::u16string> objects;
  if (!bcd.find_objects_by_type(bcd_boot_manager, objects)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get Windows Boot Manager object.");
    return false;
  }
  if (objects.empty()) {
    ZKTR_PRINT(TR_ERROR, "No object was found for Windows Boot Manager.");
    return false;
  }
  const std::u16string manager = objects[0];
  ZKTR_PRINT(TR_DEBUG, "Update Windows Boot Loader object.");
  objects.clear();
  if (!bcd.find_objects_by_type(bcd_os_loader, objects) && objects.empty()) {
    ZKTR_PRINT(TR_ERROR, "Failed to get Windows Boot Loader objects.");
    return false;
  }
  // Every element to be patched is read before any is written: a store with
  // one that is no device element stays whole.
  struct loader_s {
    std::u16string object;
    device_read_n device, os_device;
  };
  std::vector<loader_s> loaders;
  for (const std::u16string& loader : objects) {
    std::u16string description;
    bcd.get_element_string(loader, description_element, description);
    if (description == recovery_description) {
      ZKTR_PRINT(TR_DEBUG, "Object %s is %s.", u8(loader).c_str(), u8(description).c_str());
      continue;
    }
    loaders.push_back({loader, bcd._read_device(loader, device_element), bcd._read_device(loader, os_device_element)});
    if (loaders.back().device == device_refused || loaders.back().os_device == device_refused) {
      ZKTR_PRINT(TR_ERROR, "Failed to update Windows Boot Loader object %s.", u8(loader).c_str());
      return false;
    }
  }
  const device_read_n manager_device = bcd._read_device(manager, device_element);
  if (manager_device == device_refused ||
      (manager_device != device_other &&
       !bcd._update_device_element(manager, device_element, system_disk, system_offset, system_partition))) {
    ZKTR_PRINT(TR_ERROR, "Failed to update Windows Boot Manager object.");
    return false;
  }
  for (const loader_s& l : loaders) {
    auto patch = [&](device_read_n kind, const char16_t* element) {
      return kind == device_other || bcd._update_device_element(l.object, element, boot_disk, boot_offset, boot_partition);
    };
    if (!patch(l.device, device_element) || !patch(l.os_device, os_device_element))
      ZKTR_PRINT(TR_ERROR, "Failed to update Windows Boot Loader object %s.", u8(l.object).c_str());
  }
  ZKTR_PRINT(TR_DEBUG, "Succeed to update boot information in BCD file.");
  ZKTR_PRINT(TR_DEBUG, "Update Windows recovery mode in BCD file.");
  if (!bcd._update_recovery_mode()) ZKTR_PRINT(TR_DEBUG, "Failed to update Windows recovery mode.");
  ZKTR_PRINT(TR_DEBUG, "Enable Windows OS boot log in BCD file.");
  if (!bcd._enable_boot_log()) ZKTR_PRINT(TR_DEBUG, "Failed to enable Windows OS boot log.");
  return true;
}
