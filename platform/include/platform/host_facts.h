// The facts of this host as the system's version, firmware and memory queries
// see them.
//
// The Windows version the engine believes it runs on is kept in the text file
// <host root>/host_facts.cfg, one "key = value" a line ('#' starts a comment):
//   version = 6.1.7601          # major.minor[.build], the real version
//   platform = nt               # nt, windows or win32s
//   product_type = server       # workstation, domain_controller or server (or 1..3)
//   service_pack = Service Pack 1
//   suite_mask = 0x80
//   architecture = 9            # processor architecture code (9 x64, 6 Itanium, 0 x86)
//   extended_record = yes       # no: only the plain version record can be read
//   system_root = C:\Windows
//   firmware = uefi             # uefi or bios; absent: what this machine booted with
//   winpe_version = 4.0         # present: the host runs Windows PE of that version
//   mini_nt = yes               # the Windows PE marker key (default: with winpe_version)
//   manufacturer = VMware, Inc. # the computer system's maker; absent: the firmware's (DMI)
//   server_r2 = yes             # the 2003 R2 marker of the system metrics
//   sku = 12                    # the edition (OperatingSystemSKU); absent: not stated
//   processors = 2              # processor packages; absent: this machine's
//   processor_cores = 4, null   # cores of each package ("null": no value); a short
//   processor_logical = 8       # list repeats its last item; absent: this machine's
//   memory_mib = 512            # physical memory in MiB; absent: this machine's
// Without the file the host is Windows Server 2012 R2 x64 without service pack.
// A file whose version cannot be read makes the version query fail.
// Processors, page size, memory (unless stated) and the time since start are
// the real figures of this machine.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

inline constexpr const char* host_facts_file_name = "host_facts.cfg";

inline constexpr uint32_t VER_PLATFORM_WIN32s = 0;
inline constexpr uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;
inline constexpr uint8_t VER_NT_WORKSTATION = 1;
inline constexpr uint8_t VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr uint8_t VER_NT_SERVER = 3;
inline constexpr uint16_t VER_SUITE_ENTERPRISE = 0x0002;
inline constexpr uint16_t VER_SUITE_DATACENTER = 0x0080;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

// The version record of the version query.
struct os_version_record_s {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t platform_id = 0;
  std::u16string service_pack;  // UTF-16, as the record carries it
  // Extended record only.
  uint16_t suite_mask = 0;
  uint8_t product_type = 0;
};

// The version query: the extended record or the plain one. As for a program
// without a compatibility manifest, versions above 6.2 report 6.2. False (last
// error set) when the record cannot be read.
bool get_version_ex(os_version_record_s* out, bool extended);
// True when the real version is major.minor.
bool verify_version_equal(uint32_t major, uint32_t minor);
// The registry values "CurrentMajorVersionNumber" / "CurrentMinorVersionNumber"
// of the current-version key: present from version 10 on.
bool current_version_number(bool major, uint32_t* value);

struct system_info_s {
  uint32_t processors = 0;
  uint16_t architecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
  uint32_t page_size = 0;
};
// processors: the fact "number_of_processors" (1 to 1024) when given, else this machine's.
void get_system_info(system_info_s* out);

struct memory_status_s {
  uint64_t total_phys = 0;
  uint64_t avail_phys = 0;
  uint64_t total_page_file = 0;  // memory plus swap: what can be committed
  uint64_t avail_page_file = 0;
};
bool global_memory_status(memory_status_s* out);

// Milliseconds of the installed clock's monotonic time (platform/clock.h),
// wrapping at 2^32 like the system tick.
uint32_t tick_count();

// The firmware variable query with an empty name in the given namespace: 0 with
// the last error ERROR_NOACCESS on a UEFI machine, 0 with ERROR_INVALID_FUNCTION
// on a legacy BIOS machine.
uint32_t get_firmware_environment_variable(const char16_t* name, const char16_t* guid, void* buffer,
                                           uint32_t size);

// The Windows PE marker key and its "Version" value.
bool winpe_marker_present();
bool winpe_version(std::string* out);

// The computer system's manufacturer: the record's "manufacturer" when it has
// one, else what the firmware reports (DMI "sys_vendor"). False (last error
// set) when neither can be read.
bool system_manufacturer(std::string* out);

// GetSystemMetrics(SM_SERVERR2): the record's "server_r2".
bool server_r2();
// The record's edition number; false when it states none.
bool operating_system_sku(uint32_t* sku);
// The real version as Win32_OperatingSystem's Version gives it
// ("major.minor.build") of the host whose root that is (another host's
// record too); false for a version that does not read.
bool operating_system_version_at(const std::string& root, std::string* out);

// One processor package: its cores and logical processors, either of which
// the record may leave without a value (-1).
struct processor_package_s {
  int64_t cores = -1;
  int64_t logical = -1;
};
// The packages as the record states them, else this machine's (its CPU
// topology); never empty.
std::vector<processor_package_s> processor_packages();

// The Windows directory and its system directory ("C:\Windows\system32").
std::string system_root();
std::string system_directory();

}  // namespace plat
