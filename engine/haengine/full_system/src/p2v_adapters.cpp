// Two fix-ups of the replica's system disk made from the appliance: the
// master's network connections that had an address keep their settings under
// a marked name (the replica comes up with new adapters), and the Windows
// recovery partitions change type while the disk is exposed here, so that
// this host mounts them, and change back before the replica starts.
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "full_system/p2v_controller.h"
#include "p2v_layout.h"
#include "p2v_text.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/volume.h"
#include "tlog/zktr.h"

namespace {

constexpr const char16_t* no_address = u"0.0.0.0";
constexpr const char16_t* network_class = u"\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
// The first read's room, and the most a value of these keys may ask for: an
// address or a connection's name is short, whatever the hive claims.
constexpr uint32_t first_read_bytes = 1024, most_value_bytes = 64 * 1024;

// The value's type and bytes: read into 1024 bytes, then once more with the
// size the registry asks for. False when it cannot be read or asks too much.
bool read_value(const win32::registry::key& k, const std::u16string& name, uint32_t& type, std::vector<uint8_t>& out) {
  uint32_t size = first_read_bytes;
  out.assign(size, 0);
  if (!k.get_value(name, &type, out.data(), &size)) {
    if (size <= first_read_bytes || size > most_value_bytes) return false;
    out.assign(size, 0);
    if (!k.get_value(name, &type, out.data(), &size)) return false;
  }
  out.resize(std::min<size_t>(size, out.size()));
  return true;
}

std::string control_set_name(uint32_t n) {
  char name[24];
  std::snprintf(name, sizeof(name), "ControlSet%03u", n);
  return name;
}

}  // namespace

bool p2v_controller::adapter_value_has_address(uint32_t wanted_type, uint32_t type, const std::vector<uint8_t>& bytes) {
  if (type != wanted_type) return false;
  // A text, or a list's first text: up to its first NUL or the value's end.
  const std::u16string text = win32::registry::value_text(bytes);
  return !text.empty() && text != no_address;
}

std::optional<std::u16string> p2v_controller::marked_connection_name(uint32_t type, const std::vector<uint8_t>& bytes) {
  if (type != plat::REG_SZ) return std::nullopt;
  const std::u16string name = win32::registry::value_text(bytes);
  if (name.find(stale_adapter_mark) != std::u16string::npos) return std::nullopt;
  return name + stale_adapter_mark;
}

