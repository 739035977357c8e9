// The Oracle home search over what an installation (or anyone who can write
// the registry or the engine's environment) leaves: installation keys of
// both views with home subkeys of any name, ORACLE_HOME and ORACLE_BASE
// values of any bytes, the environment's values, password files, and the
// database name asked for. A home found is always a drive path of this
// host's volumes that holds the database's password file.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "application_db/woci_wrapper.h"
#include "fuzz_host_root.h"
#include "fuzz_input.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "utl/file_prop_access.h"
#include "utl/path.h"

namespace {

void woci_fuzz_value(const std::string& path, const char* name, const std::string& value, bool view_64) {
  plat::hkey_t h = nullptr;
  bool created = false;
  const std::u16string p = plat::utf8_to_utf16(path);
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, p.c_str(),
                           plat::KEY_ALL_ACCESS | (view_64 ? plat::KEY_WOW64_64KEY : 0), &h, &created) != 0)
    return;
  const std::u16string n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
  plat::reg_set_value(h, n.c_str(), plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2));
  plat::reg_close_key(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("woci_home_scan_fuzz");
  static unsigned round = 0;
  // A host root of its own for each input: nothing of the last one stays.
  const std::string here = root + "/r" + std::to_string(round);
  std::error_code ignored;
  std::filesystem::remove_all(root + "/r" + std::to_string(round - 1), ignored);
  ++round;
  std::filesystem::create_directories(here + "/drives/C", ignored);
  plat::set_host_root(here);
  fuzz_input_s in{data, data + size};
  const uint8_t flags = in.byte();
  plat::reg_set_64bit_system(flags & 1);
  if (flags & 2) woci_fuzz_value("SOFTWARE\\ORACLE", "inst_loc", "C:\\inv", true);
  if (flags & 4) woci_fuzz_value("SOFTWARE\\WOW6432NODE\\ORACLE", "inst_loc", "C:\\inv", false);
  const size_t keys = in.byte() % 5;
  for (size_t k = 0; k < keys; ++k) {
    const uint8_t kind = in.byte();
    const bool view_64 = kind & 1;
    const std::string root_key = kind & 2 ? "SOFTWARE\\WOW6432NODE\\ORACLE" : "SOFTWARE\\ORACLE";
    const std::string name = kind & 4 ? "KEY_OraClient" + in.bytes(in.byte() % 8) : in.bytes(1 + in.byte() % 24);
    const std::string key = root_key + "\\" + name;
    const std::string home = kind & 8 ? "C:\\h" + std::to_string(k) : in.bytes(in.byte() % 64);
    woci_fuzz_value(key, "ORACLE_HOME", home, view_64);
    if (kind & 16) woci_fuzz_value(key, "ORACLE_BASE", in.bytes(in.byte() % 32), view_64);
    if (kind & 32) {
      // The password file, where the home names a place of this host.
      char dir[1024];
      path_n::standard_dir_path(home.c_str(), dir, sizeof dir, true);
      std::string host;
      if (plat::map_engine_path(std::string(dir) + "/database", &host, false) && host.rfind(here, 0) == 0) {
        std::filesystem::create_directories(host, ignored);
        std::ofstream(host + "/PWDdb.ora") << "pwd";
      }
    }
  }
  const std::string env_home = in.bytes(in.byte() % 32), env_base = in.bytes(in.byte() % 32);
  if (flags & 8) ::setenv("ORACLE_HOME", env_home.c_str(), 1);
  else ::unsetenv("ORACLE_HOME");
  if (flags & 16) ::setenv("ORACLE_BASE", env_base.c_str(), 1);
  else ::unsetenv("ORACLE_BASE");
  const std::string database = flags & 32 ? "db" + in.bytes(in.byte() % 8) : in.bytes(in.byte() % 16);

  utl_stream_c home, base, library;
  bool found = false;
  const bool ok = woci_wrapper_c::get_oci_dll_path(database.c_str(), home, &base, &library, &found);
  if (ok) {
    const std::string h = home.c_str();
    std::string name = database.substr(0, database.find('.'));
    const std::string pwd = h + "/database/PWD" + name + ".ora";
    if (!found || h.size() < 2 || !std::isalpha(static_cast<unsigned char>(h[0])) || h[1] != ':' ||
        !file_manipulation_n::if_exists(pwd.c_str()) || std::string(library.c_str()) != h + "/BIN/oci.dll") {
      std::fprintf(stderr, "home %s found for %s\n", h.c_str(), database.c_str());
      std::abort();
    }
  }
  ::unsetenv("ORACLE_HOME");
  ::unsetenv("ORACLE_BASE");
  plat::reg_set_64bit_system(true);
  return 0;
}
