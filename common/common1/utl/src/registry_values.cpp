// Values, enumeration and key files of registry_key_c.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/multi_lang.h"
#include "utl/registry.h"
#include "utl/string_list.h"
#include "owned_array.h"

namespace {

// Appends the UTF-8 form of one UTF-16 string to the list.
void append_utf8(string_list_c& list, const char16_t* s) {
  char stack[4096];
  if (multi_lang_str_n::unicode_to_utf8_buffer(s, stack, int(sizeof stack))) {
    list.add_string(stack);
    return;
  }
  int size = multi_lang_str_n::utf8lenhelper(s);  // longer than the stack buffer
  if (size <= 0) return;
  std::vector<char> heap(size_t(size) + 1);
  if (multi_lang_str_n::unicode_to_utf8_buffer(s, heap.data(), int(heap.size()))) list.add_string(heap.data());
}

// Walks REG_MULTI_SZ (or REG_SZ) data: empty strings are skipped, an
// unterminated last string still counts.
void parse_multi_string_to_list(const char16_t* d, size_t units, string_list_c& list) {
  size_t end = units ? units - 1 : 0;
  size_t pos = 0;
  while (pos < end) {
    size_t j = pos;
    while (j < units && d[j]) ++j;
    if (j > pos) {
      std::u16string s(d + pos, j - pos);
      append_utf8(list, s.c_str());
    }
    pos = j + 1;
  }
}

}  // namespace

// ---- values ------------------------------------------------------------------------

uint32_t registry_key_c::_get_number(const char* name, void* value, uint32_t size, uint32_t expected) {
  ZKTR_ENTRY("registry_key_c::get_value");
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  if (uint32_t e = _open(1)) return e;
  uint32_t type = 0;
  if (uint32_t e = plat::reg_query_value(_hkey, n16.p, &type, value, &size)) return e;
  return type == expected ? 0 : plat::ERROR_DATATYPE_MISMATCH;
}

uint32_t registry_key_c::get_value(const char* name, uint32_t* value) {
  return _get_number(name, value, sizeof *value, plat::REG_DWORD);
}

uint32_t registry_key_c::get_value(const char* name, uint64_t* value) {
  return _get_number(name, value, sizeof *value, plat::REG_QWORD);
}

uint32_t registry_key_c::get_value(const char16_t* name, char16_t** text, bool expand) {
  ZKTR_ENTRY("registry_key_c::get_value");
  *text = nullptr;
  if (uint32_t e = _open(1)) return e;
  uint32_t type = 0, size = 0;
  if (uint32_t e = plat::reg_query_value(_hkey, name, &type, nullptr, &size)) return e;
  if (size == 0) return 0;
  size_t units = (size_t(size) + 1) / 2 + 1;  // room for a terminator the data may lack
  char16_t* buf = new (std::nothrow) char16_t[units]();
  if (!buf) return plat::ERROR_OUTOFMEMORY;
  uint32_t e = plat::reg_query_value(_hkey, name, &type, buf, &size);
  if (!e && type != plat::REG_SZ && type != plat::REG_EXPAND_SZ) e = plat::ERROR_DATATYPE_MISMATCH;
  if (e) {
    delete[] buf;
    return e;
  }
  if (expand && type == plat::REG_EXPAND_SZ) {
    char16_t* expanded = nullptr;
    _expand(buf, &expanded);
    delete[] buf;
    buf = expanded;
  }
  *text = buf;
  return 0;
}

uint32_t registry_key_c::get_value(const char* name, utl_stream_c& text, bool expand) {
  ZKTR_ENTRY("registry_key_c::get_value");
  text.truncate(0);
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  char16_t* w = nullptr;
  uint32_t e = get_value(n16.p, &w, expand);
  owned_t<char16_t> wv(w);
  if (e || !w) return e;
  owned_t<char> u8(_make_utf8(w));
  if (u8.p) text << u8.p;
  return 0;
}

uint32_t registry_key_c::get_value(const char* name, string_list_c& list) {
  ZKTR_ENTRY("registry_key_c::get_value");
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  if (uint32_t e = _open(1)) return e;
  char16_t stack[2048];
  uint32_t type = 0, size = sizeof stack;
  uint32_t e = plat::reg_query_value(_hkey, n16.p, &type, stack, &size);
  if (e == plat::ERROR_MORE_DATA) {
    std::vector<char16_t> heap((size_t(size) + 1) / 2 + 1);
    uint32_t room = uint32_t(heap.size() * 2);
    e = plat::reg_query_value(_hkey, n16.p, &type, heap.data(), &room);
    if (e) return e;
    if (type != plat::REG_MULTI_SZ && type != plat::REG_SZ) return plat::ERROR_DATATYPE_MISMATCH;
    parse_multi_string_to_list(heap.data(), room / 2, list);
    return 0;
  }
  if (e) return e;
  if (type != plat::REG_MULTI_SZ && type != plat::REG_SZ) return plat::ERROR_DATATYPE_MISMATCH;
  parse_multi_string_to_list(stack, size / 2, list);
  return 0;
}

uint32_t registry_key_c::get_generic_value(const char* name, void* data, uint32_t* size, uint32_t* type_code) {
  ZKTR_ENTRY("registry_key_c::get_generic_value");
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  if (uint32_t e = _open(1)) return e;
  uint32_t type = 0;
  uint32_t e = plat::reg_query_value(_hkey, n16.p, &type, data, size);
  if (!e && type_code) *type_code = _map_value_type(type);
  return e;
}

