#include "utl/registry.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "mtk/mix.h"
#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/multi_lang.h"
#include "utl/string_list.h"
#include "utl/value_list.h"
#include "owned_array.h"

namespace {

constexpr size_t kPathBuffer = 4096;
const char* const kTopNames[5] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                  "HKEY_CURRENT_CONFIG"};

plat::hkey_t root_of(int i) {
  switch (i) {
    case 1: return plat::HKEY_CLASSES_ROOT;
    case 2: return plat::HKEY_CURRENT_USER;
    case 3: return plat::HKEY_LOCAL_MACHINE;
    case 4: return plat::HKEY_USERS;
    case 5: return plat::HKEY_CURRENT_CONFIG;
  }
  return nullptr;
}

bool is_predefined(plat::hkey_t h) { return registry_key_c::_map_top_key(h) != 11; }

// The number of the value (1..5) whose top-key name is exactly text, else 0.
uint32_t top_name_index(const char* text, size_t n) {
  for (uint32_t i = 0; i < 5; ++i)
    if (std::strlen(kTopNames[i]) == n && std::strncmp(kTopNames[i], text, n) == 0) return i + 1;
  return 0;
}

}  // namespace

// ---- registry_key_security_c ----------------------------------------------------

void registry_key_security_c::clear() {
  _mask = 0;
  for (auto& p : _parts) p.clear();
}

bool registry_key_security_c::set_values(const void* descriptor, uint32_t size, uint32_t mask) {
  ZKTR_ENTRY("registry_key_security_c::set_values");
  clear();
  plat::sd_parts_s sd;
  if (!descriptor || !mask || !plat::parse_self_relative_sd(descriptor, size, &sd)) return false;
  const std::vector<uint8_t>* parts[4] = {&sd.owner, &sd.group, &sd.dacl, &sd.sacl};
  _mask = mask;
  for (int i = 0; i < 4; ++i)
    if (mask & (1u << i)) _parts[i].assign(parts[i]->begin(), parts[i]->end());
  return true;
}

bool registry_key_security_c::make_descriptor(std::string* out) const {
  plat::sd_parts_s sd;
  std::vector<uint8_t>* parts[4] = {&sd.owner, &sd.group, &sd.dacl, &sd.sacl};
  for (int i = 0; i < 4; ++i)
    if (_mask & (1u << i)) parts[i]->assign(_parts[i].begin(), _parts[i].end());
  sd.dacl_present = (_mask & plat::DACL_SECURITY_INFORMATION) != 0;
  sd.sacl_present = (_mask & plat::SACL_SECURITY_INFORMATION) != 0;
  const std::vector<uint8_t> bytes = plat::make_self_relative_sd(sd);
  out->assign(bytes.begin(), bytes.end());
  return true;
}

// ---- top-key values -----------------------------------------------------------

registry_key_c::hkey_t registry_key_c::_map_top_key(uint32_t top_key) {
  if (top_key >= 1 && top_key <= 5) return root_of(int(top_key));
  if (top_key >= 6 && top_key <= 10) return root_of(int(top_key - 5));
  return nullptr;
}

const char* registry_key_c::_map_top_key(uint32_t top_key, bool) {
  if (top_key >= 1 && top_key <= 10) return kTopNames[(top_key - 1) % 5];
  return "OOPS";
}

uint32_t registry_key_c::_map_top_key(hkey_t root) {
  for (int i = 1; i <= 5; ++i)
    if (root == root_of(i)) return uint32_t(i);
  return 11;
}

uint32_t registry_key_c::_map_top_key_str(const char* name) {
  if (!name) return 11;
  uint32_t i = top_name_index(name, std::strlen(name));
  return i ? i : 11;
}

bool registry_key_c::_is_64_top_key(uint32_t v) { return (v >= 6 && v <= 9) || v == 12; }

