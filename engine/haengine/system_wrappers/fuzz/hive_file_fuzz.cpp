// Hive files come from copied systems and restored disks: any file must be
// refused or mounted, walked, changed and committed back without harm. The
// header repair runs first, as the loader's road after ERROR_BADDB does.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "sleep_recorder.h"
#include "system_wrappers/hive_loader.h"

namespace {

void walk(plat::hkey_t key, int depth, int* budget) {
  char16_t name[300];
  unsigned char value[256];
  for (uint32_t i = 0; *budget > 0; ++i, --*budget) {
    uint32_t len = 300, type = 0, size = sizeof value;
    if (plat::reg_enum_value(key, i, name, &len, &type) != 0) break;
    plat::reg_query_value(key, name, &type, value, &size);
  }
  if (depth >= 6) return;
  for (uint32_t i = 0; *budget > 0; ++i, --*budget) {
    uint32_t len = 300;
    if (plat::reg_enum_key(key, i, name, &len) != 0) break;
    plat::hkey_t sub = nullptr;
    if (plat::reg_open_key(key, name, plat::KEY_ALL_ACCESS, &sub) != 0) continue;
    walk(sub, depth + 1, budget);
    plat::reg_close_key(sub);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/hivefuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t + "/SYSTEM";
  }();
  // A failed load's unload is tried 20 times; no pauses here.
  static sleep_recorder_c no_pauses([](uint32_t) {});
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::u16string path = plat::utf8_to_utf16(file);
  win32::hive_loader::try_fix_hive_checksum(path);
  win32::hive_loader h(u"{FUZZ}", path);
  if (h.status() != 0) return 0;
  plat::hkey_t top = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"{FUZZ}", plat::KEY_ALL_ACCESS, &top) != 0) std::abort();
  int budget = 200;
  walk(top, 0, &budget);
  const uint32_t one = 1;
  plat::hkey_t made = nullptr;
  if (plat::reg_create_key(top, u"Fuzz\\Made", plat::KEY_ALL_ACCESS, &made, nullptr) == 0) {
    plat::reg_set_value(made, u"v", plat::REG_DWORD, &one, sizeof one);
    plat::reg_close_key(made);
  }
  plat::reg_set_value(top, u"top", plat::REG_DWORD, &one, sizeof one);
  plat::reg_close_key(top);
  return 0;
}