uint32_t registry_key_c::set_value(const char* name, const utl_stream_c& text) {
  ZKTR_ENTRY("registry_key_c::set_value");
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  owned_t<char16_t> t16(_make_unicode(text.c_str()));
  if (!t16.p) return plat::ERROR_BAD_FORMAT;
  if (uint32_t e = _open(1)) return e;
  return plat::reg_set_value(_hkey, n16.p, plat::REG_SZ, t16.p, uint32_t(wlen(t16.p) * 2 + 2));
}

uint32_t registry_key_c::set_value(const char* name, const char* text) {
  if (!name || !text) return plat::ERROR_INVALID_PARAMETER;
  utl_stream_c s;
  s << text;
  return set_value(name, s);
}

uint32_t registry_key_c::set_value(const char* name, uint32_t value) {
  ZKTR_ENTRY("registry_key_c::set_value");
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  if (uint32_t e = _open(1)) return e;
  return plat::reg_set_value(_hkey, n16.p, plat::REG_DWORD, &value, 4);
}

uint32_t registry_key_c::set_value(const char* name, uint64_t value, bool flush) {
  ZKTR_ENTRY("registry_key_c::set_value");
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  if (uint32_t e = _open(1)) return e;
  uint32_t e = plat::reg_set_value(_hkey, n16.p, plat::REG_QWORD, &value, 8);
  if (!e && flush) e = plat::reg_flush_key(_hkey);
  return e;
}

uint32_t registry_key_c::set_value(const char* name, string_list_c& list) {
  ZKTR_ENTRY("registry_key_c::set_value");
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  if (uint32_t e = _open(1)) return e;
  size_t count = 1;
  for (const char* s = list.first_string(); s; s = list.next_string()) count += std::strlen(s) + 1;
  char16_t* buf = new (std::nothrow) char16_t[count]();
  if (!buf) return plat::ERROR_BAD_FORMAT;
  owned_t<char16_t> b(buf);
  size_t pos = 0;
  for (const char* s = list.first_string(); s; s = list.next_string()) {
    owned_t<char16_t> w(_make_unicode(s));
    if (!w.p) continue;  // the empty string is left out
    size_t n = wlen(w.p);
    std::memcpy(buf + pos, w.p, n * 2);
    pos += n + 1;
  }
  return plat::reg_set_value(_hkey, n16.p, plat::REG_MULTI_SZ, buf, uint32_t(count * 2));
}

uint32_t registry_key_c::set_generic_value(const char* name, const void* data, uint32_t size) {
  ZKTR_ENTRY("registry_key_c::set_generic_value");
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  if (uint32_t e = _open(1)) return e;
  return plat::reg_set_value(_hkey, n16.p, plat::REG_BINARY, data, size);
}

uint32_t registry_key_c::remove_value(const char* name) {
  ZKTR_ENTRY("registry_key_c::remove_value");
  owned_t<char16_t> n16(_make_unicode(name));
  if (!n16.p) return plat::ERROR_BAD_FORMAT;
  if (uint32_t e = _open(1)) return e;
  return plat::reg_delete_value(_hkey, n16.p);
}

// ---- enumeration ----------------------------------------------------------------------

const char* registry_key_c::first_subkey() {
  _subkey_index = 0;
  return _current_subkey_name();
}

const char* registry_key_c::next_subkey() {
  ++_subkey_index;
  return _current_subkey_name();
}

const char* registry_key_c::_current_subkey_name() {
  ZKTR_ENTRY("registry_key_c::_current_subkey_name");
  uint32_t len = 2048;
  if (plat::reg_enum_key(_hkey, _subkey_index, _subkey_buffer, &len) != 0 || len == 0) return nullptr;
  owned_t<char> u8(_make_utf8(_subkey_buffer));
  if (!u8.p) return nullptr;
  _subkey_name.truncate(0);
  _subkey_name << u8.p;
  return _subkey_name.c_str();
}

const char* registry_key_c::_first_value(uint32_t* type_code) {
  _value_index = 0;
  return _current_value(type_code);
}

const char* registry_key_c::_next_value(uint32_t* type_code) {
  ++_value_index;
  return _current_value(type_code);
}

const char* registry_key_c::_current_value(uint32_t* type_code) {
  ZKTR_ENTRY("registry_key_c::_current_value");
  if (_open(1) != 0) return nullptr;
  uint32_t longest = 0;
  if (plat::reg_query_info_key(_hkey, nullptr, nullptr, nullptr, &longest, nullptr) != 0) return nullptr;
  std::vector<char16_t> name(size_t(longest) + 1);
  uint32_t len = longest + 1, type = 0;
  if (plat::reg_enum_value(_hkey, _value_index, name.data(), &len, &type) != 0) return nullptr;
  owned_t<char> u8(_make_utf8(name.data()));
  if (!u8.p) return nullptr;
  _value_name.truncate(0);
  _value_name << u8.p;
  if (type_code) *type_code = _map_value_type(type);
  return _value_name.c_str();
}

// ---- key files ------------------------------------------------------------------------

uint32_t registry_key_c::store(const char* file) {
  ZKTR_ENTRY("registry_key_c::store");
  owned_t<char16_t> f16(_make_unicode(file));
  return plat::reg_save_key(_hkey, f16.p);
}

uint32_t registry_key_c::load(const char* file) {
  ZKTR_ENTRY("registry_key_c::load");
  owned_t<char16_t> f16(_make_unicode(file));
  return plat::reg_restore_key(_hkey, f16.p, plat::REG_FORCE_RESTORE);
}
