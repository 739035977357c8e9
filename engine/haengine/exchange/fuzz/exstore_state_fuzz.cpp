// The Exchange store stand-in's state file as a test or a damaged disk may
// leave it: any text. The objects answer an HRESULT and never crash; a
// scripted count is used up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "exstore/exstore.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("exstore_state_fuzz");
  static const bool made = plat::make_dirs(root + "/exstore");
  (void)made;
  std::ofstream(root + "/exstore/state", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  for (int round = 0; round < 3; ++round) {
    std::unique_ptr<exstore::exchange_server_c> server;
    if (exstore::exchange_server_c::create(&server) < 0) continue;
    if (!server) std::abort();
    exstore::data_source_c* source = nullptr;
    if (server->get_DataSource(&source) >= 0 && !source) std::abort();
    std::u16string name;
    if (server->get_DirectoryServer(&name) >= 0) std::abort();  // never opened
    if (source && source->Open(u"", nullptr, 1, exstore::create_fail_if_missing, exstore::open_source, u"", u"") >= 0)
      std::abort();
  }
  return 0;
}
