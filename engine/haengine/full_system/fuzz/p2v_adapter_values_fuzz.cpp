// The master's adapter values as the stale-connection clean-up reads them
// from the replica's SYSTEM hive: a hive built from the input (up to three
// adapters, each with "DhcpIPAddress", "IPAddress" and its connection's
// "Name" of any type and length, lists without terminators among them) is
// cleaned without harm, each name is left or gets the mark once, and the
// hive is unloaded again. Per adapter: a type byte and a length byte for
// each of the three values, then their bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "full_system/p2v_controller.h"
#include "fuzz_host_root.h"
#include "fuzz_input.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "regf_fixture.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/reg_key.h"

namespace {

class cleaner_c : public p2v_controller {
 public:
  cleaner_c() : p2v_controller("1", 1, nullptr, nullptr, true) {}
  using p2v_controller::_reg_clean_old_nic_info;
};

constexpr const char16_t* hive_file = u"C:\\Windows\\system32\\config\\system";
constexpr const char16_t* interfaces = u"\\ControlSet001\\services\\Tcpip\\Parameters\\Interfaces\\";
constexpr const char16_t* network = u"\\ControlSet001\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";

struct value_s {
  uint32_t type = 0;
  std::string bytes;
};

void put(const std::u16string& key, const char16_t* name, const value_s& v) {
  win32::registry::key k = win32::registry::key(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS).create_item(key);
  if (k.status() == 0) k.set_value(name, v.type, v.bytes.data(), uint32_t(v.bytes.size()));
}

// The connection's name as the hive holds it; none when absent.
bool name_of(const std::u16string& adapter, value_s& out) {
  win32::hive_loader hive(u"fuzz_read", hive_file);
  if (hive.status() != 0) std::abort();
  const win32::registry::key k(u"fuzz_read" + std::u16string(network) + adapter + u"\\Connection",
                               plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
  std::vector<uint8_t> b;
  out.type = k.status() == 0 ? k.query_binary_value(u"Name", b) : 0;
  out.bytes.assign(b.begin(), b.end());
  return out.type != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("p2v_adapter_values_fuzz");
  const std::string dir = root + "/drives/C/Windows/system32/config";
  plat::make_dirs(dir);
  if (!ha_test::write_empty_regf(dir + "/system", "SYSTEM")) std::abort();
  fuzz_input_s in{data, data + size};
  const size_t adapters = 1 + in.byte() % 3;
  std::vector<value_s> names(adapters);
  {
    win32::hive_loader hive(u"fuzz_build", hive_file);
    if (hive.status() != 0) std::abort();
    put(u"fuzz_build\\Select", u"Current", {plat::REG_DWORD, std::string("\x01\0\0\0", 4)});
    for (size_t i = 0; i < adapters; ++i) {
      value_s v[3];
      for (value_s& x : v) {
        x.type = in.byte() % 12;
        x.bytes.resize(in.byte());
      }
      for (value_s& x : v) x.bytes = in.bytes(x.bytes.size());
      const std::u16string id = u"{a" + std::u16string(1, char16_t(u'0' + i)) + u"}";
      put(u"fuzz_build" + std::u16string(interfaces) + id, u"DhcpIPAddress", v[0]);
      put(u"fuzz_build" + std::u16string(interfaces) + id, u"IPAddress", v[1]);
      put(u"fuzz_build" + std::u16string(network) + id + u"\\Connection", u"Name", v[2]);
      names[i] = v[2];
    }
  }
  for (size_t i = 0; i < adapters; ++i) name_of(u"{a" + std::u16string(1, char16_t(u'0' + i)) + u"}", names[i]);
  cleaner_c()._reg_clean_old_nic_info(u"C:\\Windows");
  // Each name as it was, or the same text with the mark after it.
  for (size_t i = 0; i < adapters; ++i) {
    value_s after;
    name_of(u"{a" + std::u16string(1, char16_t(u'0' + i)) + u"}", after);
    if (after.bytes == names[i].bytes && after.type == names[i].type) continue;
    const std::vector<uint8_t> before(names[i].bytes.begin(), names[i].bytes.end());
    const std::vector<uint8_t> now(after.bytes.begin(), after.bytes.end());
    const std::u16string expected = win32::registry::value_text(before) + p2v_controller::stale_adapter_mark;
    if (names[i].type != plat::REG_SZ || after.type != plat::REG_SZ || win32::registry::value_text(now) != expected)
      std::abort();
  }
  return 0;
}
