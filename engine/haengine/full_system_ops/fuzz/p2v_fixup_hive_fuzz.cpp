// The replica's SYSTEM hive as the fix-up reads it: a hive built from the
// input ("Select\Current" of any type and length, the keys the fix-up writes
// already there with values of any type, "cdrom", "rhelscsi" and the engine's
// service present or not) is patched without harm for an operating system
// and platform of the input; afterwards, below 2012 the critical-device rows
// name their class and the helper's service starts automatically. A control
// set that "Select" names but the hive lacks fails the patch, never made up.
// Layout: os, platform, the "Current" type, length and bytes, a flag byte
// (bit 0 cdrom, 1 rhelscsi, 2 the engine, 3 a row's key, 4 the PCI device
// key), then the row key's "ClassGUID" type, length and bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "full_system_ops/p2v_ha_controller.h"
#include "fuzz_host_root.h"
#include "fuzz_input.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "regf_fixture.h"
#include "sleep_recorder.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/reg_key.h"

namespace {

class patcher_c : public p2v_ha_controller {
 public:
  patcher_c() : p2v_ha_controller("1", 1, nullptr, nullptr, true) {}
  using p2v_ha_controller::_apply_registry_patch;
  using p2v_ha_controller::_update_driver;
};

constexpr const char16_t* hive_file = u"C:\\replica\\Windows\\system32\\config\\system";

win32::registry::key make_key(const std::u16string& path) {
  return win32::registry::key(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS).create_item(path);
}

void set_raw(win32::registry::key k, const std::u16string& name, fuzz_input_s& in) {
  const uint32_t type = in.byte() % 12;
  const std::string bytes = in.bytes(in.byte() % 9);
  k.set_value(name, type, bytes.data(), uint32_t(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("p2v_fixup_hive_fuzz");
  static sleep_recorder_c no_pauses([](uint32_t) {});
  const std::string dir = root + "/drives/C/replica/Windows/system32/config";
  plat::make_dirs(dir);
  if (!ha_test::write_empty_regf(dir + "/system", "SYSTEM")) std::abort();
  fuzz_input_s in{data, data + size};
  const int32_t os = in.byte() % 16;
  const int32_t platform = in.byte() % 7;
  {
    win32::hive_loader hive(u"fuzz_build", hive_file);
    if (hive.status() != 0) std::abort();
    set_raw(make_key(u"fuzz_build\\Select"), u"Current", in);
    const std::u16string cs = u"fuzz_build\\ControlSet001";
    make_key(cs + u"\\Services");
    const uint8_t flags = in.byte();
    if (flags & 1) make_key(cs + u"\\Services\\cdrom");
    if (flags & 2) make_key(cs + u"\\Services\\rhelscsi");
    if (flags & 4) make_key(cs + u"\\Services\\QVKeldraneTDXEngine");
    if (flags & 8) set_raw(make_key(cs + u"\\Control\\CriticalDeviceDatabase\\gendisk"), u"ClassGUID", in);
    if (flags & 16) make_key(cs + u"\\Enum\\PCI\\VEN_1000&DEV_0030&SUBSYS_197615AD&REV_01");
  }
  patcher_c c;
  p2v::vsystem_info& sys = c.disks_info()._vsys_info;
  sys.sys_vol_path = u"C:\\Windows";  // the source's Windows directory
  sys.os = os;
  p2v::vdisk_info d;
  p2v::vvolume_info v;
  v.is_protected = v.is_system = true;
  v.driver_letter = u'C';
  v.new_name = u"C:\\replica\\";
  d.volume_info.push_back(v);
  sys.disks.push_back(d);
  const bool patched = c._apply_registry_patch(platform & 1);
  win32::hive_loader hive(u"fuzz_check", hive_file);
  if (hive.status() != 0) std::abort();
  const uint32_t current =
      win32::registry::key(u"fuzz_check\\Select", plat::HKEY_LOCAL_MACHINE, plat::KEY_READ).get_value(u"Current");
  char name[24];
  std::snprintf(name, sizeof(name), "ControlSet%03u", current);
  const std::u16string cs = plat::utf8_to_utf16(name);
  // Only the hive's own control set is patched; none is made up.
  if (patched != (current == 1)) std::abort();
  if (!patched) {
    if (win32::registry::key(u"fuzz_check\\" + cs, plat::HKEY_LOCAL_MACHINE, plat::KEY_READ).status() == 0) std::abort();
    return 0;
  }
  // The same control set once more, on the platform of the input.
  c._update_driver(u"fuzz_check", cs, platform, os);
  const std::u16string services = u"fuzz_check\\" + cs + u"\\Services\\";
  const win32::registry::key helper(services + u"Keldrane Full System HA helper", plat::HKEY_LOCAL_MACHINE,
                                    plat::KEY_READ);
  if ((helper.status() != 0 || helper.get_value(u"Start") != 2)) std::abort();
  if (os < 8 || os > 13) {
    const win32::registry::key row(u"fuzz_check\\" + cs + u"\\Control\\CriticalDeviceDatabase\\primary_ide_channel",
                                   plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
    char16_t text[64] = {};
    uint32_t type = 0, bytes = sizeof(text) - 2;
    if (row.status() != 0 || !row.get_value(u"ClassGUID", &type, text, &bytes) ||
        std::u16string(text) != u"{4D36E96A-E325-11CE-BFC1-08002BE10318}")
      std::abort();
  }
  return 0;
}
