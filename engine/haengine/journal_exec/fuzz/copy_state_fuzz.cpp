// The binary state of a copy-and-replace operator as store() leaves it in a
// file a crash or a user can change: any bytes are read back; a refusal is
// fine, a crash, an allocation beyond the bytes present or a file touched
// outside the root's ".zktmp" is not.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "journal_exec/cd_file_operator.h"
#include "platform/host_root.h"
#include "utl/serial_data.h"

namespace {

struct world_s {
  world_s() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/copy_state_fuzz_XXXXXX";
    char* tmpl = t.data();
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    plat::set_host_root(tmpl);
    std::ofstream(dir + "/volumes.cfg") << "D: = drives/D\n";
    std::filesystem::create_directories(dir + "/drives/D/data");
    std::ofstream(dir + "/drives/D/data/keep.txt") << "keep";
  }
  ~world_s() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

world_s& world() {
  static world_s w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  world_s& w = world();
  const replica_place_c place(w.dir + "/drives/D/data", "t.txt");
  {
    cd_file_operator_c op("D:/data/t.txt", place, "D:/data/.zktmp", 1, false, nullptr);
    base_serial_data_c in(data, size);
    in.rewind();
    if (op._unserialize(in)) {
      base_serial_data_c out;
      op._serialize(out);
      op.settle(place, "D:/data/.zktmp");
    }
  }
  // Whatever the state named, the file beside the copies is still there.
  if (!std::filesystem::exists(w.dir + "/drives/D/data/keep.txt")) std::abort();
  return 0;
}
