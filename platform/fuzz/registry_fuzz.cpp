// The registry stand-in's own files: its store (registry/registry.dat), which
// a crash or a hand edit may leave in any state, and a saved key restored from
// a file. The first byte picks the file; the whole tree is then walked, every
// value and descriptor read, and the store written back.
// Not 500 inputs a second (about 300 under the sanitizers on a loaded machine):
// the stand-in shares its store between processes, so every call opens and
// locks the store's lock file and looks at the store's file, and an input makes
// up to a hundred calls besides writing the store and a saved key.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace {

void walk(plat::hkey_t key, int depth, int* budget) {
  char16_t name[300];
  unsigned char value[512];
  for (uint32_t i = 0; *budget > 0; ++i, --*budget) {
    uint32_t len = 300, type = 0;
    if (plat::reg_enum_value(key, i, name, &len, &type) != 0) break;
    uint32_t size = sizeof value;
    plat::reg_query_value(key, name, &type, value, &size);
  }
  uint32_t sd_size = sizeof value;
  plat::reg_get_key_security(key, plat::OWNER_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION, value,
                             &sd_size);
  plat::reg_query_info_key(key, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (depth >= 8) return;
  for (uint32_t i = 0; *budget > 0; ++i, --*budget) {
    uint32_t len = 300;
    if (plat::reg_enum_key(key, i, name, &len) != 0) break;
    plat::hkey_t sub = nullptr;
    if (plat::reg_open_key(key, name, plat::KEY_READ | plat::READ_CONTROL, &sub) != 0) continue;
    walk(sub, depth + 1, budget);
    plat::reg_close_key(sub);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/regfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  if (size < 1) return 0;
  const bool hive = data[0] & 1;
  const std::string store = root + "/registry/registry.dat";
  const std::string saved = root + "/saved.hiv";
  // Without its file the store falls back to the empty tree, so nothing of
  // the last input is left.
  ::unlink(store.c_str());
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, nullptr, plat::KEY_READ, &k) == 0) plat::reg_close_key(k);
  {
    std::ofstream out(hive ? saved : store, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  if (hive) {
    plat::hkey_t target = nullptr;
    if (plat::reg_create_key(plat::HKEY_CURRENT_USER, u"Software\\Fuzz", plat::KEY_ALL_ACCESS, &target, nullptr) != 0)
      std::abort();
    const std::u16string file = plat::utf8_to_utf16(saved);
    plat::reg_restore_key(target, file.c_str(), 0);
    plat::reg_close_key(target);
  }
  // The store is read whole on the first call; each call also opens and locks
  // the store's lock file and checks its file, so the walk is kept short.
  int budget = 100;
  for (plat::hkey_t r : {plat::HKEY_CLASSES_ROOT, plat::HKEY_CURRENT_USER, plat::HKEY_LOCAL_MACHINE,
                         plat::HKEY_USERS, plat::HKEY_CURRENT_CONFIG})
    walk(r, 0, &budget);
  // A change writes the whole store back.
  plat::hkey_t soft = nullptr;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE", plat::KEY_ALL_ACCESS, &soft, nullptr) == 0) {
    const uint32_t one = 1;
    plat::reg_set_value(soft, u"fuzz", plat::REG_DWORD, &one, sizeof one);
    plat::reg_close_key(soft);
  }
  return 0;
}
