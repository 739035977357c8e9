#include "system_wrappers/os_info.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/accounts.h"
#include "platform/host_facts.h"
#include "platform/registry.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/file_version.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wmi.h"

namespace win32 {
namespace {

constexpr const char16_t* current_version_key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char16_t* virtualization_key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization";

// Only what Windows 10 and later write; 0 when neither the registry nor the
// host's record holds it.
uint32_t current_major_version_number() {
  const registry::key k(current_version_key, plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
  uint32_t value = 0, type = 0, size = sizeof value;
  if (k.status() == 0 && plat::reg_query_value(k.handle(), u"CurrentMajorVersionNumber", &type, &value, &size) == 0)
    return value;
  if (!plat::current_version_number(true, &value)) return 0;
  return value;
}

class named_query : public wmi::server_proxy {
 public:
  named_query(wmi::server_connection c, const char16_t* cls) : server_proxy(std::move(c)), _class(cls) {}
  _bstr_t class_name() const override { return _bstr_t(_class); }

 private:
  const char16_t* _class;
};

// One count per instance: the value, or 1 when the instance holds none.
uint16_t instance_sum(const char16_t* cls, const char16_t* property) {
  named_query q(wmi::connect_local(u"\\root\\cimv2"), cls);
  q.execute();
  uint16_t sum = 0;
  for (wmi::obj_handle h = q.next(); !h.empty(); h = q.next()) {
    wmi::VARIANT v;
    const bool has = h.get(property, v) && v.vt != wmi::VT_NULL && v.vt != wmi::VT_EMPTY;
    sum = uint16_t(sum + (has ? uint16_t(v.llVal) : 1));
  }
  return sum;
}

}  // namespace

os_version_t get_os_version() {
  plat::os_version_record_s r;
  if (!plat::get_version_ex(&r, true)) return windows_unknown;
  const bool workstation = r.product_type == plat::VER_NT_WORKSTATION;
  if (r.major == 5) {
    if (r.minor == 0) return windows_2000;
    if (r.minor == 1) return windows_xp;
    if (r.minor == 2) return plat::server_r2() ? windows_2003_r2 : windows_2003;
    return windows_unknown;
  }
  if (r.major != 6) return windows_unknown;
  switch (r.minor) {
    case 0: return workstation ? windows_vista : windows_2008;
    case 1: return workstation ? windows_7 : windows_2008_r2;
    case 2:
      // Later versions report 6.2 to a program that does not name them.
      if (plat::verify_version_equal(6, 3)) return workstation ? windows_8_1 : windows_2012_r2;
      if (current_major_version_number() >= 10) return workstation ? windows_10 : windows_2016;
      return workstation ? windows_8 : windows_2012;
    default: return windows_unknown;
  }
}

const char16_t* os_version_name(os_version_t v) {
  static const char16_t* const names[] = {
      u"Windows 2000",  u"Windows XP", u"Windows 2003",   u"Windows 2003 R2", u"Windows Vista",
      u"Windows 2008",  u"Windows 2008 R2", u"Windows 7", u"Windows 2012",    u"Windows 8",
      u"Windows 8.1",   u"Windows 2012 R2", u"Windows 10", u"Windows 2016",
  };
  return uint32_t(v) < sizeof names / sizeof names[0] ? names[v] : u"<unknown OS>";
}

bool is_os_2012_r2_or_later(os_version_t v) {
  return v == windows_2012_r2 || v == windows_10 || v == windows_2016;
}

bool is_server_core() {
  named_query q(wmi::connect_local(u"\\root\\cimv2"), u"Win32_OperatingSystem");
  q.execute();
  const wmi::obj_handle h = q.next();
  wmi::VARIANT v;
  if (h.empty() || !h.get(u"OperatingSystemSKU", v) || v.vt == wmi::VT_NULL || v.vt == wmi::VT_EMPTY) return false;
  return v.llVal == 12 || v.llVal == 13 || v.llVal == 14;
}

std::u16string get_computer_name_ex(uint32_t format) {
  std::string name;
  if (!plat::get_computer_name_ex(plat::computer_name_format_t(format), &name)) return {};
  return utf8_to_wstring(name);
}

std::u16string get_windows_directory() {
  const std::string root = plat::system_root();
  // The system's buffer holds 260 characters with the terminator.
  if (root.empty() || root.size() >= 260) return {};
  return file_system::make_normalized_path(utf8_to_wstring(root));
}

bool is_x86_os() {
  // This process is never a 32-bit one on a 64-bit system: the architecture decides.
  plat::system_info_s si;
  plat::get_system_info(&si);
  return si.architecture == plat::PROCESSOR_ARCHITECTURE_INTEL;
}

bool cpu_supports_x64() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d) || a == 0) return false;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a == 0) return false;
  if (!__get_cpuid(0x80000001u, &a, &b, &c, &d)) return false;
  return (d >> 29) & 1;
#else
  return false;
#endif
}

uint16_t processor_core_count() { return instance_sum(u"Win32_Processor", u"NumberOfCores"); }
uint16_t logical_processor_count() { return instance_sum(u"Win32_Processor", u"NumberOfLogicalProcessors"); }

bool is_hyperv_role_installed() {
  if (!registry::key(plat::HKEY_LOCAL_MACHINE, plat::KEY_QUERY_VALUE).is_exist(virtualization_key)) return false;
  named_query q(wmi::connect_local(u"\\root\\cimv2"), u"Win32_Service");
  q.where_equal(u"Name", u"vmms");
  q.execute();
  return !q.next().empty();
}

std::u16string hyperv_version() {
  if (!is_hyperv_role_installed()) return {};
  // The directory already ends in its backslash.
  const std::u16string path = get_windows_directory() + u"System32\\vmms.exe";
  file_system::find_data_s found;
  if (!file_system::path_exists(path, &found) || (found.attributes & file_system::FILE_ATTRIBUTE_DIRECTORY)) return {};
  file_version v(path.c_str());
  const auto translations = v.translations();
  return translations.empty() ? std::u16string() : v.product_version(translations.front());
}

}  // namespace win32
