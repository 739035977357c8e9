// Volume names, the volume numbers file, the dynamic packs' description and
// multi-string values come from outside (callers, storage/volumes.cfg and
// dynamic.cfg, the registry): a volume built from any name over any such
// files, and the paging-file lists of any value, never read past a text's end. The first byte splits the input: up to
// it the numbers file, the rest a UTF-16 text used as name and value.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "platform/registry.h"
#include "sleep_recorder.h"
#include "system_wrappers/volume.h"

namespace {

// An MBR disk of one data partition at 1 MiB.
void make_disk(const std::string& storage) {
  std::string mbr(512, '\0');
  mbr[440] = 0x78;
  mbr[446 + 4] = 0x07;
  const uint32_t start = 2048, count = 4096;
  for (int i = 0; i < 4; ++i) {
    mbr[446 + 8 + i] = char((start >> (8 * i)) & 0xFF);
    mbr[446 + 12 + i] = char((count >> (8 * i)) & 0xFF);
  }
  mbr[510] = char(0x55);
  mbr[511] = char(0xAA);
  std::ofstream out(storage + "/disk0.img", std::ios::binary | std::ios::trunc);
  out << mbr;
  out.seekp(8 << 20);
  out.put('\0');
}

void set_multi(const char16_t* name, const std::u16string& value) {
  plat::hkey_t k = nullptr;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE,
                           u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
                           plat::KEY_ALL_ACCESS, &k, nullptr) != 0)
    std::abort();
  plat::reg_set_value(k, name, plat::REG_MULTI_SZ, value.data(), uint32_t(value.size() * 2));
  plat::reg_close_key(k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/volnamesfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/storage");
    make_disk(t + "/storage");
    return t;
  }();
  if (size == 0) return 0;
  const size_t split = std::min<size_t>(data[0], size - 1);
  // The same bytes as the numbers file and as the dynamic packs' description.
  for (const char* file : {"/storage/volumes.cfg", "/storage/dynamic.cfg"})
    std::ofstream(root + file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), std::streamsize(split));
  std::u16string text;
  for (size_t i = 1 + split; i + 1 < size; i += 2) text.push_back(char16_t(data[i] | (data[i + 1] << 8)));

  sleep_recorder_c no_waits([](uint32_t) {});
  for (const auto& e : win32::file_system::split_multi_string(text))
    if (e.find(u'\0') != std::u16string::npos || e.empty()) std::abort();
  win32::file_system::volume v(text, 0);
  v.volume_guid_from_name();
  v.nt_device_name();
  v.disk_extent();
  v.layout_kind();
  set_multi(u"PagingFiles", std::u16string(u"?\0\0", 3));
  set_multi(u"ExistingPageFiles", text);
  v.has_paging_file();
  win32::file_system::volume guid(u"\\\\?\\Volume{00000078-0000-0000-0000-000000100000}\\", 0);
  guid.nt_device_name();
  guid.capacity();
  return 0;
}
