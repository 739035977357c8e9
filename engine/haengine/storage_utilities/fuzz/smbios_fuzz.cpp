// SMBIOS tables come from the firmware of any machine: every table must be
// walked inside its bytes, each structure handed out no longer than the table.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "storage_utilities/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string table = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/smbiosfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/firmware");
    return t + "/firmware/smbios.bin";
  }();
  if (size > 8192) return 0;  // the walk, not the transfer, is what is looked at
  {
    std::ofstream out(table, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  smbios reader;
  reader.get_mem_size();
  std::vector<uint8_t> buf(smbios::buffer_size);
  uint32_t length = smbios::buffer_size;
  size_t total = 0;
  for (bool first = true; reader.return_next_table_of_type(buf.data(), &length, first); first = false) {
    total += length;
    if (length == 0 || total > size) std::abort();
    length = smbios::buffer_size;
  }
  return 0;
}
