#include "system_wrappers/file_version.h"

#include <cstdio>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/version_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace win32 {
namespace {

constexpr size_t query_units = 64;

}  // namespace

bool file_version::load_verinfo() {
  if (_loaded) return !_block.empty();
  _loaded = true;
  if (!_path) return false;
  const std::string path = wstring_to_utf8(_path);
  const uint32_t size = plat::get_file_version_info_size(path);
  if (size == 0) return false;
  _block.assign(size, 0);
  if (!plat::get_file_version_info(path, size, _block.data())) {
    _block.clear();
    ZKTR_ENTRY("file_version::load_verinfo");
    ZKTR_PRINT(TR_ERROR, "Can't get the version info of the file %s", path.c_str());
    return false;
  }
  return true;
}

std::vector<uint32_t> file_version::translations() {
  std::vector<uint32_t> out;
  const void* value = nullptr;
  uint32_t length = 0;
  if (!load_verinfo() ||
      !plat::ver_query_value(_block.data(), uint32_t(_block.size()), u"\\VarFileInfo\\Translation", &value, &length))
    return out;
  const auto* p = static_cast<const unsigned char*>(value);
  for (uint32_t i = 0; i + 4 <= length; i += 4) out.push_back(le_n::get32(p + i));
  return out;
}

std::u16string file_version::query_string(const std::u16string& name, uint32_t translation) {
  if (!load_verinfo()) return {};
  char table[16];
  std::snprintf(table, sizeof table, "%04x%04x", translation & 0xFFFF, translation >> 16);
  const std::u16string path = u"\\StringFileInfo\\" + utf8_to_wstring(table) + u"\\" + name;
  // The system's query path fits 64 units with its terminator.
  if (path.size() >= query_units) return {};
  const void* value = nullptr;
  uint32_t length = 0;
  if (!plat::ver_query_value(_block.data(), uint32_t(_block.size()), path, &value, &length)) return {};
  std::u16string text(length, u'\0');
  std::memcpy(text.data(), value, size_t(length) * 2);
  if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return text;
}

std::u16string file_version::_fixed(uint32_t offset) {
  const void* value = nullptr;
  uint32_t length = 0;
  // VS_FIXEDFILEINFO: signature, structure version, file MS/LS, product MS/LS, ...
  if (!load_verinfo() || !plat::ver_query_value(_block.data(), uint32_t(_block.size()), u"\\", &value, &length) ||
      length < offset + 8)
    return {};
  const auto* p = static_cast<const unsigned char*>(value) + offset;
  const uint32_t ms = le_n::get32(p), ls = le_n::get32(p + 4);
  char text[64];
  std::snprintf(text, sizeof text, "%d.%u.%d.%d\n", int(ms >> 16), unsigned(ms & 0xFFFF), int(ls >> 16),
                int(ls & 0xFFFF));
  return utf8_to_wstring(text);
}

}  // namespace win32
