#include "fsmon/fs_revival.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fsmon/fs_root_dirs.h"
#include "fsmon/fs_serial_data.h"
#include "fsmon/fs_volume.h"
#include "fsmon/fsmon_env.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/path.h"

namespace {

namespace capture = plat::capture;

// Value names are made of ids only.
std::u16string group_value(uint16_t group_id) { return plat::utf8_to_utf16("@" + std::to_string(group_id)); }
std::string dirs_name(uint16_t group_id, uint32_t scenario_id) {
  return "@g" + std::to_string(group_id) + "s" + std::to_string(scenario_id);
}

struct key_s {
  plat::hkey_t key = nullptr;
  ~key_s() {
    if (key) plat::reg_close_key(key);
  }
};

// A sized text of the record, or false when it does not fit.
bool read_text(fs_serial_data_c& r, std::string* out) {
  size_t n = 0;
  const void* p = r.extract_sized(&n);
  if (!p) return false;
  out->assign(static_cast<const char*>(p), n);
  return true;
}

// The scenario id behind the first 's' of "@g<group>s<scenario>"; 0 when none.
uint32_t scenario_of(const std::string& name) {
  const size_t s = name.find('s');
  if (s == std::string::npos || s + 1 >= name.size()) return 0;
  uint64_t v = 0;
  for (size_t i = s + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
    if (v > 0xFFFFFFFFu) return 0;
  }
  return static_cast<uint32_t>(v);
}

// Reads one stored value; false with the error code in *err.
bool read_value(const char16_t* sub, const std::u16string& name, std::vector<unsigned char>* data, uint32_t* err) {
  key_s k;
  *err = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub, plat::KEY_READ, &k.key);
  if (*err) return false;
  uint32_t type = 0, size = 0;
  *err = plat::reg_query_value(k.key, name.c_str(), &type, nullptr, &size);
  if (*err) return false;
  data->assign(size, 0);
  if (size) *err = plat::reg_query_value(k.key, name.c_str(), &type, data->data(), &size);
  if (*err) return false;
  data->resize(size);
  return true;
}

bool write_value(const char16_t* sub, const std::u16string& name, const fs_serial_data_c& m) {
  key_s k;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub, plat::KEY_ALL_ACCESS, &k.key) != 0) return false;
  return plat::reg_set_value(k.key, name.c_str(), plat::REG_BINARY, m.get_data(),
                             static_cast<uint32_t>(m.get_size())) == 0;
}

bool delete_value(const char16_t* sub, const std::u16string& name) {
  key_s k;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub, plat::KEY_ALL_ACCESS, &k.key) != 0) return false;
  return plat::reg_delete_value(k.key, name.c_str()) == 0;
}

// The stored volume's GUID path without its closing '\' and the pattern, with '\' separators.
std::string full_path(const std::string& guid, const std::string& pattern) {
  std::string p = guid;
  if (!p.empty() && p.back() == '\\') p.pop_back();
  p += pattern;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

using rv = fs_revival_c;

// A stored root directory as a root-dir entry; strings the drop root holds
// in a list of the same type are left out.
std::unique_ptr<fs_root_dir_info_c> rebuild(const rv::rv_dir_volume_s& vol, const rv::rv_dir_info_s& d,
                                            const root_dir_c* drop, const char* op) {
  ZKTR_ENTRY("fs_revival_c::rebuild");
  const std::string path = full_path(vol.guid_path, d.pattern);
  root_dir_c root(path.c_str(), false);
  for (const auto& f : d.filters) {
    if (f.strings.empty() || f.type > 2) continue;
    const int kind = static_cast<int>(f.type);
    root.set_filter_exclude(kind, f.exclude);
    for (const auto& s : f.strings) {
      if (drop && drop->has_expression(kind, s.c_str())) {
        ZKTR_PRINT(TR_LOG, "exclude-dir, REMOVE-FILTER fttype %d, ex-in %s, string %s.\n", kind,
                   f.exclude ? "ex" : "in", s.c_str());
        continue;
      }
      ZKTR_PRINT(TR_LOG, "%s, fttype %d, ex-in %s, string %s.\n", op, kind, f.exclude ? "ex" : "in", s.c_str());
      root._add_expression(kind, s.c_str());
    }
  }
  const uint32_t options = ((d.driver_flags & capture::root_flag_option0) ? 1u : 0u) |
                           ((d.driver_flags & capture::root_flag_option1) ? 2u : 0u);
  fs_next_root_dir_id();  // as for any new root directory; the stored id is kept
  return std::make_unique<fs_root_dir_info_c>(root, d.scenario_id, options, d.pattern.c_str(), d.id);
}

// u32 3, u32 4, group, the volume records.
bool write_scenario(uint16_t group_id, const std::vector<std::unique_ptr<fs_root_dirs_on_volume_c>>& volumes,
                    fs_serial_data_c* out) {
  out->put_u32(capture::class_operation);
  out->put_u32(capture::op_add_root_dirs);
  out->put_u16(group_id);
  out->put_u32(static_cast<uint32_t>(volumes.size()));
  for (const auto& v : volumes)
    if (!v->write(*out)) return false;
  return !out->is_bad();
}

}  // namespace

