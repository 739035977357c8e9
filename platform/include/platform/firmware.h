// The system's firmware tables and processor brand. ACPI tables are the raw
// files "<host root>/firmware/acpi/<SIG>.bin" (a table with its header, as
// the firmware hands it over; nothing is checked here); the processor brand
// string is the host fact "processor_brand" (host_facts.h), else the
// machine's own (CPUID 0x80000002 to 0x80000004).
#pragma once
#include <cstdint>
#include <string>

namespace plat {

inline constexpr uint32_t FIRMWARE_PROVIDER_ACPI = 0x41435049;  // 'ACPI'
// A table file larger than this is none.
inline constexpr uint32_t firmware_table_max = 1u << 20;

// EnumSystemFirmwareTables: the 4-byte ids of the provider's tables, in name
// order, into buffer; the bytes needed (written when they fit), 0 with the
// last error for an unknown provider (ERROR_INVALID_FUNCTION) or none at all.
uint32_t EnumSystemFirmwareTables(uint32_t provider, void* buffer, uint32_t size);
// GetSystemFirmwareTable: the table's bytes, written when they fit; the
// bytes it has, 0 with the last error (ERROR_NOT_FOUND) when there is none.
uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t id, void* buffer, uint32_t size);

// The 48-character processor brand string (spaces and nulls trimmed).
std::string processor_brand_string();

}  // namespace plat
