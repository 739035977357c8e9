#include "system_wrappers/reg_key.h"

#include <algorithm>

#include "platform/utf.h"
#include "platform/win_error.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace win32::registry {
namespace {

bool is_predefined(HKEY h) {
  return h == plat::HKEY_CLASSES_ROOT || h == plat::HKEY_CURRENT_USER || h == plat::HKEY_LOCAL_MACHINE ||
         h == plat::HKEY_USERS || h == plat::HKEY_CURRENT_CONFIG;
}

std::string u8(const std::u16string& s) { return wstring_to_utf8(s); }

// The last copy closes the key; the predefined roots are never closed.
void close_key(HKEY h) {
  if (h && !is_predefined(h)) plat::reg_close_key(h);
}

}  // namespace

key::key(HKEY root, uint32_t access) : _handle(root, close_key), _access(access) {}

key::key(const std::u16string& path, HKEY root, uint32_t access) : _access(access) {
  ZKTR_ENTRY("key::key");
  HKEY h = nullptr;
  const uint32_t rc = plat::reg_open_key(root, path.c_str(), access, &h);
  _status = int32_t(rc);
  if (rc == 0) {
    _handle.reset(h, close_key);
  } else {
    ZKTR_PRINT(TR_ERROR, "Can't open the key %s,the error is %d.", u8(path).c_str(), int(rc));
  }
}

key key::open_sub_key(const std::u16string& path, uint32_t access) const { return key(path, handle(), access); }

bool key::copy_security_to(const key& other) const {
  const uint32_t info =
      plat::OWNER_SECURITY_INFORMATION | plat::GROUP_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION;
  uint32_t size = 0;
  if (plat::reg_get_key_security(handle(), info, nullptr, &size) != plat::ERROR_INSUFFICIENT_BUFFER) return false;
  std::vector<uint8_t> sd(size);
  return plat::reg_get_key_security(handle(), info, sd.data(), &size) == 0 &&
         plat::reg_set_key_security(other.handle(), info, sd.data(), size) == 0;
}

bool key::is_exist(const std::u16string& path) const {
  HKEY h = nullptr;
  if (plat::reg_open_key(handle(), path.c_str(), plat::KEY_QUERY_VALUE, &h) != 0) {
    ZKTR_ENTRY("key::is_exist");
    ZKTR_PRINT(TR_DEBUG, "Can't find the registry key %s", u8(path).c_str());
    return false;
  }
  plat::reg_close_key(h);
  return true;
}

key key::create_item(const std::u16string& path) const {
  key k;
  HKEY h = nullptr;
  const uint32_t rc = plat::reg_create_key(handle(), path.c_str(), _access, &h, nullptr);
  if (rc != 0) {
    ZKTR_ENTRY("key::create_item");
    ZKTR_PRINT(TR_ERROR, "Can't create the key %s, the error is %d", u8(path).c_str(), int(rc));
    k._status = 1;
    return k;
  }
  k._handle.reset(h, close_key);
  k._access = plat::KEY_SET_VALUE;
  return k;
}

bool key::get_value(const std::u16string& name, uint32_t* type, void* buffer, uint32_t* size) const {
  const uint32_t rc = plat::reg_query_value(handle(), name.c_str(), type, buffer, size);
  if (rc == 0) return true;
  ZKTR_ENTRY("key::get_value");
  ZKTR_PRINT(TR_ERROR, "Can't query value for key %s,the error is %d", u8(name).c_str(), int(rc));
  return false;
}

uint32_t key::get_value(const std::u16string& name) const {
  uint32_t value = 0, type = 0, size = sizeof value;
  if (!get_value(name, &type, &value, &size)) return 0;
  return value;
}

uint32_t key::query_binary_value(const std::u16string& name, std::vector<uint8_t>& out) const {
  out.resize(1024);
  uint32_t type = 0, size = uint32_t(out.size());
  uint32_t rc = plat::reg_query_value(handle(), name.c_str(), &type, out.empty() ? nullptr : out.data(), &size);
  if (rc != 0 && rc != plat::ERROR_MORE_DATA) {
    out.clear();
    return 0;
  }
  out.resize(size);
  if (rc == plat::ERROR_MORE_DATA) {
    rc = plat::reg_query_value(handle(), name.c_str(), &type, out.empty() ? nullptr : out.data(), &size);
    if (rc != 0) {
      out.clear();
      return 0;
    }
    out.resize(size);
  }
  return type;
}

