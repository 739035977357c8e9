#include "hyperv_mng/hyperv_mng_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "authentication/access_token.h"
#include "platform/clock.h"
#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "system_wrappers/dm_loader.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/multi_lang.h"
#include "utl/program_dirs.h"
#include "utl/stream.h"
#include "utl/xml_document.h"

namespace {

// Owner, group, DACL, SACL and label, with their protection flags.
constexpr uint32_t link_security_info = 0xF000001F;

bool same_any_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); };
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

bool program_data_folder(utl_stream_c& folder, const char* below) {
  ZKTR_ENTRY("hyperv_mng_util_c::program_data_folder");
  utl_stream_c data;
  if (!*utl_n::get_env_value("ProgramData", data)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get ProgramData environment variable Error rc = %ld\n", long(plat::last_error()));
    return false;
  }
  folder << data.c_str() << below;
  return true;
}

// The whole file of an engine path, up to the bound; false when it cannot
// be opened (errno) or read.
bool read_config(const std::string& path, std::vector<uint8_t>& out, bool& opened) {
  opened = false;
  std::string host;
  if (!plat::map_engine_path(path, &host, false)) return false;
  plat::unique_fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    plat::set_last_error_from_errno();
    return false;
  }
  opened = true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > hyperv_mng_util_c::max_config_bytes)
    return false;
  out.assign(size_t(st.st_size) + 2, 0);
  size_t got = 0;
  while (got < size_t(st.st_size)) {
    const ssize_t n = ::read(fd.get(), out.data() + got, size_t(st.st_size) - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  out.resize(got + 2);
  return got > 0;
}

// Backup, security and restore, enabled in the process token for the
// descriptors a link or a disk keeps.
bool enable_security_privileges() {
  ZKTR_ENTRY("hyperv_mng_util_c::enable_security_privileges");
  if (!current_process_access_token_n::open_token()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get current process rc = %ld\n", long(plat::last_error()));
    return false;
  }
  bool enabled = true;
  for (process_privilege_t p : {backup_privilege, security_privilege, restore_privilege}) {
    if (current_process_access_token_n::set_privilege(p, true) != privilege_enabled) {
      enabled = false;
      break;
    }
  }
  current_process_access_token_n::close_token();
  if (!enabled)
    ZKTR_PRINT(TR_ERROR, "Unable to set privileges for the current process rc = %ld\n", long(plat::last_error()));
  return enabled;
}

}  // namespace

bool hyperv_mng_util_c::_copy_file_ACL(const std::string& path, std::vector<uint8_t>& out) {
  ZKTR_ENTRY("hyperv_mng_util_c::_copy_file_ACL");
  out.clear();
  if (!enable_security_privileges()) return false;
  if (!plat::get_file_security(path, link_security_info, &out)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get security info of [%s]. rc = %ld\n", path.c_str(), long(plat::last_error()));
    out.clear();
    return false;
  }
  return true;
}

bool hyperv_mng_util_c::_update_file_ACL(const std::string& path, const std::vector<uint8_t>& sd) {
  ZKTR_ENTRY("hyperv_mng_util_c::_update_file_ACL");
  if (sd.empty() || !enable_security_privileges()) return false;
  if (!plat::set_file_security(path, link_security_info, sd.data(), sd.size())) {
    ZKTR_PRINT(TR_ERROR, "Failed to apply security descriptor to [%s]. rc = %ld\n", path.c_str(),
               long(plat::last_error()));
    return false;
  }
  return true;
}

int32_t hyperv_mng_util_c::_initWMI(hyperv_server& out) const {
  ZKTR_ENTRY("hyperv_mng_util_c::_initWMI");
  out = win32::wmi::connect_local(hyperv::namespace_of(os_version));
  if (out.status == 0 && out.services) return 0;
  const int32_t rc = out.status < 0 ? out.status : int32_t(0x80004005);  // E_FAIL for a missing locator
  ZKTR_PRINT(TR_ERROR, "ConnectServer Error rc = 0x%x\n", unsigned(rc));
  _uninitWMI(out);
  return rc;
}

int32_t hyperv_mng_util_c::convertToWidechar(const char* text, char16_t*& out) {
  ZKTR_ENTRY("hyperv_mng_util_c::convertToWidechar");
  out = nullptr;
  if (!text) return 0;
  const std::u16string wide = utf8_to_wstring(text);
  if (*text && wide.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to convert input string  to Unicode\n");
    return 0;
  }
  const int32_t units = int32_t(wide.size()) + 1;
  out = new char16_t[size_t(units) + 1]();
  std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
  return units;
}

bool hyperv_mng_util_c::get_hyperv_vm_folder(utl_stream_c& folder) {
  return program_data_folder(folder, "\\Microsoft\\Windows\\Hyper-V\\Virtual Machines");
}

bool hyperv_mng_util_c::get_hyperv_snapshot_folder(utl_stream_c& folder) {
  return program_data_folder(folder, "\\Microsoft\\Windows\\Hyper-V\\Snapshots");
}

