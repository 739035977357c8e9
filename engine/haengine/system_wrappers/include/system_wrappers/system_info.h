// What the rest of the library does not tell about the Windows installation:
// deduplication, the HAL, DOS devices, which handle holds a file, automatic
// mounting, two version thresholds and a forced restart (of the host's
// stand-in only: nothing acts on this machine). No function throws; failures
// give the neutral answer (false, 0, an unchanged list, hal_unknown).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace win32 {

bool is_deduplication_installed();
// Appends the "VolumeId" of each deduplicated volume; false without the
// deduplication namespace (the list unchanged).
bool get_all_deduplication_volume(std::vector<std::u16string>& volumes);
// Equal without case, or either name holding the other ("\\?\" prefix or
// trailing backslash).
bool is_volume_enable_dedup(const std::vector<std::u16string>& volumes, const std::u16string& volume);

enum hal_type_t : uint32_t {
  hal_standard = 0,
  hal_mps_uniprocessor = 1,
  hal_mps_multiprocessor = 2,
  hal_acpi = 3,
  hal_acpi_apic_uniprocessor = 4,
  hal_acpi_apic_multiprocessor = 5,
  hal_unknown = 6,
};
// From the "InternalName" of <windows directory>system32\hal.dll.
hal_type_t get_hal_type(const std::u16string& windows_directory);
const char16_t* hal_type_name(hal_type_t t);

// "\Device\<name>" for every DOS device name; the list is emptied first.
bool get_all_dos_devices(std::vector<std::u16string>& devices);

// A descriptor that holds the file (an engine path): this process's own, or
// a duplicate of another process's (the caller closes it); 0 when none does.
// Other processes are searched only with the debug privilege.
uint64_t get_open_handle(const std::u16string& path);

// The mount manager's "NoAutoMount" switch.
bool set_no_auto_mount(bool no_auto_mount);
bool is_auto_mount_enabled();

bool is_os_6_1_or_later();
bool is_os_6_2_or_later();

// A forced, planned restart of the host, asked again after ERROR_NOT_READY
// every 2000 ms (bounded by max_restart_retries).
inline constexpr uint32_t max_restart_retries = 300;
bool restart_system();

// The decimal number at the start of the text; 0 when there is none.
uint64_t text_to_uint64(const std::u16string& text);
// Two upper-case hexadecimal digits.
std::u16string byte_to_hex(uint8_t byte);

}  // namespace win32
