// Searches over registry trees, key security and whole-key operations of
// registry_key_c.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mtk/mix.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/registry.h"
#include "utl/string_list.h"

namespace {

bool is_top_name(const char* name) { return registry_key_c::_map_top_key_str(name) != 11; }

void add_found(ptr_string_list_c& found, const char* path, uint32_t top_key) {
  found.append(path, new uint32_t(top_key));
}

// Takes the first result out of a search's own list and frees the numbers.
void take_first(ptr_string_list_c& list, utl_stream_c& path, uint32_t* top_key) {
  bool first = true;
  for (const void* p = list.first(); p; p = list.next()) {
    if (first) {
      path << list.get_current_name(p);
      *top_key = *static_cast<const uint32_t*>(p);
      first = false;
    }
    delete static_cast<const uint32_t*>(p);
  }
  list.clear();
}

}  // namespace

uint32_t registry_key_c::_map_index_to_hive_by_range(uint32_t top_key, int step) {
  if (top_key >= 1 && top_key <= 10) return top_key;
  if (top_key == 13) return step < 5 ? uint32_t(step + 1) : 0;
  if (top_key == 14) return step < 5 ? uint32_t(step + 6) : 0;
  if (top_key == 11 || top_key == 12 || top_key == 15) return uint32_t(step + 1);
  return 0;
}

uint32_t registry_key_c::_find_by_name(const char* pattern, ptr_string_list_c& found, const char* start,
                                       uint32_t top_key, bool first_only, const char* data_pattern, bool by_value) {
  ZKTR_ENTRY("registry_key_c::_find_by_name");
  if (!_is_valid_request(top_key)) return plat::ERROR_INVALID_PARAMETER;
  uint32_t last = 0;
  for (int step = 0; step < 10; ++step) {
    uint32_t hive = _map_index_to_hive_by_range(top_key, step);
    if (!hive) continue;
    uint32_t e = _find_in_hive(hive, pattern, found, start, first_only, data_pattern, by_value);
    if (e) last = e;
    if (!e && first_only && found.first()) return 0;
    if (hive == top_key) break;
  }
  return found.first() ? 0 : last;
}

uint32_t registry_key_c::_find_in_hive(uint32_t hive, const char* pattern, ptr_string_list_c& found, const char* start,
                                       bool first_only, const char* data_pattern, bool by_value) {
  hkey_t root = _map_top_key(hive);
  if (!root) return plat::ERROR_NOT_FOUND;
  registry_key_c* key = start ? new registry_key_c(start, hive) : new registry_key_c(root, hive);
  uint32_t e = by_value ? key->_find_in_tree_by_value(pattern, found, data_pattern, first_only)
                        : key->_find_in_tree_by_name(pattern, found, first_only);
  delete key;
  return e;
}

uint32_t registry_key_c::_find_in_tree_by_name(const char* pattern, ptr_string_list_c& found, bool first_only) {
  if (uint32_t e = _open(0)) return e;
  bool is_root = !_path.is_not_empty();
  const char* own = is_root ? _map_top_key(_top_key, true) : _path.c_str();
  if (*own && pattern && mix_n::regcmp(pattern, own, false)) {
    add_found(found, own, _top_key);
    if (first_only) return 0;
  }
  uint32_t result = 0;
  for (const char* sub = first_subkey(); sub; sub = next_subkey()) {
    if (is_root && is_top_name(sub)) continue;  // never run into another root
    utl_stream_c child_path;
    _child_path(sub, child_path);
    registry_key_c child(child_path.c_str(), _top_key);
    result = child._find_in_tree_by_name(pattern, found, false);
  }
  return result;
}

uint32_t registry_key_c::_find_in_tree_by_value(const char* name_pattern, ptr_string_list_c& found,
                                                const char* data_pattern, bool first_only) {
  if (uint32_t e = _open(0)) return e;
  bool hit = false;
  uint32_t type = 9;
  for (const char* v = _first_value(&type); v && !hit; v = _next_value(&type)) {
    if (!name_pattern || !mix_n::regcmp(name_pattern, v, false)) continue;
    if (!data_pattern) {
      hit = true;
    } else if (type == 8 || type == 6) {
      utl_stream_c name(v, std::strlen(v)), data;
      hit = get_value(name.c_str(), data, false) == 0 && mix_n::regcmp(data_pattern, data.c_str(), false);
    }
  }
  if (hit) {
    add_found(found, _path.c_str(), _top_key);
    if (first_only) return 0;
  }
  bool is_root = !_path.is_not_empty();
  uint32_t result = 0;
  for (const char* sub = first_subkey(); sub; sub = next_subkey()) {
    if (is_root && is_top_name(sub)) continue;
    utl_stream_c child_path;
    _child_path(sub, child_path);
    registry_key_c child(child_path.c_str(), _top_key);
    result = child._find_in_tree_by_value(name_pattern, found, data_pattern, first_only);
  }
  return result;
}