bool hyperv_mng_util_c::create_VM_link(const char* target, const char* link) {
  ZKTR_ENTRY("hyperv_mng_util_c::create_VM_link");
  if (!target || !link) return false;
  if (same_any_case(target, link)) return true;
  if (!enable_security_privileges()) return false;
  dm_loader kernel;
  const create_symbolic_link_w_t make = kernel.failed() ? nullptr : kernel.get_create_symbolic_link();
  if (!make) {
    ZKTR_PRINT(TR_ERROR, "Unable to get proc addr for CreateSymbolicLinkA rc = %ld\n", long(plat::last_error()));
    return false;
  }
  const std::u16string wide_link = utf8_to_wstring(link), wide_target = utf8_to_wstring(target);
  if (!make(wide_link.c_str(), wide_target.c_str(), 0)) {
    const uint32_t e = plat::last_error();
    if (e != plat::ERROR_ALREADY_EXISTS) {
      ZKTR_PRINT(TR_ERROR, "Failed to create symbolic link to file [%s], Error = %ld\n", target, long(e));
      return false;
    }
    if (!win32::file_system::delete_file(wide_link)) {
      ZKTR_PRINT(TR_ERROR, "Failed to delete existing link [%s], Error = %ld\n", link, long(plat::last_error()));
      return false;
    }
    if (!make(wide_link.c_str(), wide_target.c_str(), 0)) {
      ZKTR_PRINT(TR_ERROR, "Retry create symbolic link to file [%s] failed, Error = %ld\n", target,
                 long(plat::last_error()));
      return false;
    }
  }
  std::vector<uint8_t> sd;
  if (!plat::get_file_security(target, link_security_info, &sd)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get security info of [%s]. rc = %ld\n", target, long(plat::last_error()));
    return false;
  }
  if (!plat::set_file_security(link, link_security_info, sd.data(), sd.size())) {
    ZKTR_PRINT(TR_ERROR, "Failed to apply security descriptor to [%s]. rc = %ld\n", link, long(plat::last_error()));
    return false;
  }
  return true;
}

char* hyperv_mng_util_c::load_VM_config_in_utf8(const char* path) {
  ZKTR_ENTRY("hyperv_mng_util_c::load_VM_config_in_utf8");
  if (!path) return nullptr;
  std::vector<uint8_t> bytes;
  bool opened = false;
  for (int32_t attempt = 0;; ++attempt) {
    const bool read = read_config(path, bytes, opened);
    if (opened) {
      if (read) break;
      ZKTR_PRINT(TR_ERROR, "Unable to read [%s] rc = %ld\n", path, long(plat::last_error()));
      return nullptr;
    }
    ZKTR_PRINT(TR_DEBUG, "Unable to open file [%s] rc = %ld\n", path, long(plat::last_error()));
    plat::sleep_for_ms(open_pause_ms);
    if (attempt + 1 == open_tries) {
      ZKTR_PRINT(TR_ERROR, "Failed to open XML [%s]. rc = %ld\n", path, long(plat::last_error()));
      return nullptr;
    }
  }
  // UTF-16LE up to its first NUL (the two bytes past the end make one).
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = char16_t(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  const std::string utf8 = wstring_to_utf8(text);
  if (utf8.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to convert XML string  to UTF8\n");
    return nullptr;
  }
  char* out = new char[utf8.size() + 1]();
  std::memcpy(out, utf8.data(), utf8.size());
  return out;
}

bool hyperv_mng_util_c::is_VM_connected(const char* path, utl_stream_c& mac) {
  ZKTR_ENTRY("hyperv_mng_util_c::is_VM_connected");
  std::unique_ptr<char[]> text(load_VM_config_in_utf8(path));
  if (!text) return false;
  xml_document_c doc;
  if (!doc.load_from_str(text.get(), true, false)) return false;
  const xml_node_c* connected = doc.get_by_tag_name("IsConnected");
  const bool yes = connected && same_any_case(connected->text().c_str(), "True");
  if (const xml_node_c* address = doc.get_by_tag_name("MacAddress")) mac << address->text().c_str();
  return yes;
}

bool hyperv_mng_util_c::get_VM_object(const char* vm_guid) const {
  ZKTR_ENTRY("hyperv_mng_util_c::get_VM_object");
  if (!vm_guid || !*vm_guid) {
    ZKTR_PRINT(TR_ERROR, "Input parameter VM GUID is NULL or empty string\n");
    return false;
  }
  hyperv_server c;
  if (_initWMI(c) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to initialize WMI Connection\n");
    return false;
  }
  // The query class writes the Name as a WQL literal, quotes and
  // backslashes escaped.
  hyperv::wmi::computer_system q(c);
  q.where_equal(u"Name", utf8_to_wstring(vm_guid));
  q.execute();
  const bool found = !q.next().empty();
  if (!found) ZKTR_PRINT(TR_ERROR, "End of query %s\n", wstring_to_utf8(q.query_text()).c_str());
  _uninitWMI(c);
  return found;
}