void p2v_controller::_reg_clean_old_nic_info(const std::u16string& windows_dir) {
  ZKTR_ENTRY("p2v_controller::_reg_clean_old_nic_info");
  namespace pv = win32::privilege;
  pv::scoped_privilege backup(pv::backup), restore(pv::restore), environment(pv::system_environment);
  std::u16string dir = windows_dir.empty() ? _get_windows_dir_path() : windows_dir;
  if (!dir.empty() && dir.back() != u'\\') dir += u'\\';
  const std::u16string hive_file = dir + u"system32\\config\\system";
  if (!win32::file_system::is_file(hive_file)) {
    ZKTR_PRINT(TR_ERROR, "Can't find file %s.\n", p2v::narrow(hive_file).c_str());
    return;
  }
  const std::u16string hive_key = guid_to_wstring(new_guid());
  win32::hive_loader hive(hive_key, hive_file);
  if (hive.status() != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to load hive.\n");
    return;
  }
  // Every key below is closed before the hive holder unloads it.
  const win32::registry::key select(hive_key + u"\\Select", plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
  const std::string cs = control_set_name(select.status() == 0 ? select.get_value(u"Current") : 0);
  const std::u16string control_set = hive_key + u"\\" + std::u16string(cs.begin(), cs.end());
  std::vector<std::u16string> qualified;
  {
    const win32::registry::key interfaces(control_set + u"\\services\\Tcpip\\Parameters\\Interfaces",
                                          plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
    if (interfaces.status() != 0) return;
    std::vector<std::u16string> adapters;
    for (win32::registry::key::sub_key_enumerator e(interfaces.handle()); !e.end(); e.next())
      adapters.push_back(e.name());
    for (const std::u16string& adapter : adapters) {
      const win32::registry::key k = interfaces.open_sub_key(adapter, plat::KEY_ALL_ACCESS);
      if (k.status() != 0) continue;
      uint32_t type = 0;
      std::vector<uint8_t> value;
      const bool dhcp =
          read_value(k, u"DhcpIPAddress", type, value) && adapter_value_has_address(plat::REG_SZ, type, value);
      const bool fixed = !dhcp && read_value(k, u"IPAddress", type, value) &&
                         adapter_value_has_address(plat::REG_MULTI_SZ, type, value);
      if (dhcp || fixed) qualified.push_back(adapter);
    }
  }
  for (const std::u16string& adapter : qualified) {
    win32::registry::key connection(control_set + network_class + adapter + u"\\Connection", plat::HKEY_LOCAL_MACHINE,
                                    plat::KEY_ALL_ACCESS);
    if (connection.status() != 0) continue;
    uint32_t type = 0;
    std::vector<uint8_t> value;
    if (!read_value(connection, u"Name", type, value)) continue;
    const std::optional<std::u16string> marked = marked_connection_name(type, value);
    if (!marked) continue;
    ZKTR_PRINT(TR_DEBUG, "modifying network name to %s.\n", p2v::narrow(*marked).c_str());
    // A failed write is the registry layer's to trace; the next one goes on.
    connection.set_value(u"Name", marked->c_str(), false);
  }
}

void p2v_controller::_check_convert_winre_partition(const p2v::vdisk_info& record, int32_t disk_number,
                                                    bool to_basic_data, bool& changed) {
  ZKTR_ENTRY("p2v_controller::_check_convert_winre_partition");
  changed = false;
  const GUID target = wstring_to_guid(to_basic_data ? p2v::layout::gpt_basic_data : p2v::layout::gpt_recovery);
  const GUID recovery = wstring_to_guid(p2v::layout::gpt_recovery);
  ZKTR_PRINT(TR_DEBUG, "handling WINRE partition on disk %u, convert to %s partition\n", unsigned(record.disk_no),
             to_basic_data ? "data" : "WINRE");
  namespace ly = p2v::layout;
  const std::string& layout = record.partition;
  for (size_t i = 0, n = ly::entries(layout); i < n; ++i) {
    // Whole entries only (entries()): the type's 16 bytes are there.
    GUID type;
    std::memcpy(&type, layout.data() + ly::entry(i) + ly::at::e_gpt_type, sizeof(type));
    if (ly::get(layout, ly::entry(i) + ly::at::e_style, 4) != ly::style_gpt || !(type == recovery)) continue;
    const uint64_t start = ly::get(layout, ly::entry(i) + ly::at::e_start, 8);
    const uint64_t length = ly::get(layout, ly::entry(i) + ly::at::e_length, 8);
    const p2v::vvolume_info* volume = nullptr;
    for (const p2v::vvolume_info& v : record.volume_info)
      if (uint64_t(v.offset) == start) {
        volume = &v;
        break;
      }
    if (!volume) {
      ZKTR_PRINT(TR_WARNING, "corresponding volume not found for WINRE partition(%u, %llu, %llu) \n", unsigned(i),
                 (unsigned long long)start, (unsigned long long)length);
      continue;
    }
    std::u16string id = volume->new_guid;
    int64_t disk = disk_number;
    if (disk_number == -1) {
      win32::file_system::volume opened(volume->new_name, 0);
      opened.open_volume();
      const std::vector<uint64_t> numbers = opened.handle().valid() ? opened.disk_numbers() : std::vector<uint64_t>();
      const std::set<uint64_t> disks(numbers.begin(), numbers.end());
      if (disks.size() != 1) {
        ZKTR_PRINT(TR_ERROR, "extents of suspected RE partition(%s) is not 1(%u)\n",
                   p2v::narrow(volume->new_name).c_str(), unsigned(disks.size()));
        continue;
      }
      disk = int64_t(*disks.begin());
      if (id.empty() && volume->name.size() >= 48) id = volume->name.substr(10, 38);
    }
    GUID previous;
    if (!win32::file_system::convert_gpt_partition(uint32_t(disk), volume->new_name, id, target, &previous)) {
      ZKTR_PRINT(TR_ERROR, "convert gpt partition failed for %s.\n", p2v::narrow(volume->new_name).c_str());
      continue;
    }
    if (!(previous == target)) changed = true;
  }
}
