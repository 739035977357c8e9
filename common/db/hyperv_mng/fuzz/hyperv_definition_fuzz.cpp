// A machine's definition file is replicated from the master: any bytes read
// as its UTF-16 text, converted to UTF-8, and searched for its connection
// state and address without reading past what the file holds.
// Input: the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_host_root.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "platform/host_root.h"
#include "utl/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("hyperv_definition_fuzz");
  static const bool made = plat::make_dirs(root + "/drives/C");
  (void)made;
  std::ofstream(root + "/drives/C/d.xml", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  std::unique_ptr<char[]> text(hyperv_mng_util_c::load_VM_config_in_utf8("C:\\d.xml"));
  // Nothing read from a file that holds no unit before its first NUL.
  if (text && (size < 2 || (data[0] == 0 && data[1] == 0))) std::abort();
  if (text && std::strlen(text.get()) > size / 2 * 3) std::abort();
  utl_stream_c mac;
  const bool connected = hyperv_mng_util_c::is_VM_connected("C:\\d.xml", mac);
  if (connected && !text) std::abort();
  if (!text && mac.length() != 0) std::abort();
  return 0;
}