bool registry_key_c::_is_wow64_64(uint32_t v) {
  return plat::reg_is_64bit_system() && ((v >= 6 && v <= 9) || v == 14);
}

uint32_t registry_key_c::_set_64_access_flag(uint32_t v) {
  if (!plat::reg_is_64bit_system()) return 0;
  if ((v >= 1 && v <= 4) || v == 11) return plat::KEY_WOW64_32KEY;
  if ((v >= 6 && v <= 9) || v == 12) return plat::KEY_WOW64_64KEY;
  return 0;
}

bool registry_key_c::_is_valid_request(uint32_t v) {
  ZKTR_ENTRY("registry_key_c::_is_valid_request");
  if (!plat::reg_is_64bit_system() && _is_64_top_key(v)) {
    ZKTR_PRINT(TR_ERROR, "Wrong 64 Registry request for key on 32 bit machine");
    return false;
  }
  return true;
}

uint32_t registry_key_c::_map_value_type(uint32_t t) {
  switch (t) {
    case plat::REG_BINARY: return 0;
    case plat::REG_DWORD: return 1;
    case plat::REG_DWORD_BIG_ENDIAN: return 3;
    case plat::REG_QWORD: return 4;
    case plat::REG_EXPAND_SZ: return 6;
    case plat::REG_MULTI_SZ: return 7;
    case plat::REG_SZ: return 8;
  }
  return 9;
}

// ---- texts ----------------------------------------------------------------------

char16_t* registry_key_c::_make_unicode(const char* utf8) {
  ZKTR_ENTRY("registry_key_c::_make_unicode");
  if (!utf8 || !*utf8) return nullptr;
  int size = 0;
  if (!multi_lang_str_n::utf8_to_unicode(utf8, nullptr, &size) || size <= 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to convert from UTF-8 to UNICODE %d\n", int(plat::last_error()));
    return nullptr;
  }
  char16_t* out = new (std::nothrow) char16_t[size_t(size)];
  if (!out) return nullptr;
  if (!multi_lang_str_n::utf8_to_unicode(utf8, out, &size)) {
    ZKTR_PRINT(TR_ERROR, "Fail to convert from UTF-8 to UNICODE %d\n", int(plat::last_error()));
    delete[] out;
    return nullptr;
  }
  return out;
}

char* registry_key_c::_make_utf8(const char16_t* text) {
  ZKTR_ENTRY("registry_key_c::_make_utf8");
  if (!text) return nullptr;
  int size = 0;
  if (!multi_lang_str_n::unicode_to_utf8(text, nullptr, &size) || size <= 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to convert from UNICODE to UTF-8, unic : %s,  %d\n", "", int(plat::last_error()));
    return nullptr;
  }
  char* out = new (std::nothrow) char[size_t(size)];
  if (!out) return nullptr;
  if (!multi_lang_str_n::unicode_to_utf8(text, out, &size)) {
    delete[] out;
    return nullptr;
  }
  return out;
}

// %NAME% is replaced by the environment variable's value; a name that is
// not set stays as written.
uint32_t registry_key_c::_expand(const char16_t* text, char16_t** out) {
  ZKTR_ENTRY("registry_key_c::_expand");
  *out = nullptr;
  if (!text) return 0;
  std::u16string r;
  size_t n = wlen(text);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == u'%') {
      size_t e = i + 1;
      while (e < n && text[e] != u'%') ++e;
      if (e < n && e > i + 1) {
        std::u16string name(text + i + 1, e - i - 1);
        owned_t<char> n8(_make_utf8(name.c_str()));
        const char* v = n8.p ? std::getenv(n8.p) : nullptr;
        if (v) {
          owned_t<char16_t> v16(_make_unicode(v));
          if (v16.p) r += v16.p;
          i = e;
          continue;
        }
      }
    }
    r += text[i];
  }
  char16_t* res = new (std::nothrow) char16_t[r.size() + 1];
  if (!res) return 0;
  std::memcpy(res, r.c_str(), (r.size() + 1) * sizeof(char16_t));
  *out = res;
  return 0;
}