uint32_t registry_key_c::find_by_name(const char* pattern, ptr_string_list_c& found, const char* start,
                                      uint32_t top_key) {
  return _find_by_name(pattern, found, start, top_key, false, nullptr, false);
}

uint32_t registry_key_c::find_first_by_name(const char* pattern, utl_stream_c& path, uint32_t* found_top_key,
                                            const char* start, uint32_t top_key) {
  ZKTR_ENTRY("registry_key_c::find_first_by_name");
  ptr_string_list_c list;
  *found_top_key = 11;
  uint32_t e = _find_by_name(pattern, list, start, top_key, true, nullptr, false);
  take_first(list, path, found_top_key);
  return e;
}

uint32_t registry_key_c::find_by_value(const char* name_pattern, ptr_string_list_c& found, const char* data_pattern,
                                       const char* start, uint32_t top_key) {
  return _find_by_name(name_pattern, found, start, top_key, false, data_pattern, true);
}

uint32_t registry_key_c::find_first_by_value(const char* name_pattern, utl_stream_c& path, uint32_t* found_top_key,
                                             const char* data_pattern, const char* start, uint32_t top_key) {
  ZKTR_ENTRY("registry_key_c::find_first_by_value");
  ptr_string_list_c list;
  *found_top_key = 11;
  uint32_t e = _find_by_name(name_pattern, list, start, top_key, true, data_pattern, true);
  take_first(list, path, found_top_key);
  return e;
}

// ---- security ----------------------------------------------------------------------------

uint32_t registry_key_c::write_security(bool with_sacl, bool flag, bool flush) {
  ZKTR_ENTRY("registry_key_c::write_security");
  (void)flag;
  if (uint32_t e = _open(2)) return e;
  if (!with_sacl)
    _security.set_security_information(_security.security_information() & ~plat::SACL_SECURITY_INFORMATION);
  std::string sd;
  if (!_security.make_descriptor(&sd)) return plat::ERROR_INVALID_SECURITY_DESCR;
  uint32_t e = plat::reg_set_key_security(_hkey, _security.security_information(), sd.data(), uint32_t(sd.size()));
  if (!e && flush) e = plat::reg_flush_key(_hkey);
  return e;
}

uint32_t registry_key_c::read_security(bool with_sacl, uint32_t mask) {
  ZKTR_ENTRY("registry_key_c::read_security");
  if (uint32_t e = _open(2)) return e;
  if (!with_sacl) mask &= ~plat::SACL_SECURITY_INFORMATION;
  uint32_t size = 0;
  uint32_t e = plat::reg_get_key_security(_hkey, mask, nullptr, &size);
  if (e != plat::ERROR_INSUFFICIENT_BUFFER) return e;
  if (size == 0) return 0;
  std::vector<char> buf;
  try {
    buf.resize(size);
  } catch (const std::bad_alloc&) {
    return plat::ERROR_INSUFFICIENT_BUFFER;
  }
  e = plat::reg_get_key_security(_hkey, mask, buf.data(), &size);
  if (e) return e;
  if (!_security.set_values(buf.data(), size, mask)) _security.clear();
  return 0;
}

uint32_t registry_key_c::remove_all_values(bool flush) {
  ZKTR_ENTRY("registry_key_c::remove_all_values");
  if (uint32_t e = _open(1)) return e;
  while (const char* name = _first_value(nullptr)) {
    // The unnamed default value has the empty name; it is deleted as well.
    char16_t* n16 = *name ? _make_unicode(name) : nullptr;
    if (*name && !n16) return plat::ERROR_BAD_FORMAT;
    uint32_t e = plat::reg_delete_value(_hkey, n16 ? n16 : u"");
    delete[] n16;
    if (e) return e;
  }
  return flush ? plat::reg_flush_key(_hkey) : 0;
}

// The key is opened first: the object's construction opens only root keys.
uint32_t registry_key_c::store_key(const char* path, uint32_t top_key, const char* file) {
  ZKTR_ENTRY("registry_key_c::store_key");
  registry_key_c key(path, top_key);
  if (uint32_t e = key._open(0)) return e;
  return key.store(file);
}

uint32_t registry_key_c::load_key(const char* path, uint32_t top_key, const char* file) {
  ZKTR_ENTRY("registry_key_c::load_key");
  registry_key_c key(path, top_key);
  if (uint32_t e = key._open(1)) return e;
  return key.load(file);
}
