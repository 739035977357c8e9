// A copied BCD store's device elements may hold anything: each input is the
// boot manager's device element (any size) and, by its first byte, picks an
// MBR or a GPT target and (one in eight) a text value instead of bytes. The
// update either rewrites a partition's element as 88 bytes, keeps another
// device's element as it was, or refuses the store and writes nothing. Each input
// starts from the same store: the hive grows with every write, so it is put
// back from its first bytes (a finding then replays from its input alone).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "regf_fixture.h"
#include "sleep_recorder.h"
#include "storage_utilities/bcd_file.h"

namespace {

const char16_t* const manager_elements = u"F\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\11000001";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string file;
  static std::string pristine;
  static const std::u16string store = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/bcdfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    file = t + "/BCD";
    const std::u16string wide = plat::utf8_to_utf16(file);
    const uint32_t type = 0x10100002;
    if (!ha_test::write_empty_regf(file, "BCD") ||
        plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"F", wide.c_str()) != 0 ||
        !ha_test::reg_put(u"F\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Description", u"Type",
                          plat::REG_DWORD, &type, 4) ||
        plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"F") != 0)
      std::abort();
    std::ifstream in(file, std::ios::binary);
    pristine.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (pristine.empty()) std::abort();
    return wide;
  }();
  static sleep_recorder_c no_pauses([](uint32_t) {});
  if (size > 2 * bcd_file_c::max_device_element) return 0;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(pristine.data(), std::streamsize(pristine.size()));
    if (!out.flush()) std::abort();
  }
  if (plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"F", store.c_str()) != 0) std::abort();
  const uint32_t type = size > 0 && (data[0] & 0x0E) == 0x0E ? plat::REG_SZ : plat::REG_BINARY;
  if (!ha_test::reg_put(manager_elements, u"Element", type, data, uint32_t(size))) std::abort();
  if (plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"F") != 0) std::abort();
  const bool gpt = size > 0 && (data[0] & 1);
  const std::u16string disk = gpt ? u"{01234567-89AB-CDEF-0123-456789ABCDEF}" : u"1A2B3C4D";
  const bool updated = bcd_file_c::update_boot_information(store, disk, 1048576,
                                                           u"{00112233-4455-6677-8899-AABBCCDDEEFF}", disk, 0, u"");
  if (plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"F", store.c_str()) != 0) std::abort();
  plat::hkey_t k = nullptr;
  std::vector<uint8_t> got(2 * bcd_file_c::max_device_element + 1);
  uint32_t got_type = 0, got_size = uint32_t(got.size());
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, manager_elements, plat::KEY_READ, &k) != 0 ||
      plat::reg_query_value(k, u"Element", &got_type, got.data(), &got_size) != 0)
    std::abort();
  got.resize(got_size);
  const bool same = got_type == type && got == std::vector<uint8_t>(data, data + size);
  const bool device = type == plat::REG_BINARY && size >= bcd_file_c::device_header_end &&
                      size <= bcd_file_c::max_device_element;
  const bool partition = device && (uint32_t(data[16]) | uint32_t(data[17]) << 8 | uint32_t(data[18]) << 16 |
                                    uint32_t(data[19]) << 24) == bcd_file_c::partition_device;
  if (updated != device) std::abort();
  if (partition ? got_size != bcd_file_c::device_element_size || got_type != plat::REG_BINARY : !same) std::abort();
  plat::reg_close_key(k);
  if (plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"F") != 0) std::abort();
  return 0;
}