// ---- path readers -----------------------------------------------------------------

bool registry_key_c::_strip_str_from_first_last_slash(const char* path, char* out) {
  std::memset(out, 0, kPathBuffer);
  if (!path) return false;
  size_t n = std::strlen(path);
  const char* p = path;
  if (n && *p == '\\') {
    ++p;
    --n;
  }
  if (n && p[n - 1] == '\\') --n;
  if (n >= kPathBuffer) return false;  // longer paths are refused, never cut
  std::memcpy(out, p, n);
  return true;
}

bool registry_key_c::_parse_keyname(const char* stripped, utl_stream_c* top_name, utl_stream_c* subkey,
                                    utl_stream_c* last, uint32_t top_key) {
  const char* p = stripped;
  bool first = true, any = false;
  top_name->truncate(0);
  subkey->truncate(0);
  last->truncate(0);
  bool root_in_path = top_key == 11 || top_key == 12;
  if (!root_in_path) *top_name << _map_top_key(top_key, true);
  while (p && *p) {
    const char* e = std::strchr(p, '\\');
    size_t n = e ? size_t(e - p) : std::strlen(p);
    if (n) {
      std::string c(p, n);
      if (first && root_in_path) {
        *top_name << c.c_str();
      } else {
        if (subkey->is_not_empty()) *subkey << '\\';
        *subkey << c.c_str();
      }
      last->truncate(0);
      *last << c.c_str();
      first = false;
      any = true;
    }
    if (!e) break;
    p = e + 1;
  }
  return any;
}

bool registry_key_c::_validate_key_path(const char* path, uint32_t* top_key, utl_stream_c* parent,
                                        utl_stream_c* name) {
  if (!path) return false;
  char s[kPathBuffer];
  if (!_strip_str_from_first_last_slash(path, s)) return false;
  parent->truncate(0);
  name->truncate(0);
  const char* last = std::strrchr(s, '\\');
  *name << (last ? last + 1 : s);
  uint32_t top_index = 0;
  if (last) {
    const char* first = std::strchr(s, '\\');
    top_index = top_name_index(s, size_t(first - s));
    const char* from = (top_index && first != last) ? first + 1 : s;
    *parent << std::string(from, size_t(last - from)).c_str();
  } else {
    top_index = top_name_index(s, std::strlen(s));
  }
  if (*top_key == 11) {
    if (!top_index) return false;
    *top_key = top_index;
    return true;
  }
  if (top_index && std::strcmp(kTopNames[top_index - 1], _map_top_key(*top_key, true)) != 0) return false;
  return true;
}

// ---- construction -----------------------------------------------------------------

registry_key_c::registry_key_c() = default;

registry_key_c::registry_key_c(const char* path, uint32_t top_key) {
  ZKTR_ENTRY("registry_key_c::registry_key_c");
  std::memset(_subkey_buffer, 0, sizeof _subkey_buffer);
  char s[kPathBuffer];
  if (!_strip_str_from_first_last_slash(path, s)) return;
  if (uint32_t i = top_name_index(s, std::strlen(s))) {
    _set_key_by_handle(root_of(int(i)), top_key == 11 ? i : top_key);
    return;
  }
  uint32_t v = top_key;
  utl_stream_c parent, name;
  if (!_validate_key_path(path, &v, &parent, &name)) return;
  _top_key = v;
  if (parent.is_not_empty() && !(parent == _map_top_key(v, true))) _path << parent << '\\';
  _path << name;
  if (_path.last_char() != '\\') _path << '\\';
  _set_subkey_path(_path.c_str());
}

registry_key_c::registry_key_c(hkey_t root, uint32_t top_key) { _set_key_by_handle(root, top_key); }

registry_key_c::~registry_key_c() { _clear(); }

