// The Oracle server program's headers are the file's words: any image gives
// a bit mode or none, the same from memory and from a file, and never reads
// outside what it holds.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "application_services/oracle_ha_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string image(reinterpret_cast<const char*>(data), size);
  std::string mode;
  const bool read = oracle_ha_n::pe_bit_mode(image, &mode);
  if (read && mode != "32-bit" && mode != "64-bit") std::abort();
  static const std::string path = "/tmp/ora_pe_header_fuzz." + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
  std::string from_file;
  if (oracle_ha_n::pe_file_bit_mode(path, &from_file) != read || (read && from_file != mode)) std::abort();
  ::unlink(path.c_str());
  return 0;
}
