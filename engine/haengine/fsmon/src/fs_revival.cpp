#include "fsmon/fs_revival.h"

#include <atomic>

#include "fsmon/fs_root_dirs.h"
#include "fsmon/fs_serial_data.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tlog/zktr.h"

namespace {

std::atomic<bool> g_in_use{false};
std::atomic<bool> g_recollecting{false};

std::u16string group_value(uint16_t group_id) { return plat::utf8_to_utf16("@" + std::to_string(group_id)); }
std::u16string dirs_value(uint16_t group_id, uint32_t scenario_id) {
  return plat::utf8_to_utf16("@g" + std::to_string(group_id) + "s" + std::to_string(scenario_id));
}

struct key_s {
  plat::hkey_t key = nullptr;
  ~key_s() {
    if (key) plat::reg_close_key(key);
  }
};

}  // namespace

bool fs_revival_c::in_use() { return g_in_use; }
void fs_revival_c::set_in_use(bool on) { g_in_use = on; }
bool fs_revival_c::recollecting() { return g_recollecting; }
void fs_revival_c::set_recollecting(bool on) { g_recollecting = on; }

bool fs_revival_c::ensure_keys() {
  for (const char16_t* sub : {parameters_key, groups_key, dirs_key}) {
    key_s k;
    if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, sub, plat::KEY_ALL_ACCESS, &k.key, nullptr) != 0) return false;
  }
  return true;
}

std::vector<std::u16string> fs_revival_c::value_names(const char16_t* sub) {
  std::vector<std::u16string> names;
  key_s k;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub, plat::KEY_READ, &k.key) != 0) return names;
  for (uint32_t i = 0;; ++i) {
    char16_t name[512];
    uint32_t len = 512, type = 0;
    if (plat::reg_enum_value(k.key, i, name, &len, &type) != 0) break;
    if (len) names.emplace_back(name, len);
  }
  return names;
}

bool fs_revival_c::store_group(uint16_t group_id, const void* bytes, size_t length) {
  if (!in_use() || !ensure_keys()) return false;
  key_s k;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, groups_key, plat::KEY_ALL_ACCESS, &k.key) != 0) return false;
  return plat::reg_set_value(k.key, group_value(group_id).c_str(), plat::REG_BINARY, bytes,
                             static_cast<uint32_t>(length)) == 0;
}

bool fs_revival_c::has_group(uint16_t group_id) {
  if (!in_use()) return false;
  const std::u16string wanted = group_value(group_id);
  for (const auto& n : value_names(groups_key))
    if (n == wanted) return true;
  return false;
}

bool fs_revival_c::remove_group(uint16_t group_id) {
  if (!in_use()) return false;
  key_s k;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, groups_key, plat::KEY_ALL_ACCESS, &k.key) != 0) return false;
  return plat::reg_delete_value(k.key, group_value(group_id).c_str()) == 0;
}

bool fs_revival_c::find_scenario(uint32_t scenario_id) {
  if (!in_use()) return false;
  const std::string tail = "s" + std::to_string(scenario_id);
  for (const auto& n : value_names(dirs_key)) {
    const std::string name = plat::utf16_to_utf8(n);
    if (name.rfind("@g", 0) == 0 && name.size() > tail.size() &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
        name.find('s') == name.size() - tail.size())
      return true;
  }
  return false;
}

bool fs_revival_c::save_dirs(uint16_t group_id, uint32_t scenario_id, uint32_t count,
                             const fs_root_dirs_on_volume_c* volumes) {
  ZKTR_ENTRY("fs_revival_c::save_dirs");
  if (!in_use() || !ensure_keys() || !volumes) return false;
  key_s k;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, dirs_key, plat::KEY_ALL_ACCESS, &k.key) != 0) return false;
  const std::u16string name = dirs_value(group_id, scenario_id);
  uint32_t type = 0, size = 0;
  if (plat::reg_query_value(k.key, name.c_str(), &type, nullptr, &size) == 0 && size) {
    ZKTR_PRINT(TR_ERROR, "failed to merge new scenario %s.\n", plat::utf16_to_utf8(name).c_str());
    return false;
  }
  fs_serial_data_c m;
  m.put_u32(plat::capture::class_operation);
  m.put_u32(plat::capture::op_add_root_dirs);
  m.put_u16(group_id);
  m.put_u32(count);
  for (uint32_t i = 0; i < count; ++i)
    if (!volumes[i].write(m)) return false;
  if (m.is_bad()) return false;
  return plat::reg_set_value(k.key, name.c_str(), plat::REG_BINARY, m.get_data(),
                             static_cast<uint32_t>(m.get_size())) == 0;
}

bool fs_revival_c::delete_dirs(uint16_t group_id, uint32_t scenario_id,
                               const std::vector<const fs_root_dir_info_c*>* list) {
  if (!in_use() || list) return false;
  key_s k;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, dirs_key, plat::KEY_ALL_ACCESS, &k.key) != 0) return false;
  return plat::reg_delete_value(k.key, dirs_value(group_id, scenario_id).c_str()) == 0;
}
