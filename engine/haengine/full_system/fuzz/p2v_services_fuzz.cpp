// The replica's SYSTEM hive as the offline preparation reads it: a hive built
// from the input ("Select\Current" of any type and length, the platforms'
// service keys present or not with a "Start" of any type, the helper's keys
// of both names present or not, "Netman" or not) is prepared for a platform
// without harm, and afterwards only the helper's current key is left, set to
// start automatically.
// Layout: the platform code, the "Current" type and length and bytes, then a
// flag byte per service (bit 0: the key exists, bit 1: it has a "Start" of
// the next byte's type and the one after's length), then one byte of helper
// flags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "full_system/p2v_controller.h"
#include "fuzz_host_root.h"
#include "fuzz_input.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "regf_fixture.h"
#include "sleep_recorder.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/reg_key.h"

namespace {

class preparer_c : public p2v_controller {
 public:
  preparer_c() : p2v_controller("1", 1, nullptr, nullptr, true) {}
  using p2v_controller::_disable_services_except_platform;
  using p2v_controller::_set_fullsystem_helper_start_state;
};

constexpr const char16_t* services_hive_file = u"C:\\Windows\\system32\\config\\system";
const char16_t* const platform_services[] = {u"vmickvpexchange", u"vmicshutdown", u"vmicheartbeat", u"vmictimesync",
                                    u"vmicvss",         u"storvsc",      u"VMware Physical Disk Helper Service",
                                    u"vmvss",           u"VMTools",      u"VMUpgradeHelper",
                                    u"xensvc",          u"xenvbd"};

win32::registry::key make_key(const std::u16string& path) {
  return win32::registry::key(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS).create_item(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("p2v_services_fuzz");
  static sleep_recorder_c no_pauses([](uint32_t) {});
  const std::string dir = root + "/drives/C/Windows/system32/config";
  plat::make_dirs(dir);
  if (!ha_test::write_empty_regf(dir + "/system", "SYSTEM")) std::abort();
  fuzz_input_s in{data, data + size};
  const int32_t platform = int32_t(in.byte() % 7) - 1;
  const std::u16string cs = u"fuzz_build\\ControlSet001";
  uint8_t helper_flags = 0;
  {
    win32::hive_loader hive(u"fuzz_build", services_hive_file);
    if (hive.status() != 0) std::abort();
    const uint32_t type = in.byte() % 12;
    const std::string current = in.bytes(in.byte() % 9);
    make_key(u"fuzz_build\\Select").set_value(u"Current", type, current.data(), uint32_t(current.size()));
    make_key(cs + u"\\Services");
    for (const char16_t* s : platform_services) {
      const uint8_t flags = in.byte();
      if (!(flags & 1)) continue;
      win32::registry::key k = make_key(cs + u"\\Services\\" + s);
      if (!(flags & 2)) continue;
      const uint32_t start_type = in.byte() % 12;
      const std::string start = in.bytes(in.byte() % 9);
      k.set_value(u"Start", start_type, start.data(), uint32_t(start.size()));
    }
    helper_flags = in.byte();
    if (helper_flags & 1) make_key(cs + u"\\Services\\QV Full System HA helper\\Enum");
    if (helper_flags & 2) make_key(cs + u"\\Services\\Keldrane Full System HA helper").set_value(u"Start", uint32_t{4});
    if (helper_flags & 4) make_key(cs + u"\\Services\\Netman");
  }
  preparer_c c;
  c._disable_services_except_platform(platform, u"C:\\Windows");
  win32::hive_loader hive(u"fuzz_check", services_hive_file);
  if (hive.status() != 0) std::abort();
  c._set_fullsystem_helper_start_state(u"fuzz_check", u"ControlSet001");
  const std::u16string check = u"fuzz_check\\ControlSet001\\Services\\";
  {
    const win32::registry::key old(check + u"QV Full System HA helper", plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
    const win32::registry::key helper(check + u"Keldrane Full System HA helper", plat::HKEY_LOCAL_MACHINE,
                                      plat::KEY_READ);
    if (old.status() == 0 || helper.status() != 0 || helper.get_value(u"Start") != 2) std::abort();
  }
  return 0;
}