void registry_key_c::_set_key_by_handle(hkey_t root, uint32_t top_key) {
  ZKTR_ENTRY("registry_key_c::_set_key_by_handle");
  _hkey = root;
  std::memset(_subkey_buffer, 0, sizeof _subkey_buffer);
  if (top_key != 11) {
    _top_key = top_key;
    return;
  }
  _top_key = _map_top_key(root);
  if (_top_key == 11) {
    ZKTR_PRINT(TR_ERROR,
               "For not predefined keys, top key must be specified. Setting default HKEY_LOCAL_MACHINE\n");
    _top_key = 3;
  }
}

// A path set by _init has no closing '\'; the child's path needs one
// between the two names.
void registry_key_c::_child_path(const char* name, utl_stream_c& out) const {
  out.truncate(0);
  out << _path;
  if (_path.is_not_empty() && _path.last_char() != '\\') out << '\\';
  out << name;
}

void registry_key_c::_set_subkey_path(const char* text) {
  delete[] _subkey16;
  _subkey16 = (text && *text) ? _make_unicode(text) : nullptr;
}

// Every handle the object opened is closed; the predefined roots never are.
void registry_key_c::_close() {
  if (_hkey && !is_predefined(_hkey)) plat::reg_close_key(_hkey);
  _hkey = nullptr;
}

void registry_key_c::_replace_handle(hkey_t h) {
  if (h == _hkey) return;
  _close();
  _hkey = h;
}

void registry_key_c::_clear() {
  _close();
  _path.truncate(0);
  delete[] _subkey16;
  _subkey16 = nullptr;
  _needs_open = true;
  _subkey_index = 0;
  _value_index = 0;
  _top_key = 11;
  _root = nullptr;
}

bool registry_key_c::_init(const char* path, uint32_t top_key) {
  ZKTR_ENTRY("registry_key_c::_init");
  if (!_is_valid_request(top_key)) return false;
  char s[kPathBuffer];
  if (!_strip_str_from_first_last_slash(path, s)) return false;
  utl_stream_c top_name, subkey, last;
  if (!_parse_keyname(s, &top_name, &subkey, &last, top_key)) return false;
  _top_key = (top_key == 11 || top_key == 12) ? _map_top_key_str(top_name.c_str()) : top_key;
  _root = _map_top_key(_top_key);
  _path << subkey;
  _set_subkey_path(_path.c_str());
  return true;
}

// ---- opening ------------------------------------------------------------------------

uint32_t registry_key_c::_set(const char* path, uint32_t top_key) {
  ZKTR_ENTRY("registry_key_c::_set");
  if (!_init(path, top_key)) {
    ZKTR_PRINT(TR_ERROR, "Failed to init key; key name is %s, top key is %s", path ? path : "(null)",
               _map_top_key(top_key, true));
    return plat::ERROR_INVALID_PARAMETER;
  }
  uint32_t mask = plat::KEY_ALL_ACCESS | _set_64_access_flag(_top_key);
  hkey_t h = nullptr;
  uint32_t e = (_root == plat::HKEY_CURRENT_USER && !_subkey16) ? plat::reg_open_current_user(mask, &h)
                                                                   : plat::reg_open_key(_root, _subkey16, mask, &h);
  if (!e) _replace_handle(h);
  return e;
}

uint32_t registry_key_c::create(const char* path, uint32_t top_key) {
  ZKTR_ENTRY("registry_key_c::create");
  if (!_init(path, top_key)) return plat::ERROR_INVALID_PARAMETER;
  return _create();
}

uint32_t registry_key_c::_create() {
  hkey_t h = nullptr;
  uint32_t e = plat::reg_create_key(_root, _subkey16, plat::KEY_ALL_ACCESS | _set_64_access_flag(_top_key), &h, nullptr);
  if (!e) _replace_handle(h);
  return e;
}

uint32_t registry_key_c::create() { return create_key(_path.c_str(), _top_key, false); }

