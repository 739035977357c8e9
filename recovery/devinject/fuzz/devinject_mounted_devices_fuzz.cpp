// Any values under a restored system's MountedDevices key: the rewrite's
// reading takes only the 12-byte and 24-byte forms, and a letter it picks
// carries exactly the bytes it looked for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devinject/disk.h"
#include "fuzz_host_root.h"
#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz_host_root("devinject_mounted_devices_fuzz");
    return true;
  }();
  (void)ready;
  plat::hkey_t key = nullptr;
  plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, u"FUZZ\\MountedDevices", 0);
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"FUZZ\\MountedDevices", plat::KEY_ALL_ACCESS, &key, nullptr))
    return 0;
  // Values: one byte naming the entry (a letter, or the volume entry), one of
  // length, then the data.
  const std::u16string volume = u"\\??\\Volume{00000000-0000-0000-0000-000000000000}";
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t which = data[at], length = data[at + 1];
    at += 2;
    const size_t n = std::min<size_t>(length, size - at);
    const std::u16string name =
        which % 27 == 26 ? volume : u"\\DosDevices\\" + std::u16string(1, char16_t(u'A' + which % 27)) + u":";
    plat::reg_set_value(key, name.c_str(), plat::REG_BINARY, data + at, uint32_t(n));
    at += n;
  }
  devinject::mounted_device_s old;
  uint32_t type = 0;
  devinject::read_mounted_device(key, volume, &type, &old);
  devinject::GUID id{};
  for (bool by_place : {true, false}) {
    std::u16string letter;
    devinject::DWORD error = 0;
    uint32_t letter_type = 0;
    const int found = devinject::find_volume_letter(key, by_place, old.mbr_id, id, &letter, &letter_type, &error);
    if (found < 0) continue;
    uint8_t got[64];
    uint32_t got_size = sizeof got;
    if (plat::reg_query_value(key, letter.c_str(), &letter_type, got, &got_size)) std::abort();
    if (by_place && (got_size != 12 || std::memcmp(got, &old.mbr_id, 12) != 0)) std::abort();
    if (!by_place && (got_size != 24 || std::memcmp(got, "DMIO:ID:", 8) != 0 || std::memcmp(got + 8, &id, 16) != 0))
      std::abort();
  }
  plat::reg_close_key(key);
  return 0;
}
