// What the host the engine stands for is: its Windows version and edition,
// names, Windows directory, processors and the Hyper-V role. Each call asks
// the host again (no cache); a failure gives the neutral answer
// (windows_unknown, false, 0 or an empty text).
#pragma once
#include <cstdint>
#include <string>

namespace win32 {

// Callers compare by order (2008 or earlier is at most windows_2008): the
// numbers are part of the interface.
enum os_version_t : uint32_t {
  windows_2000 = 0,
  windows_xp = 1,
  windows_2003 = 2,
  windows_2003_r2 = 3,
  windows_vista = 4,
  windows_2008 = 5,
  windows_2008_r2 = 6,
  windows_7 = 7,
  windows_2012 = 8,
  windows_8 = 9,
  windows_8_1 = 10,
  windows_2012_r2 = 11,
  windows_10 = 12,
  windows_2016 = 13,
  windows_unknown = 14,
};

os_version_t get_os_version();
// "<unknown OS>" for any value outside the table.
const char16_t* os_version_name(os_version_t v);
// Windows 2012 R2, 10 and 2016; not 8.1.
bool is_os_2012_r2_or_later(os_version_t v);
// The edition of Win32_OperatingSystem is a Server Core one (12, 13, 14).
bool is_server_core();
// The name in a COMPUTER_NAME_FORMAT (0 NetBIOS ... 7 physical fully qualified).
std::u16string get_computer_name_ex(uint32_t format);
// The Windows directory with one trailing backslash.
std::u16string get_windows_directory();
bool is_x86_os();
// The processor's long mode (cpuid).
bool cpu_supports_x64();
// Sums over Win32_Processor; an instance without a value counts as one.
uint16_t processor_core_count();
uint16_t logical_processor_count();
// The Virtualization key and the "vmms" service both present.
bool is_hyperv_role_installed();
// The product version of the Hyper-V management service's program; empty
// without the role or the program's version resource.
std::u16string hyperv_version();

}  // namespace win32