uint32_t registry_key_c::remove() {
  uint32_t e = delete_key(_path.c_str(), _top_key);
  _clear();
  return e;
}

uint32_t registry_key_c::_open(int mode, bool force) {
  ZKTR_ENTRY("registry_key_c::_open");
  uint32_t mask = 0;
  if (_needs_open) _root = _map_top_key(_top_key);
  mask = (mode == 0 ? plat::KEY_READ : plat::KEY_READ | plat::KEY_WRITE) | _set_64_access_flag(_top_key);
  if (mode == 2) mask |= plat::KEY_ALL_ACCESS | plat::ACCESS_SYSTEM_SECURITY;
  hkey_t h = nullptr;
  if (!_path.is_not_empty() && (!force || !_hkey)) {
    if (_hkey && is_predefined(_hkey) && _is_wow64_64(_top_key) && _needs_open) {
      _needs_open = false;
      uint32_t e = plat::reg_open_key(_hkey, nullptr, mask, &h);
      if (!e) _hkey = h;  // the predefined handle is not closed
      return e;
    }
    return 0;
  }
  if (_needs_open) {
    _needs_open = false;
    uint32_t e;
    if (_path == "HKEY_CURRENT_USER")
      e = plat::reg_open_current_user(mask, &h);
    else if (force && _hkey)
      e = plat::reg_open_key(_hkey, nullptr, mask, &h);
    else
      e = plat::reg_open_key(_root, _subkey16, mask, &h);
    if (!e) _replace_handle(h);
    return e;
  }
  if (mode == 2) {
    _close();
    _needs_open = true;
    return _open(2, false);
  }
  return 0;
}

// ---- keys by path ---------------------------------------------------------------------

uint32_t registry_key_c::does_exist(const char* path, uint32_t top_key) {
  ZKTR_ENTRY("registry_key_c::does_exist");
  if (!path) return plat::ERROR_INVALID_PARAMETER;
  char s[kPathBuffer];
  utl_stream_c top_name, subkey, last;
  if (!_strip_str_from_first_last_slash(path, s) || !_parse_keyname(s, &top_name, &subkey, &last, top_key))
    return plat::ERROR_INVALID_PARAMETER;
  hkey_t root;
  const char* sub;
  if (top_key == 11 || top_key == 12) {
    root = _map_top_key(_map_top_key_str(top_name.c_str()));
    sub = subkey.c_str();
  } else {
    root = _map_top_key(top_key);
    sub = path;
  }
  if (!_is_valid_request(top_key)) return plat::ERROR_INVALID_PARAMETER;
  owned_t<char16_t> sub16(_make_unicode(sub));
  hkey_t h = nullptr;
  uint32_t e = plat::reg_open_key(root, sub16.p, plat::KEY_READ | _set_64_access_flag(top_key), &h);
  if (!e) plat::reg_close_key(h);
  return e;
}

bool registry_key_c::get_all_hives(value_string_list_ct<uint32_t>& hives, bool default_view) {
  ZKTR_ENTRY("registry_key_c::get_all_hives");
  for (uint32_t i = 1; i <= 5; ++i)
    if (does_exist(kTopNames[i - 1], default_view ? 11 : 12) == 0) hives.append(kTopNames[i - 1], i);
  return true;
}

uint32_t registry_key_c::_in_parent(const char* path, uint32_t top_key, bool create_parents,
                                    uint32_t (registry_key_c::*op)(const char*)) {
  uint32_t v = top_key;
  utl_stream_c parent, name;
  if (!path || !_is_valid_request(top_key) || !_validate_key_path(path, &v, &parent, &name))
    return plat::ERROR_INVALID_PARAMETER;
  if (name.last_char() != '\\') name << '\\';
  if (!parent.is_not_empty() || parent == _map_top_key(v, true)) {
    registry_key_c root(_map_top_key(v), v);
    return (root.*op)(name.c_str());
  }
  if (create_parents) _create_path(parent.c_str(), v);
  registry_key_c p(parent.c_str(), v);
  return (p.*op)(name.c_str());
}