// ---- records

bool fs_revival_c::rv_group_s::read(const void* data, size_t length, rv_group_s* out) {
  if (!data || !out) return false;
  fs_serial_data_c r(data, length);
  if (r.get_u32() != capture::class_operation || r.get_u32() != capture::op_create_group) return false;
  rv_group_s g;
  g.group_id = r.get_u16();
  if (!read_text(r, &g.directory) || g.directory.empty() || g.directory.size() > max_directory) return false;
  g.value = r.get_u64();
  g.flags = r.get_u32();
  if (r.is_bad() || r.get_position() != length) return false;
  *out = std::move(g);
  return true;
}

bool fs_revival_c::rv_scenario_s::read(const std::string& value_name, const void* data, size_t length,
                                       rv_scenario_s* out) {
  if (!data || !out) return false;
  rv_scenario_s sc;
  sc.scenario_id = scenario_of(value_name);
  if (!sc.scenario_id) return false;
  fs_serial_data_c r(data, length);
  if (r.get_u32() != capture::class_operation || r.get_u32() != capture::op_add_root_dirs) return false;
  sc.group_id = r.get_u16();
  const uint32_t volumes = r.get_u32();
  // Every count is checked against the bytes left before anything is kept.
  for (uint32_t v = 0; v < volumes && !r.is_bad(); ++v) {
    rv_dir_volume_s vol;
    vol.volume_id = r.get_u16();
    if (!read_text(r, &vol.guid_path) || vol.guid_path.size() < 2 || vol.guid_path.size() > max_guid_path)
      return false;
    vol.guid_path[1] = '\\';
    const uint32_t dirs = r.get_u32();
    for (uint32_t i = 0; i < dirs && !r.is_bad(); ++i) {
      rv_dir_info_s d;
      d.id = r.get_u16();
      d.scenario_id = r.get_u32();
      if (!read_text(r, &d.pattern)) return false;
      d.driver_flags = r.get_u32();
      const uint32_t filters = r.get_u32();
      if (filters > capture::root_filter_lists) return false;
      for (uint32_t f = 0; f < filters && !r.is_bad(); ++f) {
        rv_filter_s filter;
        const uint32_t strings = r.get_u32();
        if (strings) {
          filter.type = r.get_u16();
          filter.exclude = r.get_u8() != 0;
          if (strings > length) return false;
          for (uint32_t s = 0; s < strings; ++s) {
            std::string text;
            if (!read_text(r, &text)) return false;
            filter.strings.push_back(std::move(text));
          }
        }
        d.filters.push_back(std::move(filter));
      }
      vol.dirs.push_back(std::move(d));
    }
    sc.volumes.push_back(std::move(vol));
  }
  if (r.is_bad() || r.get_position() != length) return false;
  *out = std::move(sc);
  return true;
}

