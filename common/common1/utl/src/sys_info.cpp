#include "utl/sys_info.h"

#include <strings.h>

#include <mutex>
#include <string>

#include "platform/accounts.h"
#include "platform/host_facts.h"
#include "platform/wintoken.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/multi_lang.h"
#include "utl/registry.h"
#include "utl/utl_n.h"

namespace {

// The registry answers first; a registry that does not hold these values
// leaves the answer to the host's version record.
bool read_current_version_number(bool major, uint32_t* value) {
  registry_key_c key("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 3);
  if (key.get_value(major ? "CurrentMajorVersionNumber" : "CurrentMinorVersionNumber", value) == 0) return true;
  return plat::current_version_number(major, value);
}

uint32_t winpe_top_key() { return sys_info_n::is_win64_os() ? 8 : 3; }

bool winpe_marker_key_exists() {
  return registry_key_c::does_exist("SYSTEM\\ControlSet001\\Control\\MiniNT", winpe_top_key()) == 0 ||
         plat::winpe_marker_present();
}

bool read_winpe_version_value(std::string* out) {
  registry_key_c key("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinPE", winpe_top_key());
  utl_stream_c version;
  if (key.get_value("Version", version) == 0) {
    *out = version.c_str();
    return true;
  }
  return plat::winpe_version(out);
}

}  // namespace

// --- sys_info_data_c ---------------------------------------------------------------

bool sys_info_data_c::copy(const sys_info_data_c& other) {
  *this = other;
  return true;
}

bool sys_info_data_c::is_equal(const sys_info_data_c& other) const {
  return _os_ver == other._os_ver && _flavor == other._flavor && _os_services == other._os_services &&
         _vmware == other._vmware && _virtual_pc == other._virtual_pc && _hyperv == other._hyperv &&
         _xen == other._xen && _kvm == other._kvm && _service_pack == other._service_pack &&
         _winpe_ver == other._winpe_ver;
}

const char* sys_info_data_c::os_code_text(int32_t code) {
  switch (code) {
    case 1: return "Windows";
    case 2: return "Windows NT";
    case 3: return "Windows 2000";
    case 4: return "Windows XP";
    case 5: return "Windows XP x64";
    case 6: return "Windows XP 64 Itanium";
    case 7: return "Windows 2003";
    case 8: return "Windows 2003 x64";
    case 9: return "Windows 2003 64 Itanium";
    case 12: return "Windows 2008";
    case 13: return "Windows 2008 x64";
    case 14: return "Windows 2008 64 Itanium";
    case 15: return "Windows 2008 x64 R2";
    case 16: return "Windows 2012";
    case 18: return "SunOS 5.9 sparc";
    case 19: return "SunOS 5.10 sparc";
    case 20: return "SunOS 5.10 i386";
    case 21: return "SunOS 5.11 sparc";
    case 22: return "SunOS 5.11 i386";
    case 23: return "Red Hat Enterprise Linux 4";
    case 24: return "Red Hat Enterprise Linux 5";
    case 25: return "Red Hat Enterprise Linux 6";
    case 26: return "Red Hat Enterprise Linux 7";
    case 27: return "CentOS Linux 4";
    case 28: return "CentOS Linux 5";
    case 29: return "CentOS Linux 6";
    case 30: return "CentOS Linux 7";
    case 31: return "SUSE LINUX Enterprise Server 9";
    case 32: return "SUSE Linux Enterprise Server 10";
    case 33: return "SUSE Linux Enterprise Server 11";
    case 34: return "SUSE Linux Enterprise Server 12";
    case 35: return "AIX5.2";
    case 36: return "AIX5.3";
    case 37: return "AIX6.1";
    case 38: return "AIX7.1";
    case 39: return "AIX7.2";
    case 1000: return "Windows 2012 R2";
    case 1001: return "Windows 2016";
    default: return "Undefined";
  }
}

bool sys_info_data_c::is_win64_code(int32_t code) {
  switch (code) {
    case 8: case 9: case 13: case 14: case 15: case 16: case 1000: case 1001:
      return true;
    default:
      return false;
  }
}

int32_t sys_info_data_c::os_ver_as_string(utl_stream_c& out) const {
  const char* text = os_code_text(_os_ver);
  out << text;
  if (std::string(text) == "Undefined") return os_undefined;
  if (_os_ver >= 18) return _os_ver;
  switch (_flavor) {
    case flavor_workstation: out << " Professional"; break;
    case flavor_server: out << " Server"; break;
    case flavor_enterprise: out << (_os_ver == os_2003 ? " Server Enterprise Edition" : " Advanced Server"); break;
    case flavor_datacenter: out << " Datacenter"; break;
    default: break;
  }
  if (_service_pack.is_not_empty()) out << ", " << _service_pack;
  return _os_ver;
}

// --- sys_info_c ------------------------------------------------------------------------

const char* sys_info_c::proc_arch_text(uint32_t code) {
  switch (code) {
    case 0: return "Intel";
    case 1: return "MIPS";
    case 2: return "Alpha";
    case 3: return "PPC";
    case 4: return "SHX";
    case 5: return "ARM";
    case 6: return "IA 64";
    case 7: return "Alpha 64";
    case 9: return "x64 (AMD or Intel)";
    case 0xFFFF: return "Unknown";
    default: return "Unexpected";
  }
}

bool sys_info_c::init_os_serv() {
  ZKTR_ENTRY("sys_info_c::init_os_serv");
  return _init_os_serv();
}

bool sys_info_c::_init_os_serv() {
  if (_os_services_init) return true;
  if (!_init_dc_flag()) return false;
  _init_cluster_flag();
  _init_services_flags();
  _os_services_init = true;
  return true;
}

bool sys_info_c::_init_dc_flag() {
  plat::os_version_record_s record;
  if (plat::get_version_ex(&record, true)) {
    if (record.product_type == plat::VER_NT_DOMAIN_CONTROLLER) _os_services |= os_serv_dc;
    return true;
  }
  return plat::get_version_ex(&record, false);
}

// The cluster service and the DNS server stand in the host's domain configuration.
bool sys_info_c::_init_cluster_flag() {
  plat::domain_config_s c;
  if (plat::get_domain_config(&c) && c.cluster_node) _os_services |= os_serv_cluster;
  return true;
}

bool sys_info_c::_init_services_flags() {
  plat::domain_config_s c;
  if (plat::get_domain_config(&c) && c.dns_server) _os_services |= os_serv_dns;
  return true;
}

namespace {
// Threads of a pool may ask for the version at once: one fills the record, the
// others wait for it instead of appending to its texts at the same time.
std::mutex& init_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

bool sys_info_c::init() {
  ZKTR_ENTRY("sys_info_c::init");
  std::lock_guard<std::mutex> lock(init_mutex());
  return _init();
}

bool sys_info_c::_init() {
  ZKTR_ENTRY("sys_info_c::_init");
  if (_os_ver != os_undefined) return true;
  const bool ok = _init_os_version();
  _init_log_data();
  return ok;
}

bool sys_info_c::_init_os_version() {
  ZKTR_ENTRY("sys_info_c::_init_os_version");
  plat::os_version_record_s record;
  bool extended = true;
  if (!plat::get_version_ex(&record, true)) {
    extended = false;
    if (!plat::get_version_ex(&record, false)) return false;
  }
  if (record.platform_id == plat::VER_PLATFORM_WIN32s || record.platform_id == plat::VER_PLATFORM_WIN32_WINDOWS) {
    _os_ver = os_windows;
  } else if (record.platform_id == plat::VER_PLATFORM_WIN32_NT) {
    const uint32_t major = record.major, minor = record.minor;
    if (major <= 4)
      _os_ver = os_nt;
    else if (major == 5 && minor == 0)
      _os_ver = os_2000;
    else if (major == 5 && minor == 1)
      _os_ver = os_xp;
    else if (major == 5 && minor == 2)
      _os_ver = os_2003;
    else if (major == 6 && minor == 0)
      _os_ver = os_2008;
    else if (major == 6 && minor == 1)
      _os_ver = os_2008_x64_r2;
    else if (major == 6 && minor == 2) {
      if (plat::verify_version_equal(6, 3)) {
        _os_ver = os_2012_r2;
      } else {
        uint32_t cur_major = 0, cur_minor = 0;
        if (!read_current_version_number(true, &cur_major) || !read_current_version_number(false, &cur_minor) ||
            cur_major < 10)
          _os_ver = os_2012;
        else
          _os_ver = os_2016;
      }
    }
  }
  if (_os_ver == os_xp || _os_ver == os_2003 || _os_ver == os_2008) {
    plat::system_info_s si;
    plat::get_system_info(&si);
    if (si.architecture <= 5) ZKTR_PRINT(TR_ERROR, "Received Native Processor Architecture %d", int(si.architecture));
    ZKTR_PRINT(TR_DEBUG, "Native Processor Architecture %d\n", int(si.architecture));
    const bool itanium = si.architecture == 6 || si.architecture == 10;
    if (_os_ver == os_xp)
      _os_ver = itanium ? os_xp_ia64 : os_xp_x64;
    else if (_os_ver == os_2003)
      _os_ver = itanium ? os_2003_ia64 : os_2003_x64;
    else
      _os_ver = itanium ? os_2008_ia64 : os_2008_x64;
  }
  if (!record.service_pack.empty()) {
    char buf[4096];
    if (!multi_lang_str_n::unicode_to_utf8_buffer(record.service_pack.c_str(), buf, sizeof buf)) {
      ZKTR_PRINT(TR_DEBUG, "Unable to convert unicode string to utf8\n");
      return false;
    }
    _service_pack << char(1) << buf;
  }
  if (extended) {
    if (record.suite_mask & plat::VER_SUITE_DATACENTER)
      _flavor = flavor_datacenter;
    else if (record.suite_mask & plat::VER_SUITE_ENTERPRISE)
      _flavor = flavor_enterprise;
    if (_flavor == flavor_undetermined)
      _flavor = record.product_type == plat::VER_NT_WORKSTATION ? flavor_workstation : flavor_server;
  }
  return true;
}

void sys_info_c::_init_log_data() {
  ZKTR_ENTRY("sys_info_c::_init_log_data");
  plat::system_info_s si;
  plat::get_system_info(&si);
  _processors = si.processors;
  _proc_arch = si.architecture;
  _proc_arch_str << char(1) << proc_arch_text(_proc_arch);
  _page_size = si.page_size;
  plat::memory_status_s m;
  if (!plat::global_memory_status(&m)) {
    ZKTR_PRINT(TR_DEBUG, "Using GlobalMemoryStatus, results may be skewed\n");
    plat::global_memory_status(&m);
  }
  _total_phys = m.total_phys;
  _avail_phys = m.avail_phys;
  _total_page = m.total_page_file;
  _avail_page = m.avail_page_file;
}

bool sys_info_c::is_uefi_boot() {
  ZKTR_ENTRY("sys_info_c::is_uefi_boot");
  const uint32_t n =
      plat::get_firmware_environment_variable(u"", u"{00000000-0000-0000-0000-000000000000}", nullptr, 0);
  return n == 0 && plat::last_error() == plat::ERROR_NOACCESS;
}

bool sys_info_c::detect_winpe() {
  ZKTR_ENTRY("sys_info_c::detect_winpe");
  if (!winpe_marker_key_exists()) return false;
  std::string version;
  if (!read_winpe_version_value(&version)) return false;
  _winpe_ver << char(1) << version.c_str();
  return true;
}

bool sys_info_c::init_vm_info() {
  _init_vm_info();
  return true;
}

void sys_info_c::_init_vm_info() {
  ZKTR_ENTRY("sys_info_c::_init_vm_info");
  if (_vm_info_init) return;
  _vmware = _is_manufacture_match(u"VMware, Inc.");
  if (!_vmware) {
    // Virtual PC and Hyper-V name the same maker: on either both hold.
    _virtual_pc = _is_manufacture_match(u"Microsoft Corporation");
    _hyperv = _is_manufacture_match(u"Microsoft Corporation");
    _xen = _is_manufacture_match(u"Xen");
    _kvm = _is_manufacture_match(u"Red Hat");
  }
  // Set even when nothing could be read: a failure is not retried.
  _vm_info_init = true;
}

bool sys_info_c::_is_manufacture_match(const char16_t* expected) {
  ZKTR_ENTRY("sys_info_c::_is_manufacture_match");
  std::string maker;
  if (!expected || !plat::system_manufacturer(&maker)) return false;
  const std::u16string wide = plat::utf8_to_utf16(maker);
  return utl_n::uni_stricmp(wide.c_str(), expected) == 0;
}

uint32_t sys_info_c::rest_time(bool winpe, const char* version, uint32_t ticks) {
  if (!winpe) return 0;
  uint32_t hours = 72;
  if (version && (strcasecmp(version, "1.0") == 0 || strcasecmp(version, "2.0") == 0)) hours = 24;
  return hours * 3600000u - ticks;
}

// --- sys_info_n --------------------------------------------------------------------------

namespace sys_info_n {
namespace {

// Created before main and never destroyed.
sys_info_c* const g_instance = new sys_info_c;

sys_info_c& ready() {
  bool undefined;
  {
    std::lock_guard<std::mutex> lock(init_mutex());
    undefined = g_instance->_os_ver == sys_info_data_c::os_undefined;
  }
  if (undefined) g_instance->init();
  return *g_instance;
}

}  // namespace

sys_info_c& instance() { return *g_instance; }
bool init_os_serv() { return g_instance->init_os_serv(); }
uint32_t os_serv() {
  if (!g_instance->_os_services_init) g_instance->init_os_serv();
  return g_instance->_os_services;
}
bool is_os_serv_initialized() { return g_instance->_os_services_init; }
bool is_dc() { return (os_serv() & sys_info_c::os_serv_dc) != 0; }

bool get_startup_user_account(utl_stream_c& out) {
  ZKTR_ENTRY("sys_info_n::get_startup_user_account");
  out.truncate(0);
  plat::token_t token = nullptr;
  if (!plat::open_process_token(plat::TOKEN_QUERY, &token)) return false;
  plat::sid_and_attributes_s user;
  const bool ok = plat::get_token_user(token, &user);
  plat::close_token(token);
  if (!ok) return false;
  std::u16string name, domain;
  plat::sid_name_use_t use;
  if (!plat::lookup_account_sid(user.sid, &name, &domain, &use)) return false;
  if (!domain.empty()) out << domain.c_str() << "\\";
  if (!name.empty()) out << name.c_str();
  return true;
}
bool init() { return g_instance->init(); }
int32_t os_ver() { return ready()._os_ver; }
int32_t os_ver_as_string(utl_stream_c& out) { return ready().os_ver_as_string(out); }
uint32_t os_ver_flavor() { return ready()._flavor; }
const char* serv_pack() { return ready()._service_pack.c_str(); }
bool is_64_os() {
  ready();
  return is_win64_os();
}
bool is_win64_os() { return sys_info_data_c::is_win64_code(g_instance->_os_ver); }
bool is_winpe() { return ready().detect_winpe(); }
const char* winpe_ver() { return is_winpe() ? g_instance->_winpe_ver.c_str() : ""; }
bool is_uefi_boot() {
  ready();
  return sys_info_c::is_uefi_boot();
}
uint32_t get_system_start_time() { return plat::tick_count(); }
uint32_t get_system_rest_time() {
  const bool pe = is_winpe();
  return sys_info_c::rest_time(pe, g_instance->_winpe_ver.c_str(), plat::tick_count());
}
uint32_t processors_num() { return ready()._processors; }
const char* proc_arch_str() { return ready()._proc_arch_str.c_str(); }
uint32_t proc_arch() { return ready()._proc_arch; }
uint32_t page_size() { return ready()._page_size; }
uint64_t total_phys() { return ready()._total_phys; }
uint64_t avail_phys() { return ready()._avail_phys; }
uint64_t total_page() { return ready()._total_page; }
uint64_t avail_page() { return ready()._avail_page; }
bool is_vm_info_initialized() { return is_winpe() || g_instance->_vm_info_init; }
bool init_vm_info() { return g_instance->init_vm_info(); }
namespace {
sys_info_c& vm_ready() {
  if (!is_vm_info_initialized()) g_instance->init_vm_info();
  return *g_instance;
}
}  // namespace
bool is_vm() { return vm_ready()._vmware; }
bool is_virtual_pc() { return vm_ready()._virtual_pc; }
bool is_hyperv() { return vm_ready()._hyperv; }
bool is_xen() { return vm_ready()._xen; }
bool is_kvm() { return vm_ready()._kvm; }
void set_os_ver(int32_t code) { g_instance->_os_ver = code; }

}  // namespace sys_info_n
