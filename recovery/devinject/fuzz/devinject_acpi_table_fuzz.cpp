// Any bytes as the firmware's FACP table, whatever their length and checksum:
// the header is read only inside them, and the ACPI bit is set exactly when
// the header reads with an OEM ID and an OEM table ID.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "devinject/bmr_dev_enum.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = [] () -> const std::string& {
    const std::string& r = fuzz_host_root("devinject_acpi_table_fuzz");
    plat::make_dirs(r + "/firmware/acpi");
    return r;
  }();
  std::ofstream(root + "/firmware/acpi/FACP.bin", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  devinject::acpi_header_s h;
  const bool read = devinject::read_acpi_header(data, size, &h);
  if (read && (h.length > size || h.length < 36 || h.oem_id.size() > 6 || h.oem_table_id.size() > 8)) std::abort();
  devinject::BMRDevEnum e;
  uint32_t flags = 0, count = 0;
  e.GetFirmwareEnvironment(flags, count);
  const bool acpi = read && !h.oem_id.empty() && !h.oem_table_id.empty();
  if (flags != (acpi ? devinject::firmware_acpi : 0u) || count == 0) std::abort();
  return 0;
}
