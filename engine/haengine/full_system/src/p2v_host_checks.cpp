// What the host HA information says of this host for a full-system
// scenario: whether a machine is the switch-over machine, whether .NET 3.5 or
// later is installed, and whether the update the newest platforms need is.
#include <string>
#include <vector>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/wmi.h"
#include "tlog/zktr.h"
#include "utl/sys_info.h"

namespace {

constexpr const char16_t* null_identity = u"{00000000-0000-0000-0000-000000000000}";
constexpr uint32_t version_first_read_bytes = 1024, version_most_bytes = 64 * 1024;

// The decimal number at the start of a text; 0 without digits.
uint32_t leading_number(const std::u16string& s) {
  uint32_t n = 0;
  for (size_t i = 0; i < s.size() && s[i] >= u'0' && s[i] <= u'9' && n < 100000; ++i) n = n * 10 + (s[i] - u'0');
  return n;
}

// The key's "Version" text when it is a string value.
bool version_text(const win32::registry::key& k, std::u16string& out) {
  uint32_t type = 0, size = version_first_read_bytes;
  std::vector<uint8_t> b(size);
  if (!k.get_value(u"Version", &type, b.data(), &size)) {
    if (size <= version_first_read_bytes || size > version_most_bytes) return false;
    b.assign(size, 0);
    if (!k.get_value(u"Version", &type, b.data(), &size)) return false;
  }
  if (type != plat::REG_SZ) return false;
  b.resize(std::min<size_t>(size, b.size()));
  out = win32::registry::value_text(b);
  return true;
}

// Every installed update.
class hotfix_query_c : public win32::wmi::server_proxy {
 public:
  explicit hotfix_query_c(win32::wmi::server_connection c) : server_proxy(std::move(c)) {}
  _bstr_t class_name() const override { return _bstr_t(u"Win32_QuickFixEngineering"); }
};

}  // namespace

bool p2v_controller::dotnet_version_is_35_or_above(const std::u16string& version) {
  std::vector<std::u16string> pieces;
  for (size_t start = 0; start <= version.size();) {
    size_t end = version.find(u'.', start);
    if (end == std::u16string::npos) end = version.size();
    if (end > start) pieces.push_back(version.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() < 2) return false;
  const uint32_t major = leading_number(pieces[0]), minor = leading_number(pieces[1]);
  return major > 3 || (major == 3 && minor >= 5);
}

bool p2v_controller::_is_switchover_vm_identity(const std::u16string& id) const {
  const std::u16string& own = _disks_info._vm_record.instance_id;
  return !id.empty() && !own.empty() && own != null_identity && own == id;
}

bool p2v_controller::_is_dotnet35_or_above_installed() {
  ZKTR_ENTRY("p2v_controller::_is_dotnet35_or_above_installed");
  const win32::registry::key ndp(u"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP", plat::HKEY_LOCAL_MACHINE,
                                 plat::KEY_READ);
  if (ndp.status() != 0) return false;
  std::vector<std::u16string> versions;
  for (win32::registry::key::sub_key_enumerator e(ndp.handle()); !e.end(); e.next()) versions.push_back(e.name());
  const auto passes = [&](const win32::registry::key& k) {
    std::u16string text;
    if (!version_text(k, text)) return false;
    ZKTR_PRINT(TR_DEBUG, "Get installed .Net version %s.\n", p2v::narrow(text).c_str());
    return dotnet_version_is_35_or_above(text);
  };
  for (const std::u16string& name : versions) {
    if (name.empty() || name[0] != u'v') continue;
    const win32::registry::key version = ndp.open_sub_key(name, plat::KEY_READ);
    if (version.status() != 0) continue;
    std::u16string text;
    if (version_text(version, text)) {
      ZKTR_PRINT(TR_DEBUG, "Get installed .Net version %s.\n", p2v::narrow(text).c_str());
      if (dotnet_version_is_35_or_above(text)) return true;
      continue;
    }
    std::vector<std::u16string> profiles;
    for (win32::registry::key::sub_key_enumerator e(version.handle()); !e.end(); e.next())
      profiles.push_back(e.name());
    for (const std::u16string& p : profiles) {
      const win32::registry::key profile = version.open_sub_key(p, plat::KEY_READ);
      if (profile.status() == 0 && passes(profile)) return true;
    }
  }
  return false;
}

bool p2v_controller::_is_windows_update_installed() {
  ZKTR_ENTRY("p2v_controller::_is_windows_update_installed");
  const int32_t os = sys_info_n::os_ver();
  if (os >= 1001 && os <= 1099) return true;
  if (os != 15 && os != 16 && os != 1000) return false;
  namespace wmi = win32::wmi;
  hotfix_query_c q(wmi::connect_local(u"\\root\\cimv2"));
  q.execute();
  for (wmi::obj_handle h = q.next(); !h.empty(); h = q.next()) {
    wmi::VARIANT v;
    if (!h.get(u"HotFixID", v) || v.vt != wmi::VT_BSTR) continue;
    if (p2v::lower(v.bstrVal) == u"kb3071740") {
      ZKTR_PRINT(TR_DEBUG, "HotFix %s is installed on server.\n", p2v::narrow(v.bstrVal).c_str());
      return true;
    }
  }
  return false;
}
