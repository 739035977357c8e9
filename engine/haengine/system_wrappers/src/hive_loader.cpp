#include "system_wrappers/hive_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/byte_order.h"
#include "platform/last_error.h"
#include "platform/thread_id.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace win32 {
namespace {

constexpr int unload_tries = 20;
constexpr uint32_t unload_pause_ms = 1000;
constexpr size_t header_size = 512;

bool ieq_ascii(const std::u16string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    const char16_t x = a[i] >= u'a' && a[i] <= u'z' ? char16_t(a[i] - 32) : a[i];
    if (x != char16_t(b[i])) return false;
  }
  return i == a.size() && !b[i];
}

// RegUnLoadKeyW until it works, 20 tries 1 s apart; the last error or 0.
uint32_t unload_with_retries(plat::hkey_t root, const std::u16string& name) {
  plat::reg_flush_key(root);
  uint32_t e = 0;
  for (int i = 0; i < unload_tries; ++i) {
    if (i) plat::sleep_ms(unload_pause_ms);
    e = plat::reg_unload_key(root, name.c_str());
    // A key that is not loaded stays so: only a hive still in use is tried again.
    if (e == 0 || e == plat::ERROR_FILE_NOT_FOUND) break;
  }
  return e;
}

}  // namespace

hive_loader::hive_loader(const std::u16string& key_name, const std::optional<std::u16string>& hive_file)
    : _key_name(key_name) {
  if (!hive_file) return;
  _hive_file = *hive_file;
  _load_hive();
  if (is_bad_db() && _recover_hive_file_from_regback()) _load_hive();
}

hive_loader::~hive_loader() { unload_with_retries(_root, _key_name); }

bool hive_loader::is_bad_db() const { return _status == int32_t(plat::ERROR_BADDB); }

void hive_loader::_load_hive() {
  ZKTR_ENTRY("hive_loader::_load_hive");
  uint32_t e = plat::reg_load_key(_root, _key_name.c_str(), _hive_file.c_str());
  if (e == 0) {
    _status = 0;
    return;
  }
  ZKTR_PRINT(TR_ERROR, "Unable to load the key %s. Error Code 0X%08X.", wstring_to_utf8(_key_name).c_str(), e);
  _status = int32_t(e);
  const os_version_t v = get_os_version();
  if (v < windows_2012 || v > windows_2016 || e != plat::ERROR_BADDB || !try_fix_hive_checksum(_hive_file)) return;
  e = plat::reg_load_key(_root, _key_name.c_str(), _hive_file.c_str());
  _status = int32_t(e);
  if (e)
    ZKTR_PRINT(TR_ERROR, "Unable to reload the key %s. Error Code 0X%08X.", wstring_to_utf8(_key_name).c_str(), e);
}

bool hive_loader::_recover_hive_file_from_regback() {
  ZKTR_ENTRY("hive_loader::_recover_hive_file_from_regback");
  std::u16string path = _hive_file;
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  const size_t cut = path.find_last_of(u'\\');
  const std::u16string dir = cut == std::u16string::npos ? u"" : path.substr(0, cut + 1);
  const std::u16string name = cut == std::u16string::npos ? path : path.substr(cut + 1);
  if (!ieq_ascii(name, "SYSTEM") && !ieq_ascii(name, "SOFTWARE")) return false;
  ZKTR_PRINT(TR_DEBUG, "Try copy %s from regback folder.", wstring_to_utf8(name).c_str());
  const std::u16string backup = dir + u"RegBack\\" + name;
  if (!file_system::path_exists(backup)) {
    ZKTR_PRINT(TR_ERROR, "The file %s under regback does not exist", wstring_to_utf8(backup).c_str());
    return false;
  }
  const std::u16string saved = _hive_file + u".original";
  if (file_system::path_exists(saved)) file_system::delete_file(saved);
  if (!file_system::move_file(_hive_file, saved))
    ZKTR_PRINT(TR_ERROR, "Failed to move file from %s to %s. Error Code 0X%08X.", wstring_to_utf8(_hive_file).c_str(),
               wstring_to_utf8(saved).c_str(), plat::last_error());
  if (file_system::copy_file(backup, _hive_file)) {
    ZKTR_PRINT(TR_DEBUG, "Copy file from %s to %s.", wstring_to_utf8(backup).c_str(),
               wstring_to_utf8(_hive_file).c_str());
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Failed to copy file from %s to %s. Error Code 0X%08X.", wstring_to_utf8(backup).c_str(),
             wstring_to_utf8(_hive_file).c_str(), plat::last_error());
  return false;
}

