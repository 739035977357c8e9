// A store's element may hold anything: each input is one element of the boot
// manager, read back through the CIM repository's BCD provider and rendered.
// The first byte picks the element's type (and so its format), the second its
// registry type; the rest is the value. An input costs about 10 ms: the store
// is written afresh (so each input starts alike), and every object, element and
// method call of the BCD provider has the CIM repository parse its class
// definitions again (services::_all_classes), which keeps nothing between calls.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "regf_fixture.h"
#include "storage_utilities/bcd_wmi.h"

namespace {

const uint32_t element_types[] = {0x11000001, 0x12000004, 0x23000003, 0x24000001,
                                  0x25000004, 0x26000010, 0x27000030, 0x45000001};
const uint32_t reg_types[] = {plat::REG_BINARY, plat::REG_SZ, plat::REG_MULTI_SZ, plat::REG_DWORD};


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string store = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/bcdwmifuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/firmware");
    return t + "/firmware/BCD";  // the system store
  }();
  if (size < 2 || size > 4096) return 0;
  const uint32_t element = element_types[data[0] % std::size(element_types)];
  const uint32_t reg_type = reg_types[data[1] % std::size(reg_types)];
  char name[16];
  std::snprintf(name, sizeof name, "%08x", element);
  const std::u16string key =
      u"F\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\" + plat::utf8_to_utf16(name);
  const uint32_t type = 0x10100002;
  const std::u16string wide = plat::utf8_to_utf16(store);
  if (!ha_test::write_empty_regf(store, "BCD") ||
      plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"F", wide.c_str()) != 0 ||
      !ha_test::reg_put(u"F\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Description", u"Type",
                        plat::REG_DWORD, &type, 4) ||
      !ha_test::reg_put(key.c_str(), u"Element", reg_type, data + 2, uint32_t(size - 2)) ||
      plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"F") != 0)
    std::abort();

  namespace bcd = win32::bcd;
  const bcd::store s = bcd::open_store(u"");
  if (s.failed) std::abort();
  const auto elements = bcd::enumerate_elements(bcd::open_object(s, bcd::well_known_object(0)));
  if (elements.size() != 1 || elements[0].type != element) std::abort();
  const bcd::element& e = elements[0];
  bcd::element_value_text(e);
  const bcd::bcd_handle device = bcd::element_device(e);
  // Every device element decodes to some device, whatever its bytes.
  if (bcd::format_device == bcd::element_format(element) && reg_type == plat::REG_BINARY) {
    const bcd::device_data d = bcd::read_device_data(device);
    if (d.failed || d.device_type < bcd::boot_device || d.device_type > bcd::locate_ex_device ||
        bcd::device_text(device).empty())
      std::abort();
  }
  bcd::read_partition_data(device);
  bcd::read_qualified_partition_data(device);
  bcd::read_raw_device_data(device);
  return 0;
}
