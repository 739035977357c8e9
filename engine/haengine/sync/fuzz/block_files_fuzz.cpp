// What a replica sends up in block synchronisation: a split file (block
// digests of one split of a file) or a request file. The first input byte
// chooses: bit 0 clear a split, set a request; bit 1 the kid's sparse
// feature. A split that reads is compared with a small master file (one
// with a hole after its first block for a sparse split).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sync/bd_content_map.h"
#include "sync/block_request.h"
#include "sync/block_snapshot.h"
#include "utl/file.h"

namespace {

void put(const std::string& path, const char* bytes, size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes, std::streamsize(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/blfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    std::string master(70000, 'm');
    put(t + "/master", master.data(), master.size());
    const int fd = ::open((t + "/holed").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::pwrite(fd, master.data(), 16384, 0) != 16384 || ::ftruncate(fd, 70000) != 0) std::abort();
    ::close(fd);
    return t;
  }();
  if (size < 1) return 0;
  const std::string path = dir + "/input";
  put(path, reinterpret_cast<const char*>(data) + 1, size - 1);
  block_context_s ctx;
  ctx.spool_dir = dir;
  ctx.peer_sparse = (data[0] & 2) != 0;

  if ((data[0] & 1) == 0) {
    std::string error;
    auto split = file_snapshot_data_c::read_split(ctx, path, 4, &error);
    if (split && split->cache_size() <= (1u << 20)) {
      const bool sparse = split->sparse();
      bd_content_map_c map(1, 2, "", sparse, true);
      FILE_c master;
      if (master.open((dir + (sparse ? "/holed" : "/master")).c_str(), "r")) {
        if (sparse)
          split->build_spasre_file_map_for_one_split(map, master);
        else
          split->build_map_for_one_split(map, master);
        master.close();
      }
    }
    return 0;
  }
  FILE_c f;
  if (!f.open(path.c_str(), "r")) return 0;
  uint8_t kind = 0;
  uint32_t root = 0;
  if (from_kid_synch_data_c::read_header(f, &kind, &root)) {
    block_request_reader_c reader(f);
    block_request_item_s item;
    block_request_trailer_s trailer;
    while (reader.next(item, trailer) == block_request_reader_c::rec_item) {
    }
  }
  f.close();
  return 0;
}
