// A replica guest's SYSTEM hive comes from the master's disk: any bytes as
// the hive file the helper's service is written into (libhivex through the
// registry's stand-in); the call never crashes and tells a 32-bit guest only
// when it succeeds.
// Input: the hive file's bytes.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "hyperv_mng/hyperv_guest.h"
#include "platform/host_root.h"
#include "platform/wintoken.h"
#include "utl/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("hyperv_offline_hive_fuzz");
  static const bool made = [] {
    plat::make_dirs(root + "/drives/C/mnt/windows/system32/config");
    plat::make_dirs(root + "/security");
    std::ofstream(root + "/security/process_token.conf")
        << "user S-1-5-21-1-2-3-1001\ngroup S-1-5-32-544 7\nprivilege SeBackupPrivilege 0\n"
        << "privilege SeRestorePrivilege 0\nprivilege SeSystemEnvironmentPrivilege 0\n";
    plat::reset_process_token();
    return true;
  }();
  (void)made;
  std::ofstream(root + "/drives/C/mnt/windows/system32/config/system", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  utl_stream_c hive;
  hive << "C:\\mnt\\windows/system32/config/system";
  bool is_32bit = false;
  const bool done = hyperv_mng_n::run_vq_p2v_as_service(hive, is_32bit, true);
  if (!done && is_32bit) std::abort();
  return 0;
}
