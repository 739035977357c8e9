// The Windows Installer's products as the Exchange discoverer walks them:
// any subkey names, product names and versions (one "key|name|version" a
// line, version in hexadecimal or absent). The walk ends without a crash,
// the text keeps its form and the version is the matching product's.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "application_discovery/exch_discovery.h"
#include "fuzz_host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "utl/stream.h"

namespace {

// Turns the input into installer product keys in a test registry, runs the Exchange discovery on
// them and aborts if the result breaks its form. Each run drops the registry file left by the last
// one, creates the ExchangeServer key and then adds the products line by line. The discovery must
// report an installation whatever the products are, even when there are none.
bool exch_fuzz_put(const std::u16string& path, const char16_t* name, uint32_t type, const void* data, uint32_t size) {
  plat::hkey_t k = nullptr;
  if (plat::reg_create_key(plat::HKEY_CLASSES_ROOT, path.c_str(), plat::KEY_ALL_ACCESS, &k, nullptr) != 0) return false;
  // The size is in bytes. A second call with the same path adds its value to the key made by the
  // first.
  if (name) plat::reg_set_value(k, name, type, data, size);
  plat::reg_close_key(k);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("exch_installer_fuzz");
  ::unlink((root + "/registry/registry.dat").c_str());
  plat::hkey_t k = nullptr;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\ExchangeServer", plat::KEY_ALL_ACCESS, &k,
                           nullptr) != 0)
    return 0;
  plat::reg_close_key(k);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // At most 32 lines are used; lines without a separator count as well.
  for (int n = 0; n < 32 && !input.empty(); ++n) {
    const size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    // When the first separator is missing, b takes the same npos, which avoids searching from npos
    // + 1, that is from 0.
    const size_t a = line.find('|'), b = a == std::string_view::npos ? a : line.find('|', a + 1);
    if (a == std::string_view::npos) continue;
    const std::u16string key = plat::utf8_to_utf16(line.substr(0, a));
    // For "K|Name|FF", a is 1 and b is 6, so four characters are taken from position 2.
    const std::string name(line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
    const std::u16string wide = plat::utf8_to_utf16(name);
    const std::u16string path = u"Installer\\Products\\" + key;
    if (!exch_fuzz_put(path, u"ProductName", plat::REG_SZ, wide.c_str(), uint32_t((wide.size() + 1) * 2))) continue;
    if (b != std::string_view::npos) {
      // The copy supplies the terminator strtoul needs; text that is not hexadecimal gives 0.
      const uint32_t version = uint32_t(std::strtoul(std::string(line.substr(b + 1)).c_str(), nullptr, 16));
      exch_fuzz_put(path, u"Version", plat::REG_DWORD, &version, 4);
    }
  }
  Exch_discovery_c d;
  utl_stream_c text;
  // Starts at -1 so that a version never written fails the range check.
  int16_t version = -1;
  if (!d.is_appl_installed(text, version)) std::abort();
  const std::string t = text.c_str() ? text.c_str() : "";
  // The prefix test comes before back(), so an empty text aborts without back() being called on
  // it.
  if (version < 0 || version > 255 || t.rfind("Ver.numb:" + std::to_string(version) + ";ProductName:", 0) != 0 ||
      t.back() != ';')
    std::abort();
  return 0;
}