bool hive_loader::try_fix_hive_checksum(const std::u16string& hive_file) {
  ZKTR_ENTRY("hive_loader::try_fix_hive_checksum");
  const std::string shown = wstring_to_utf8(hive_file);
  std::string host;
  const int fd = plat::map_engine_path(shown, &host, false) ? ::open(host.c_str(), O_RDWR | O_CLOEXEC) : -1;
  if (fd < 0) {
    if (!host.empty()) plat::set_last_error_from_errno();
    ZKTR_PRINT(TR_ERROR, "Unable to open hive file %s. Error Code %d.", shown.c_str(), int(plat::last_error()));
    return false;
  }
  unsigned char h[header_size] = {};
  const ssize_t got = ::pread(fd, h, sizeof h, 0);
  bool fixed = false;
  if (got < 0) {
    plat::set_last_error_from_errno();
    ZKTR_PRINT(TR_ERROR, "Unable to read hive file %s. Error Code %d.", shown.c_str(), int(plat::last_error()));
  } else if (size_t(got) < sizeof h || std::string_view(reinterpret_cast<const char*>(h), 4) != "regf") {
    // Not a hive: a header written here would extend or spoil the file.
    ZKTR_PRINT(TR_ERROR, "Unable to read hive file %s. Error Code %d.", shown.c_str(), int(plat::ERROR_BADDB));
  } else if (le_n::get32(h + 4) == le_n::get32(h + 8)) {
    ZKTR_PRINT(TR_ERROR, "The check sum of hive file %s is ok.", shown.c_str());
  } else {
    le_n::put32(h + 8, le_n::get32(h + 4));
    uint32_t sum = 0;
    for (size_t i = 0; i < 508; i += 4) sum ^= le_n::get32(h + i);
    le_n::put32(h + 508, sum);
    if (::pwrite(fd, h, sizeof h, 0) == ssize_t(sizeof h) && ::fsync(fd) == 0) {
      ZKTR_PRINT(TR_ERROR, "Succeed to fix the check sum of hive file %s.", shown.c_str());
      fixed = true;
    } else {
      plat::set_last_error_from_errno();
      ZKTR_PRINT(TR_ERROR, "Unable to write to the hive file %s. Error Code %d.", shown.c_str(),
                 int(plat::last_error()));
    }
  }
  ::close(fd);
  return fixed;
}

bool hive_loader::load_key(const std::u16string& hive_file, const std::u16string& key_name) {
  const uint32_t e = plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, key_name.c_str(), hive_file.c_str());
  if (e == 0) return true;
  ZKTR_ENTRY("hive_loader::load_key");
  ZKTR_PRINT(TR_ERROR, "Unable to load the key %s. Error Code %d.", wstring_to_utf8(key_name).c_str(), int(e));
  return false;
}

bool hive_loader::unload_key(const std::u16string& key_name) {
  const uint32_t e = unload_with_retries(plat::HKEY_LOCAL_MACHINE, key_name);
  if (e == 0) return true;
  ZKTR_ENTRY("hive_loader::unload_key");
  ZKTR_PRINT(TR_ERROR, "Unable to unload the key %s. Error Code %d.", wstring_to_utf8(key_name).c_str(), int(e));
  return false;
}

}  // namespace win32
