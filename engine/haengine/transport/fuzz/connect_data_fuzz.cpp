// The connect data a connecting peer sends inside the handshake ("ConnDt"
// XML text): read as the accepting side reads it, then written back and read
// again, which must give the same values.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/z_connect_data.h"
#include "utl/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The handshake hands the reader a terminated text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  z_connect_data_c cd;
  if (!cd.from_string(text.c_str())) return 0;
  utl_stream_c out;
  if (!cd.to_string(out, true)) return 0;
  z_connect_data_c back;
  if (!back.from_string(out.c_str())) std::abort();
  if (back.prod != cd.prod || back.cfg_id != cd.cfg_id || back.host_id != cd.host_id ||
      back.from_id != cd.from_id || back.number_of_streams != cd.number_of_streams ||
      back.enable_ssl != cd.enable_ssl)
    std::abort();
  return 0;
}