bool fs_revival_c::rv_scenario_s::merge_with(const rv_scenario_s& stored, uint32_t count,
                                             const fs_root_dirs_on_volume_c* volumes, fs_serial_data_c* out) {
  ZKTR_ENTRY("fs_revival_c::rv_scenario_s::merge_with");
  if (!out || (count && !volumes)) return false;
  std::vector<std::unique_ptr<fs_root_dirs_on_volume_c>> merged;
  for (uint32_t i = 0; i < count; ++i) merged.push_back(std::make_unique<fs_root_dirs_on_volume_c>(volumes[i]));
  // Volume records of stored volumes the new entries lack, held only for this merge.
  std::vector<std::unique_ptr<fs_volume_info_s>> held;
  for (const auto& vol : stored.volumes) {
    fs_root_dirs_on_volume_c* target = nullptr;
    for (auto& m : merged)
      if (m->guid_path() == vol.guid_path) target = m.get();
    if (!target) {
      held.push_back(std::make_unique<fs_volume_info_s>());
      held.back()->volume_id = vol.volume_id;
      held.back()->guid_path = vol.guid_path;
      merged.push_back(std::make_unique<fs_root_dirs_on_volume_c>(held.back().get()));
      target = merged.back().get();
    }
    fs_root_dirs_on_volume_c stored_dirs(target->volume());
    for (const auto& d : vol.dirs) {
      ZKTR_PRINT(TR_LOG, "merge-dir, fsdid %u, dir %s, scid %u, flag 0x%x.\n", unsigned(d.id),
                 full_path(vol.guid_path, d.pattern).c_str(), unsigned(d.scenario_id), unsigned(d.driver_flags));
      stored_dirs.add_entry(rebuild(vol, d, nullptr, "merge-dir"));
    }
    target->merge(stored_dirs, true);
  }
  return write_scenario(stored.group_id, merged, out);
}

bool fs_revival_c::rv_scenario_s::exclude(const rv_scenario_s& stored,
                                          const std::vector<const fs_root_dir_info_c*>& list, fs_serial_data_c* out) {
  ZKTR_ENTRY("fs_revival_c::rv_scenario_s::exclude");
  if (!out) return false;
  std::vector<std::unique_ptr<fs_volume_info_s>> held;
  std::vector<std::unique_ptr<fs_root_dirs_on_volume_c>> kept;
  for (const auto& vol : stored.volumes) {
    held.push_back(std::make_unique<fs_volume_info_s>());
    held.back()->volume_id = vol.volume_id;
    held.back()->guid_path = vol.guid_path;
    auto entry = std::make_unique<fs_root_dirs_on_volume_c>(held.back().get());
    for (const auto& d : vol.dirs) {
      const fs_root_dir_info_c* named = nullptr;
      for (const auto* e : list)
        if (e && e->id() == d.id) named = e;
      const std::string path = full_path(vol.guid_path, d.pattern);
      if (named && named->removal_kind() == 0) {
        ZKTR_PRINT(TR_LOG, "exclude-dir, REMOVE fsdid %u, dir %s, scid %u, flag 0x%x.\n", unsigned(d.id),
                   path.c_str(), unsigned(d.scenario_id), unsigned(d.driver_flags));
        continue;
      }
      ZKTR_PRINT(TR_LOG, "exclude-dir, fsdid %u, dir %s, scid %u, flag 0x%x.\n", unsigned(d.id), path.c_str(),
                 unsigned(d.scenario_id), unsigned(d.driver_flags));
      entry->add_entry(rebuild(vol, d, named ? &named->root() : nullptr, "exclude-dir"));
    }
    if (entry->has_root_dirs()) kept.push_back(std::move(entry));
  }
  if (kept.empty()) return true;
  return write_scenario(stored.group_id, kept, out);
}

bool fs_revival_c::rv_data_s::load_from_reg() {
  ZKTR_ENTRY("fs_revival_c::rv_data_s::load_from_reg");
  fs_revival_c walk;
  while (walk._foreach_reg_value(dirs_key)) {
    rv_scenario_s sc;
    if (!rv_scenario_s::read(walk.name(), walk.data().data(), walk.data().size(), &sc)) {
      ZKTR_PRINT(TR_ERROR, "failed to rv_data_s::load_from_reg %s.\n", walk.name().c_str());
      return false;
    }
    scenarios.push_back(std::move(sc));
  }
  return true;
}

// ---- walking a key

fs_revival_c::~fs_revival_c() {
  if (_key) plat::reg_close_key(_key);
}