bool key::set_value(const std::u16string& name, uint32_t type, const void* data, uint32_t size) {
  const uint32_t rc = plat::reg_set_value(handle(), name.c_str(), type, data, size);
  if (rc == 0) return true;
  ZKTR_ENTRY("key::set_value");
  ZKTR_PRINT(TR_ERROR, "Can't set value for key %s,the error is %d", u8(name).c_str(), int(rc));
  return false;
}

bool key::set_value(const std::u16string& name, uint32_t type, const std::vector<uint8_t>& data) {
  return set_value(name, type, data.empty() ? nullptr : data.data(), uint32_t(data.size()));
}

bool key::set_value(const std::u16string& name, const char16_t* text, bool expandable) {
  const std::u16string t = text ? text : u"";
  return set_value(name, expandable ? plat::REG_EXPAND_SZ : plat::REG_SZ, t.c_str(), uint32_t((t.size() + 1) * 2));
}

bool key::set_value(const std::u16string& name, uint32_t value) {
  return set_value(name, plat::REG_DWORD, &value, uint32_t(sizeof value));
}

bool key::set_value(const std::u16string& name, const std::vector<std::u16string>& texts) {
  std::u16string block;
  for (const auto& t : texts) {
    block += t;
    block += u'\0';
  }
  block += u'\0';
  return set_value(name, plat::REG_MULTI_SZ, block.data(), uint32_t(block.size() * 2));
}

bool key::del_value(const std::u16string& name) {
  const uint32_t rc = plat::reg_delete_value(handle(), name.c_str());
  if (rc == 0) return true;
  ZKTR_ENTRY("key::del_value");
  ZKTR_PRINT(TR_ERROR, "Can't delete value for key %s,the error is %d", u8(name).c_str(), int(rc));
  return false;
}

bool key::del_sub_key(const std::u16string& name) {
  if (name.empty()) return false;
  const uint32_t rc = plat::reg_delete_key(handle(), name.c_str(), 0);
  if (rc == 0) return true;
  ZKTR_ENTRY("key::del_sub_key");
  ZKTR_PRINT(TR_ERROR, "Can delete subkey %s, the error is %d. ", u8(name).c_str(), int(rc));
  return false;
}

// ---- enumerators ----------------------------------------------------------------------

key::value_enumerator::value_enumerator(HKEY handle)
    : _handle(handle), _name(name_units, u'\0'), _data(first_capacity) {
  next();
}

void key::value_enumerator::next() {
  while (true) {
    uint32_t name_len = name_units;
    uint32_t rc = plat::reg_enum_value(_handle, _index, _name.data(), &name_len, &_type);
    if (rc == 0) {
      _name[std::min(name_len, name_units - 1)] = u'\0';
      _length = _capacity;
      rc = plat::reg_query_value(_handle, _name.data(), &_type, _data.data(), &_length);
    }
    if (rc == plat::ERROR_MORE_DATA && _capacity <= (1u << 30)) {
      // Grow by doubling and read the same index again.
      _capacity *= 2;
      _data.assign(_capacity, 0);
      continue;
    }
    if (rc == 0) {
      ++_index;
      _end = false;
    } else {
      _end = true;
    }
    return;
  }
}

key::sub_key_enumerator::sub_key_enumerator(HKEY handle) : _handle(handle) {
  if (_read() != 0) _end = true;
  _index = 1;
}

uint32_t key::sub_key_enumerator::_read() {
  uint32_t len = name_units;
  const uint32_t rc = plat::reg_enum_key(_handle, _index, _name, &len);
  if (rc == 0) _name[std::min(len, name_units - 1)] = u'\0';
  return rc;
}

uint32_t key::sub_key_enumerator::next() {
  const uint32_t rc = _read();
  ++_index;
  if (rc != 0) _end = true;
  return rc;
}

std::u16string value_text(const std::vector<uint8_t>& bytes) {
  // The units up to the first NUL.
  std::u16string text = plat::utf16le_units(bytes.data(), bytes.size());
  text.resize(std::min(text.size(), text.find(u'\0')));
  return text;
}

}  // namespace win32::registry