uint32_t registry_key_c::create_key(const char* path, uint32_t top_key, bool create_parents) {
  ZKTR_ENTRY("registry_key_c::create_key");
  return _in_parent(path, top_key, create_parents, &registry_key_c::create_subkey);
}

uint32_t registry_key_c::_create_path(const char* path, uint32_t top_key) {
  ZKTR_ENTRY("registry_key_c::_create_path");
  if (does_exist(path, top_key) == 0) return 0;
  uint32_t v = top_key;
  utl_stream_c parent, name;
  if (!_validate_key_path(path, &v, &parent, &name)) return plat::ERROR_INVALID_PARAMETER;
  if (parent.is_not_empty() && !(parent == _map_top_key(v, true)) && does_exist(parent.c_str(), v) != 0) {
    uint32_t e = _create_path(parent.c_str(), v);
    if (e) return e;
  }
  return create_key(path, top_key, false);
}

uint32_t registry_key_c::delete_key(const char* path, uint32_t top_key) {
  ZKTR_ENTRY("registry_key_c::delete_key");
  return _in_parent(path, top_key, false, &registry_key_c::delete_subkey);
}

uint32_t registry_key_c::create_subkey(const char* name) {
  ZKTR_ENTRY("registry_key_c::create_subkey");
  if (uint32_t e = _open(1)) return e;
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  return _create_key(n16.p);
}

uint32_t registry_key_c::_create_key(const char16_t* name) {
  uint32_t mask = plat::KEY_ALL_ACCESS | plat::WRITE_DAC;
  if (_top_key >= 6 && _top_key <= 9) mask |= plat::KEY_WOW64_64KEY;
  hkey_t h = nullptr;
  uint32_t e = plat::reg_create_key(_hkey, name, mask, &h, nullptr);
  if (!e) plat::reg_close_key(h);
  return e;
}

uint32_t registry_key_c::delete_subkey(const char* name) {
  ZKTR_ENTRY("registry_key_c::delete_subkey");
  if (uint32_t e = _open(1)) return e;
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  utl_stream_c sub_path;
  _child_path(name, sub_path);
  registry_key_c sub(sub_path.c_str(), _top_key);
  if (uint32_t e = sub._delete_subtree()) return e;
  return _delete_key(n16.p, _top_key, _hkey);
}

uint32_t registry_key_c::_delete_subtree() {
  ZKTR_ENTRY("registry_key_c::_delete_subtree");
  uint32_t result = _open(1);
  while (const char* sub = first_subkey()) {
    utl_stream_c child_path;
    _child_path(sub, child_path);
    owned_t<char16_t> n16(_make_unicode(sub));
    registry_key_c child(child_path.c_str(), _top_key);
    if (uint32_t e = child._delete_subtree()) return e;
    if (uint32_t e = _delete_key(n16.p, _top_key, _hkey)) return e;
  }
  return result;
}

uint32_t registry_key_c::_delete_key(const char16_t* name, uint32_t top_key, hkey_t parent) {
  ZKTR_ENTRY("registry_key_c::_delete_key");
  if (!parent) parent = _map_top_key(top_key);
  if (top_key == 15) {
    if (uint32_t e = _delete_key_in_alternate_reg_view(parent, name)) return e;
    return plat::reg_delete_key(parent, name, 0);
  }
  if (_is_wow64_64(top_key)) return _delete_key_in_alternate_reg_view(parent, name);
  return plat::reg_delete_key(parent, name, 0);
}

uint32_t registry_key_c::_delete_key_in_alternate_reg_view(hkey_t parent, const char16_t* name) {
  return plat::reg_delete_key(parent, name, plat::KEY_WOW64_64KEY);
}
