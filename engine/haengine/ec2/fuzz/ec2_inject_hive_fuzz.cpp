// A replica's SYSTEM hive as the driver injection reads it: either the input
// as the hive file itself, or a hive built from it ("Select\Current", the
// device class keys with subkeys whose "ProviderName" and "InfPath" have any
// type and bytes, an inf folder with some names). The install script is
// written without harm and holds only its fixed lines; a removal line names
// a plain file name that is in the inf folder; the clock edit never leaves a
// half-written hive behind.
// Layout: mode byte (bit 0: raw file), then for a built hive the "Current"
// type, length and bytes, a subkey count, and per subkey its class (0-2),
// the two values' type, length and bytes, and whether its InfPath names a
// file of the inf folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ec2/ec2_inject.h"
#include "fuzz_host_root.h"
#include "fuzz_input.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "regf_fixture.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/reg_key.h"

namespace {

constexpr const char16_t* classes[] = {u"{4D36E97D-E325-11CE-BFC1-08002BE10318}",
                                       u"{4D36E972-E325-11CE-BFC1-08002bE10318}",
                                       u"{4D36E97B-E325-11CE-BFC1-08002BE10318}"};

win32::registry::key make_key(const std::u16string& path) {
  return win32::registry::key(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS).create_item(path);
}

std::string set_raw(win32::registry::key k, const std::u16string& name, fuzz_input_s& in) {
  const uint32_t type = in.byte() % 12;
  const std::string bytes = in.bytes(in.byte() % 24);
  k.set_value(name, type, bytes.data(), uint32_t(bytes.size()));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("ec2_inject_hive_fuzz");
  const std::string windows = root + "/drives/C/replica/Windows";
  std::filesystem::remove_all(root + "/drives/C/replica");
  plat::make_dirs(windows + "/system32/config");
  plat::make_dirs(windows + "/inf");
  plat::make_dirs(root + "/drives/C/replica/DRV_INJECT");
  const std::string hive = windows + "/system32/config/system";
  fuzz_input_s in{data, data + size};
  const uint8_t mode = in.byte();
  if (mode & 1) {
    if (!ha_test::write_bytes(hive, std::vector<unsigned char>(in.at, in.end))) std::abort();
  } else {
    if (!ha_test::write_empty_regf(hive, "SYSTEM")) std::abort();
    win32::hive_loader loaded(u"fuzz_build", plat::utf8_to_utf16("C:\\replica\\Windows\\system32\\config\\system"));
    if (loaded.status() != 0) std::abort();
    set_raw(make_key(u"fuzz_build\\Select"), u"Current", in);
    const int count = in.byte() % 6;
    for (int i = 0; i < count; ++i) {
      const std::u16string key = u"fuzz_build\\ControlSet001\\Control\\Class\\" +
                                 std::u16string(classes[in.byte() % 3]) + u"\\000" + char16_t(u'0' + i);
      set_raw(make_key(key), u"ProviderName", in);
      const std::string inf = set_raw(make_key(key), u"InfPath", in);
      const std::string name =
          plat::utf16_to_utf8(std::u16string(reinterpret_cast<const char16_t*>(inf.data()), inf.size() / 2));
      if ((in.byte() & 1) && !name.empty() && name.find('/') == std::string::npos &&
          name.find('\0') == std::string::npos && name != "." && name != "..")
        std::ofstream(windows + "/inf/" + name) << "inf";
    }
  }
  const std::u16string system_root = u"C:\\replica\\Windows\\";
  const std::string script = root + "/drives/C/replica/DRV_INJECT/install_PV_drivers.bat";
  for (int32_t code : {8, 13}) {
    std::ofstream(script, std::ios::binary | std::ios::trunc) << "old\r\n";
    if (!ec2_inject_c::_update_inst_pv_drv_script(system_root, code)) std::abort();
    std::ifstream f(script, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    const std::string s = text.str();
    if (s == "old\r\n") continue;
    const std::string header = "@echo off\r\nset run_path=%~dp0\r\n";
    const std::string last = "%run_path%\\XenPV\\Citrix_xensetup.exe /S /norestart\r\n";
    if (s.compare(0, header.size(), header) != 0 || s.size() < header.size() + last.size() ||
        s.compare(s.size() - last.size(), last.size(), last) != 0)
      std::abort();
    std::istringstream lines(s.substr(header.size(), s.size() - header.size() - last.size()));
    const std::string prefix =
        code == 8 ? "%run_path%\\XenPV\\dpinst /SA /SW /LM /C /U c:\\Windows\\inf\\" : "pnputil -f -d ";
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.back() != '\r' || line.compare(0, prefix.size(), prefix) != 0) std::abort();
      const std::string name = line.substr(prefix.size(), line.size() - prefix.size() - 1);
      if (!ec2_inject_c::is_plain_inf_name(plat::utf8_to_utf16(name)) ||
          !std::filesystem::is_regular_file(windows + "/inf/" + name))
        std::abort();
    }
  }
  const std::vector<unsigned char> before = ha_test::read_bytes(hive);
  ec2_inject_c::_update_OS_system_registry(system_root);
  if (std::filesystem::exists(hive + ".ec2edit")) std::abort();
  // Left as it was, or a hive the loader takes again.
  if (ha_test::read_bytes(hive) != before) {
    win32::hive_loader again(u"fuzz_check", plat::utf8_to_utf16("C:\\replica\\Windows\\system32\\config\\system"));
    if (again.status() != 0) std::abort();
  }
  return 0;
}
