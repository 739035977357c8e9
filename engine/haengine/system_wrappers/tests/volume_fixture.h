// Disk 0 of a host root for the volume tests, and the registry values they set.
#pragma once
#include <fstream>
#include <string>

#include "platform/registry.h"
#include "sleep_recorder.h"
#include "vds_fixture.h"

// Disk 0: MBR, 0x12345678, an active partition of 2 MiB at 1 MiB (no file
// system) and one of 4 MiB at 4 MiB that C: is bound to.
class volume_fixture : public vds_fixture {
 protected:
  static constexpr uint64_t first_at = 1 * mib, second_at = 4 * mib;
  const std::u16string first = u"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}\\";
  const std::u16string second = u"\\\\?\\Volume{12345678-0000-0000-0000-000000400000}\\";
  void SetUp() override {
    vds_fixture::SetUp();
    mbr_disk(0, "start=2048,size=4096,type=7,bootable\\nstart=8192,size=8192,type=7\\n", "0x12345678", 16 * mib);
    std::ofstream(_root + "/volume_facts.cfg") << "C: guid=Volume{12345678-0000-0000-0000-000000400000}\n";
  }
  void put_state(const std::string& id, const std::string& text) {
    plat::make_dirs(storage() + "/vol");
    std::ofstream(storage() + "/vol/" + id + ".state") << text;
  }
  static void set_value(const char16_t* path, const char16_t* name, uint32_t type, const std::u16string& text) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    ASSERT_EQ(plat::reg_set_value(k, name, type, text.data(), uint32_t(text.size() * 2)), 0u);
    plat::reg_close_key(k);
  }
  static void set_multi(const char16_t* name, const std::u16string& text) {
    set_value(u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", name, plat::REG_MULTI_SZ,
              text);
  }
  std::vector<uint32_t> pauses;
  sleep_recorder_c sleeps{[this](uint32_t ms) { pauses.push_back(ms); }};
};