bool fs_revival_c::_foreach_reg_value(const char16_t* sub) {
  ZKTR_ENTRY("fs_revival_c::_foreach_reg_value");
  if (!_opened) {
    _opened = true;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub, plat::KEY_READ, &_key) != 0) {
      _key = nullptr;
      return false;
    }
  }
  if (!_key) return false;
  for (;;) {
    char16_t wname[512];
    uint32_t len = 512, type = 0;
    if (plat::reg_enum_value(_key, _index++, wname, &len, &type) != 0 || len == 0) return false;
    const std::u16string name16(wname, len);
    _name = plat::utf16_to_utf8(name16);
    if (_name.empty() || _name[0] != '@') {
      ZKTR_PRINT(TR_LOG, "skip unknown key: %s.\n", _name.c_str());
      continue;
    }
    uint32_t size = 0;
    uint32_t err = plat::reg_query_value(_key, name16.c_str(), &type, nullptr, &size);
    if (!err) {
      if (_data.size() < size) _data.resize(size);
      err = plat::reg_query_value(_key, name16.c_str(), &type, _data.data(), &size);
    }
    if (err) {
      ZKTR_PRINT(TR_ERROR, "failed to read group %s, %d.\n", _name.c_str(), int(err));
      return false;
    }
    _data.resize(size);
    return true;
  }
}

// ---- flags and keys

bool fs_revival_c::in_use() { return fsmon_env().revival_in_use; }
void fs_revival_c::set_in_use(bool on) { fsmon_env().revival_in_use = on; }
bool fs_revival_c::recollecting() { return fsmon_env().recollecting; }
void fs_revival_c::set_recollecting(bool on) { fsmon_env().recollecting = on; }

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

// ---- groups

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
  return delete_value(groups_key, group_value(group_id));
}

// ---- scenarios

bool fs_revival_c::find_scenario(uint32_t scenario_id) {
  if (!in_use()) return false;
  for (const auto& n : value_names(dirs_key)) {
    const std::string name = plat::utf16_to_utf8(n);
    if (name.rfind("@g", 0) == 0 && scenario_of(name) == scenario_id) return true;
  }
  return false;
}

bool fs_revival_c::find_dir(uint32_t scenario_id, const char* path, rv_dir_info_s* out) {
  ZKTR_ENTRY("fs_revival_c::find_dir");
  if (!in_use() || !path || !out) return false;
  char drive[path_n::max_path] = {};
  if (!path_n::drive_name_from_path(path, drive) || !*drive) {
    ZKTR_PRINT(TR_ERROR, "fs_revival_c, failed to get guid name from %s.\n", path);
    return false;
  }
  std::string guid;
  if (!get_volume_names(drive, nullptr, &guid)) {
    ZKTR_PRINT(TR_ERROR, "fs_revival_c, failed to get GUID name of volume %s\n", drive);
    return false;
  }
  const size_t behind = std::strlen(drive) - 1;
  std::string pattern = std::strlen(path) > behind ? std::string(path + behind) : std::string();
  // Patterns are stored with '/' separators, as the root directory entries make them.
  for (char& c : pattern)
    if (c == '\\') c = '/';
  rv_data_s data;
  data.load_from_reg();
  for (auto& sc : data.scenarios) {
    if (sc.scenario_id != scenario_id) continue;
    for (auto& vol : sc.volumes) {
      if (vol.guid_path != guid) continue;
      for (auto& d : vol.dirs)
        if (d.pattern == pattern) {
          *out = std::move(d);
          return true;
        }
    }
  }
  return false;
}

bool fs_revival_c::find_volume(const std::string& guid_path, rv_dir_volume_s* out) {
  if (!in_use() || !out) return false;
  rv_data_s data;
  data.load_from_reg();
  for (auto& sc : data.scenarios)
    for (auto& vol : sc.volumes)
      if (vol.guid_path == guid_path) {
        *out = std::move(vol);
        return true;
      }
  return false;
}

