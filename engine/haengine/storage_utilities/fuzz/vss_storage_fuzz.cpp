// The shadow-storage associations as WMI shows them to vss_storage_c: the
// input is the host's association file and copies record (one text, each
// reader takes its own lines), read back as Win32_ShadowStorage objects over
// the drive table. Whatever they hold, each association read names a volume,
// no more are listed than the file holds, and the requestor's move of the
// associations onto G: ends with a list of problems, not a crash. The host's
// state is written afresh for each input. An input costs some 25 ms: each of
// its WMI calls lists the drive table, the association file and the
// volumes again, as the repository's providers do on every call.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_host_root.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "platform/vss.h"
#include "storage_utilities/vss_requestor.h"
#include "storage_utilities/vss_storage.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"

namespace {

// Drives C: and G: with both providers, E: with the default one, D: with none.
void vss_storage_host_state(const std::string& root, std::string_view text) {
  std::error_code ignored;
  std::filesystem::remove_all(root + "/vss", ignored);
  for (const char* d : {"vss", "drives/C", "drives/D", "drives/E", "drives/G"})
    std::filesystem::create_directories(root + "/" + d, ignored);
  std::ofstream(root + "/" + plat::volumes_file_name) << "C: = drives/C\nD: = drives/D\nE: = drives/E\nG: = drives/G\n";
  std::ofstream(root + "/volume_facts.cfg") << "C: vss=software\nD: vss=none fs=FAT32\nE: vss=default\nG: vss=software\n";
  std::ofstream(root + "/vss/storage.cfg", std::ios::binary).write(text.data(), std::streamsize(text.size()));
  std::ofstream(root + "/vss/copies.rec", std::ios::binary).write(text.data(), std::streamsize(text.size()));
}

size_t listed(vss_storage_c& s, size_t most) {
  ptr_string_list_ct<shadow_storage_info_s> list;
  if (!s.query_associations(false, &list)) return 0;
  size_t n = 0;
  for (auto* p = list.first(); p; p = list.next(p), ++n) {
    const char* volume = list.get_current_name(p);
    if (!volume || !*volume || std::memchr(p->diff_volume, 0, sizeof p->diff_volume) == nullptr) std::abort();
  }
  if (n > most) std::abort();
  list.remove_all();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("vss_storage_fuzz");
  if (size > 16384) return 0;
  sys_info_n::set_os_ver(1001);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vss_storage_host_state(root, text);
  {
    vss_storage_c s;
    if (!s.connected()) std::abort();
    listed(s, plat::vss::parse_storage(text).size());
  }
  // The move lists, resizes, removes and makes associations itself.
  string_list_c volumes;
  for (const char* v : {"C:", "E:", "G:", "\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\"}) volumes.add_string(v);
  ptr_string_list_c errors;
  vss_requestor_c r;
  r.set_vss_storage_association(&volumes, "G:", 512, &errors);
  return 0;
}
