// Content maps as they come from disk (a map file a crash may have cut) and
// from a peer (the packets of a content-map transfer, written range by range
// into the receiver's own file). The first byte picks the form; for packets it
// also sets the packet size, and each packet is a 2-byte big-endian length
// and its bytes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "utl/cont_map_packet_maker.h"
#include "utl/content_map.h"

namespace {

class plain_map_c : public content_map_c {
 public:
  content_map_entry_c* get_empty_entry(bool) override { return new content_map_entry_c; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/cmapfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  if (size < 1) return 0;
  const std::string drive = root + "/drives/C";
  std::error_code ec;
  std::filesystem::remove_all(drive, ec);
  std::filesystem::create_directories(drive, ec);
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode % 2 == 0) {
    {
      std::ofstream out(drive + "/x.map", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    plain_map_c map;
    if (map.read_from_disk("C:/x.map")) {
      for (content_map_entry_c* e = map.get_first_entry(); e; e = map.get_next_entry()) {
      }
      map.get_transfer_size();
      map.save_on_disk("C:/y.map");
    }
  } else {
    std::ofstream(drive + "/r.db", std::ios::binary) << std::string(256, '-');
    plain_map_c map;
    map.source_name() << "C:/r.db";
    const uint64_t packet_size = 16u << (mode >> 5);  // 16 bytes .. 2 KiB
    cont_map_packets_maker_c pm(&map, packet_size, false);
    if (!pm.is_source_open()) std::abort();
    const uint64_t room = pm.get_buffer_length();
    size_t pos = 0;
    while (pos + 2 <= size) {
      size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
      pos += 2;
      if (n > size - pos) n = size - pos;
      if (n > room) n = room;
      const bool ok = pm.process_received_packet(reinterpret_cast<const char*>(data + pos), n);
      pos += n;
      if (!ok) break;
    }
    pm.finish_write();
    pm.close_source();
  }
  std::filesystem::remove_all(drive, ec);
  return 0;
}
