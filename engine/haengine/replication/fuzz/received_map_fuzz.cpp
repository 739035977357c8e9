// A binary difference as a peer sends it (map header, then entry prefixes and
// their data), received into a file whose announced size is 1 MiB: whatever
// arrives, the file never grows past the announced size.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "replication/rep_received_map.h"
#include "utl/cont_map_packet_maker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t announced = 1 << 20;
  constexpr size_t packet = 4096;
  static const std::string file = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/rmapfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t + "/received";
  }();
  std::ofstream(file, std::ios::trunc).close();
  {
    cont_map_packets_maker_creator_c creator(new received_content_map_c(file, announced), false, true);
    creator.set_file_name(file.c_str());
    std::unique_ptr<base_packets_maker_c> maker(creator.create_packets_maker(packet));
    if (!maker) std::abort();
    for (size_t at = 0; at < size;) {
      const size_t n = std::min(packet, size - at);
      if (!maker->process_received_packet(reinterpret_cast<const char*>(data) + at, n)) break;
      at += n;
    }
  }
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || st.st_size > announced) std::abort();
  return 0;
}
