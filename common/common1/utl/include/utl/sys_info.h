// The facts of the local host the system branches on: the Windows version as a
// numeric code with flavour and service pack, Windows PE, UEFI boot, the
// processors, the page size and the memory figures. Read once and kept.
//
//   utl_stream_c s;
//   sys_info_n::os_ver_as_string(s);   // "Windows 2008 x64 R2 Server, Service Pack 1"
#pragma once
#include <cstdint>

#include "utl/stream.h"

// The copyable and comparable part that travels to management clients.
class sys_info_data_c {
 public:
  // OS version codes.
  enum : int32_t {
    os_windows = 1,
    os_nt = 2,
    os_2000 = 3,
    os_xp = 4,
    os_xp_x64 = 5,
    os_xp_ia64 = 6,
    os_2003 = 7,
    os_2003_x64 = 8,
    os_2003_ia64 = 9,
    os_2008 = 12,
    os_2008_x64 = 13,
    os_2008_ia64 = 14,
    os_2008_x64_r2 = 15,
    os_2012 = 16,
    os_undefined = 40,
    os_2012_r2 = 1000,
    os_2016 = 1001,
  };
  // Flavours.
  enum : uint32_t {
    flavor_undetermined = 1,
    flavor_workstation = 2,
    flavor_server = 3,
    flavor_enterprise = 4,
    flavor_datacenter = 5,
  };

  sys_info_data_c() = default;
  virtual ~sys_info_data_c() = default;
  sys_info_data_c(const sys_info_data_c&) = default;
  sys_info_data_c& operator=(const sys_info_data_c&) = default;

  // Copies every field; true.
  bool copy(const sys_info_data_c& other);
  // Equal in everything but the two "initialised" flags.
  bool is_equal(const sys_info_data_c& other) const;
  // Appends the description; returns the code (40 after "Undefined").
  int32_t os_ver_as_string(utl_stream_c& out) const;

  int32_t os_ver_code() const { return _os_ver; }
  uint32_t os_flavor() const { return _flavor; }
  uint32_t os_services() const { return _os_services; }
  const char* service_pack() const { return _service_pack.c_str(); }
  bool is_vmware() const { return _vmware; }
  bool is_virtual_pc() const { return _virtual_pc; }
  bool is_hyperv() const { return _hyperv; }
  bool is_xen() const { return _xen; }
  bool is_kvm() const { return _kvm; }
  bool vm_info_initialized() const { return _vm_info_init; }
  bool os_services_initialized() const { return _os_services_init; }
  const char* winpe_version() const { return _winpe_ver.c_str(); }

  // The text of a code alone ("Undefined" for codes without one).
  static const char* os_code_text(int32_t code);
  // True for the 64-bit Windows codes.
  static bool is_win64_code(int32_t code);

  // The fields, in their order; the virtual-machine and OS-service facts are
  // filled by their own queries.
  int32_t _os_ver = os_undefined;
  uint32_t _flavor = flavor_undetermined;
  uint32_t _os_services = 0;
  utl_stream_c _service_pack;
  bool _vmware = false;
  bool _virtual_pc = false;
  bool _hyperv = false;
  bool _xen = false;
  bool _kvm = false;
  bool _vm_info_init = false;
  bool _os_services_init = false;
  utl_stream_c _winpe_ver;
};

class sys_info_c : public sys_info_data_c {
 public:
  sys_info_c() = default;
  ~sys_info_c() override = default;

  bool init();
  // True when the machine booted through UEFI; tested anew on every call.
  static bool is_uefi_boot();
  // Windows PE detection; rewrites the Windows PE version field.
  bool detect_winpe();
  // Milliseconds left before Windows PE restarts the machine, from the
  // Windows PE version text and the time since start; 0 when not Windows PE.
  static uint32_t rest_time(bool winpe, const char* winpe_version, uint32_t ticks);

  uint32_t _processors = 0;
  utl_stream_c _proc_arch_str;
  uint32_t _proc_arch = 0;
  uint32_t _page_size = 0;
  uint64_t _total_phys = 0;
  uint64_t _avail_phys = 0;
  uint64_t _total_page = 0;
  uint64_t _avail_page = 0;

  // The text of a processor architecture code.
  static const char* proc_arch_text(uint32_t code);

  // Finds the virtual-machine facts from the computer system's manufacturer,
  // once; true.
  bool init_vm_info();
  void _init_vm_info();
  // The manufacturer equals expected, ignoring case; false when it cannot be read.
  static bool _is_manufacture_match(const char16_t* expected);

  // OS-service mask bits.
  enum : uint32_t { os_serv_cluster = 1, os_serv_dc = 2, os_serv_dns = 4 };
  // Fills the OS-service mask once: cluster node, domain controller, DNS
  // server. False (mask left uninitialised) when the version cannot be read.
  bool init_os_serv();
  bool _init_os_serv();
  bool _init_dc_flag();
  bool _init_cluster_flag();
  bool _init_services_flags();

 private:
  bool _init();
  bool _init_os_version();
  void _init_log_data();
};

namespace sys_info_n {

// The process-wide instance.
sys_info_c& instance();

bool init();
int32_t os_ver();
int32_t os_ver_as_string(utl_stream_c& out);
uint32_t os_ver_flavor();
const char* serv_pack();
bool is_64_os();
// Reads the stored code without initialising.
bool is_win64_os();
bool is_winpe();
const char* winpe_ver();
bool is_uefi_boot();
uint32_t get_system_start_time();
uint32_t get_system_rest_time();
uint32_t processors_num();
const char* proc_arch_str();
uint32_t proc_arch();
uint32_t page_size();
uint64_t total_phys();
uint64_t avail_phys();
uint64_t total_page();
uint64_t avail_page();
// The virtual-machine facts, found at the first question. is_vm answers for
// VMware only. Inside Windows PE nothing is asked and every answer is false.
bool init_vm_info();
bool is_vm();
bool is_virtual_pc();
bool is_hyperv();
bool is_xen();
bool is_kvm();
bool is_vm_info_initialized();
// Stores a given OS version code into the process-wide instance.
void set_os_ver(int32_t code);
// The OS-service mask (cluster 1, domain controller 2, DNS server 4), read at
// the first question and kept for the life of the process.
bool init_os_serv();
uint32_t os_serv();
bool is_os_serv_initialized();
bool is_dc();
// "DOMAIN\account" of the process token's user ("account" alone without a
// domain); the stream is emptied first. False when the user cannot be named.
bool get_startup_user_account(utl_stream_c& out);

}  // namespace sys_info_n
