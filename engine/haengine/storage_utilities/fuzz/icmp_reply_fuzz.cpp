// Received bytes through the ICMP reply check: it reads only what arrived (the
// block past the count is poisoned by the sanitizer), and a match is always
// an echo reply with this process's identifier from the pinged address.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage_utilities/ping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte says whether the sender is the pinged host.
  const bool from_pinged = data[0] & 1;
  std::vector<unsigned char> block(data + 1, data + size);  // exactly what arrived
  sockaddr_in to{}, from{};
  to.sin_family = from.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x0A000002);
  from.sin_addr.s_addr = from_pinged ? to.sin_addr.s_addr : htonl(0x0A000003);
  ping_c ping;
  const bool match = ping._decode_resp(block.data(), static_cast<int32_t>(block.size()), from, to);
  if (match) {
    const size_t header = static_cast<size_t>(block[0] & 0x0F) * 4;
    if (!from_pinged || header < 20 || block.size() < header + 12 || block[header] != 0) abort();
    uint16_t id;
    std::memcpy(&id, &block[header + 4], 2);
    if (id != ping_c::identifier()) abort();
  } else if (ping.round_trip_ms() != 0) {
    abort();
  }
  return 0;
}
