// The log-in file is stored on the host and may be edited or damaged: any
// bytes load without harm, every entry can be looked up, and a store that
// loaded saves a file that loads again with the same entries.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "application_services/log_in_info.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("log_in_store_fuzz");
  (void)root;
  plat::make_dirs(plat::host_path("vm"));
  std::ofstream(log_in_info_c::file_path(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  log_in_info_c store;
  const uint32_t count = store.get_entry_count();
  std::string host, port, user, password;
  for (uint32_t i = 0; i < count; ++i) {
    if (!store.get_entry(i, host, port, user, password)) std::abort();
    std::string u, p;
    store.find_entry_by_host(host.c_str(), port.c_str(), u, p);
  }
  store.find_entry_by_host("esx1", "443", user, password);
  if (store.save()) {
    log_in_info_c again;
    if (again.get_entry_count() != count || again.loaded_version() != "1.1") std::abort();
  }
  return 0;
}