bool fs_revival_c::save_dirs(uint16_t group_id, uint32_t scenario_id, uint32_t count,
                             const fs_root_dirs_on_volume_c* volumes) {
  ZKTR_ENTRY("fs_revival_c::save_dirs");
  if (!in_use() || !ensure_keys() || (count && !volumes)) return false;
  const std::string name = dirs_name(group_id, scenario_id);
  const std::u16string name16 = plat::utf8_to_utf16(name);
  fs_serial_data_c m;
  std::vector<unsigned char> old;
  uint32_t err = 0;
  const bool exists = read_value(dirs_key, name16, &old, &err);
  if (!exists && err != plat::ERROR_FILE_NOT_FOUND) {
    ZKTR_PRINT(TR_ERROR, "failed to read reg while saving dir %s, %d.\n", name.c_str(), int(err));
    return false;
  }
  if (exists && !old.empty()) {
    ZKTR_PRINT(TR_LOG, "start to merge dir with existing one %s.\n", name.c_str());
    rv_scenario_s stored;
    if (!rv_scenario_s::read(name, old.data(), old.size(), &stored)) {
      ZKTR_PRINT(TR_ERROR, "failed to unserialize old scenario while merging new one %s.\n", name.c_str());
      return false;
    }
    if (!rv_scenario_s::merge_with(stored, count, volumes, &m)) {
      ZKTR_PRINT(TR_ERROR, "failed to merge new scenario %s.\n", name.c_str());
      return false;
    }
  } else {
    m.put_u32(capture::class_operation);
    m.put_u32(capture::op_add_root_dirs);
    m.put_u16(group_id);
    m.put_u32(count);
    for (uint32_t i = 0; i < count; ++i)
      if (!volumes[i].write(m)) return false;
    if (m.is_bad()) return false;
  }
  return write_value(dirs_key, name16, m);
}

bool fs_revival_c::read_dirs(uint16_t group_id, uint32_t scenario_id, std::vector<unsigned char>* out) {
  if (!in_use() || !out) return false;
  uint32_t err = 0;
  return read_value(dirs_key, plat::utf8_to_utf16(dirs_name(group_id, scenario_id)), out, &err);
}

bool fs_revival_c::write_dirs(uint16_t group_id, uint32_t scenario_id, const std::vector<unsigned char>& bytes) {
  if (!in_use() || !ensure_keys()) return false;
  key_s k;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, dirs_key, plat::KEY_ALL_ACCESS, &k.key) != 0) return false;
  return plat::reg_set_value(k.key, plat::utf8_to_utf16(dirs_name(group_id, scenario_id)).c_str(), plat::REG_BINARY,
                             bytes.data(), static_cast<uint32_t>(bytes.size())) == 0;
}

bool fs_revival_c::delete_dirs(uint16_t group_id, uint32_t scenario_id,
                               const std::vector<const fs_root_dir_info_c*>* list) {
  ZKTR_ENTRY("fs_revival_c::delete_dirs");
  if (!in_use()) return false;
  const std::string name = dirs_name(group_id, scenario_id);
  const std::u16string name16 = plat::utf8_to_utf16(name);
  if (!list) return delete_value(dirs_key, name16);
  std::vector<unsigned char> old;
  uint32_t err = 0;
  if (!read_value(dirs_key, name16, &old, &err)) {
    if (err != plat::ERROR_FILE_NOT_FOUND)
      ZKTR_PRINT(TR_ERROR, "failed to read reg while removing dir %s, %d.\n", name.c_str(), int(err));
    return false;
  }
  if (old.empty()) return false;
  ZKTR_PRINT(TR_LOG, "start to deleting dir from existing one %s.\n", name.c_str());
  rv_scenario_s stored;
  if (!rv_scenario_s::read(name, old.data(), old.size(), &stored)) {
    ZKTR_PRINT(TR_ERROR, "failed to unserialize old scenario while removing unused ones %s.\n", name.c_str());
    return false;
  }
  fs_serial_data_c rest;
  if (!rv_scenario_s::exclude(stored, *list, &rest)) {
    ZKTR_PRINT(TR_ERROR, "failed to remove unused root dir in scenario %s.\n", name.c_str());
    return false;
  }
  if (rest.get_size() == 0) return delete_value(dirs_key, name16);
  return write_value(dirs_key, name16, rest);
}
